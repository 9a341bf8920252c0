#pragma once

// Small helpers shared by the UI tests: rendering views into images, comparing colours with a
// tolerance, writing sample images and counting repaints.

#include <QApplication>
#include <QColor>
#include <QEvent>
#include <QImage>
#include <QRect>
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <functional>

namespace uitest {

// An image of size over a solid background with the view painted at its origin.
inline QImage paintedOver(QWidget& view, const QSize& size, const QColor& background,
                          QWidget::RenderFlags flags)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(background);
    view.render(&image, QPoint(), QRegion(), flags);
    return image;
}

// The view painted at size over a solid background, one image pixel per point.
inline QImage render(QWidget& view, const QSize& size, const QColor& background = Qt::white)
{
    view.resize(size);
    return paintedOver(view, size, background, QWidget::DrawChildren);
}

// Flags that also paint the view's window background, as QWidget::render does by default.
inline const QWidget::RenderFlags withWindowBackground =
    QWidget::DrawWindowBackground | QWidget::DrawChildren;

// The view painted at its current size over a solid background.
inline QImage render(QWidget& view, const QColor& background,
                     QWidget::RenderFlags flags = QWidget::DrawChildren)
{
    return paintedOver(view, view.size(), background, flags);
}

// Largest difference over the red, green and blue channels.
inline int distance(const QColor& a, const QColor& b)
{
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                     std::abs(a.blue() - b.blue())});
}

// A solid PNG at path, for views that load their artwork from files.
inline void writePng(const QString& path, QSize size, const QColor& color)
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(color);
    QVERIFY(image.save(path));
}

// top (with its alpha) composited over an opaque bottom colour.
inline QColor over(const QColor& top, const QColor& bottom)
{
    const qreal a = top.alphaF();
    auto mix = [a](qreal t, qreal b) { return t * a + b * (1 - a); };
    return QColor::fromRgbF(mix(top.redF(), bottom.redF()), mix(top.greenF(), bottom.greenF()),
                            mix(top.blueF(), bottom.blueF()));
}

inline bool near(const QColor& a, const QColor& b, int tolerance = 3)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance &&
           qAbs(a.blue() - b.blue()) <= tolerance;
}

inline QColor pixel(const QImage& image, int x, int y)
{
    return image.pixelColor(x, y);
}

using Match = std::function<bool(const QColor&)>;

inline Match nearTo(const QColor& colour, int tolerance = 3)
{
    return [colour, tolerance](const QColor& c) { return near(c, colour, tolerance); };
}

inline Match awayFrom(const QColor& colour, int tolerance = 3)
{
    return [colour, tolerance](const QColor& c) { return !near(c, colour, tolerance); };
}

inline int count(const QImage& image, const QRect& region, const Match& match)
{
    int n = 0;
    const QRect r = region.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            n += match(image.pixelColor(x, y)) ? 1 : 0;
    return n;
}

// Bounding box of the matching pixels within region (null when none match).
inline QRect bounds(const QImage& image, const QRect& region, const Match& match)
{
    QRect box;
    const QRect r = region.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (match(image.pixelColor(x, y)))
                box = box.united(QRect(x, y, 1, 1));
    return box;
}

// Counts the paint events any widget receives, without subclassing it.
class PaintCounter : public QObject
{
public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++count;
        return false;
    }
};

// A view that counts its paint events, to tell which setters repaint.
template <class View> class Counted : public View
{
public:
    using View::View;
    int paints = 0;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        ++paints;
        View::paintEvent(event);
    }
};

// Shows the view and lets its first paints pass, so later counts start from zero.
template <class View> bool showSettled(Counted<View>& view, const QSize& size)
{
    view.resize(size);
    view.show();
    if (!QTest::qWaitForWindowExposed(&view))
        return false;
    QTest::qWait(50);
    view.paints = 0;
    return true;
}

// Whether the view paints again soon (the platform may deliver repaints on a timer).
template <class View> bool repaints(Counted<View>& view)
{
    const bool painted = QTest::qWaitFor([&] { return view.paints > 0; }, 500);
    view.paints = 0;
    return painted;
}

} // namespace uitest
