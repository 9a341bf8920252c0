#pragma once

#include "ui/theme.h"

#include <QColor>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QRect>
#include <QUrl>
#include <QWidget>
#include <memory>

class LKBackdrop;
class LKLabel;
class LKLink;

// The launcher's one window: fixed size, light, with the backdrop as its root view, the
// four cards and the web-site link. Views are placed on the root with place, inInfo and
// label. The window is not shown here.
class LKLayout
{
public:
    LKLayout(const QString& title, const QString& mascot, const QUrl& site = defaultSite());
    ~LKLayout();
    LKLayout(const LKLayout&) = delete;
    LKLayout& operator=(const LKLayout&) = delete;

    static constexpr QRect infoCard{426, 72, 533, 358};
    static constexpr QRect statusCard{426, 440, 533, 72};
    static constexpr QRect changelogCard{20, 524, 939, 110};
    static constexpr QRect progressCard{20, 644, 939, 76};

    static QUrl defaultSite();

    QWidget* window() const { return m_window.get(); }

    // When the window with its frame does not fit the free area of its screen, Qt draws
    // that screen's windows smaller, uniformly, until it fits: text and artwork stay sharp
    // and input and assistive technology keep working unchanged. Qt paints at no less than
    // one device pixel per point; what it cannot shrink further, the window's own views do
    // (setViewScale). Returns the scale applied, both together (1 when the window fits).
    qreal fitToScreen();
    qreal fitScale() const { return m_fitScale; }
    // Draws the window and every view on it at scale (at most 1): frames scaled around the
    // window's top-left corner, each view drawing and measuring in its own points.
    void setViewScale(qreal scale);
    qreal viewScale() const { return m_viewScale; }
    LKBackdrop* root() const { return m_root; }
    LKLink* link() const { return m_link; }

    // Gives the view the frame, makes it the topmost view of the root and returns it.
    template <typename View> View* place(View* view, int x, int y, int w, int h)
    {
        placeWidget(view, QRect(x, y, w, h));
        return view;
    }
    // As place, relative to the info card's top-left corner.
    template <typename View> View* inInfo(View* view, int x, int y, int w, int h)
    {
        placeWidget(view, QRect(infoCard.x() + x, infoCard.y() + y, w, h));
        return view;
    }
    // A new one-line label cut at its end with an ellipsis, placed on the root.
    LKLabel* label(const QString& text, int x, int y, int w, int h, qreal size = 14,
                   LK::Weight weight = LK::Weight::regular, const QColor& color = LK::muted());

private:
    void placeWidget(QWidget* view, const QRect& frame);

    QRect scaled(const QRect& frame) const;
    // Lowers Qt's factor for the window's screen towards scale, never below one device
    // pixel per point; returns the part of scale it achieved (1 when none).
    qreal shrinkScreenFactor(qreal scale);

    std::unique_ptr<QWidget> m_window;
    // Each placed view with its frame at full scale.
    QList<QPair<QPointer<QWidget>, QRect>> m_frames;
    qreal m_viewScale = 1;
    LKBackdrop* m_root = nullptr;
    LKLink* m_link = nullptr;
    qreal m_fitScale = 1;
};
