#pragma once

// Small helpers shared by the control tests: rendering views into images, comparing colours
// with a tolerance and counting repaints.

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QRect>
#include <QTest>
#include <QWidget>
#include <functional>

namespace controlstest {

// The view painted at size over a solid background, one image pixel per point.
inline QImage render(QWidget& view, const QSize& size, const QColor& background = Qt::white)
{
    view.resize(size);
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(background);
    view.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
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

} // namespace controlstest
