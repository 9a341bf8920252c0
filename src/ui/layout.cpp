#include "ui/layout.h"

#include "platform/log.h"
#include "ui/backdrop.h"
#include "ui/label.h"
#include "ui/link.h"

#include <QPalette>
#include <QScreen>
#include <QtGui/private/qhighdpiscaling_p.h>

namespace {

// The window keeps the light look whatever the desktop's colour scheme is.
QPalette lightPalette()
{
    QPalette palette;
    const QColor text = LK::ink();
    // The inactive group gets the same colours, so the window does not change its look when it
    // loses focus.
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Window, Qt::white);
        palette.setColor(group, QPalette::Base, Qt::white);
        palette.setColor(group, QPalette::AlternateBase, LK::tile());
        palette.setColor(group, QPalette::Button, LK::soft());
        palette.setColor(group, QPalette::WindowText, text);
        palette.setColor(group, QPalette::Text, text);
        palette.setColor(group, QPalette::ButtonText, text);
        palette.setColor(group, QPalette::ToolTipBase, Qt::white);
        palette.setColor(group, QPalette::ToolTipText, text);
        palette.setColor(group, QPalette::Highlight, LK::green());
        palette.setColor(group, QPalette::HighlightedText, Qt::white);
        palette.setColor(group, QPalette::Link, LK::green());
    }
    // Has to follow the loop, which would otherwise put the ink colour back for disabled text.
    palette.setColor(QPalette::Disabled, QPalette::WindowText, LK::muted());
    palette.setColor(QPalette::Disabled, QPalette::Text, LK::muted());
    return palette;
}

QRectF toF(const QRect& r)
{
    return QRectF(r.x(), r.y(), r.width(), r.height());
}

} // namespace

LKLayout::LKLayout(const QString& title, const QString& mascot, const QUrl& site)
{
    const QSize size = LK::size().toSize();
    m_window = std::make_unique<QWidget>(
        nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                     Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
    m_window->setWindowTitle(title);
    m_window->setPalette(lightPalette());
    m_window->setAutoFillBackground(true);
    m_window->setFixedSize(size);

    m_root = new LKBackdrop(m_window.get());
    m_root->setGeometry(QRect(QPoint(0, 0), size));
    m_root->setMascotName(mascot);
    m_root->setCards({toF(infoCard), toF(statusCard), toF(changelogCard), toF(progressCard)});

    m_link = new LKLink(QStringLiteral("Strona gry"));
    m_link->setObjectName(QStringLiteral("siteLink"));
    m_link->setUrl(site);
    m_link->setAlignment(Qt::AlignRight);
    // The right edge sits 24 inside the card's: 20 + 939 - 24 - 80 = 855, and 855 + 80 = 935
    // against the card's 959.
    placeWidget(m_link, QRect(changelogCard.x() + changelogCard.width() - 24 - 80,
                              changelogCard.y() + 10, 80, 20));
}

LKLayout::~LKLayout() = default;

QUrl LKLayout::defaultSite()
{
    return LKLink::defaultURL();
}

LKLabel* LKLayout::label(const QString& text, int x, int y, int w, int h, qreal size,
                         LK::Weight weight, const QColor& color)
{
    auto* label = new LKLabel(text);
    label->setFont(LK::font(size, weight));
    QPalette palette = label->palette();
    // Set for all colour groups at once, so the label keeps this colour when disabled.
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    label->setElideMode(Qt::ElideRight);
    return place(label, x, y, w, h);
}

qreal LKLayout::fitToScreen()
{
    QScreen* screen = m_window->screen();
    if (!screen)
        return 1;
    // The native window, so that a frame the platform knows before mapping counts; where
    // it is not known before the window is first shown, a title bar is assumed.
    m_window->winId();
    const QMargins known(m_window->geometry().left() - m_window->frameGeometry().left(),
                         m_window->geometry().top() - m_window->frameGeometry().top(),
                         m_window->frameGeometry().right() - m_window->geometry().right(),
                         m_window->frameGeometry().bottom() - m_window->geometry().bottom());
    const QSizeF frame(
        std::max<qreal>(known.left() + known.right(), LK::frameAllowance().width()),
        std::max<qreal>(known.top() + known.bottom(), LK::frameAllowance().height()));
    const QSizeF need = LK::size() + frame;
    const QSizeF room = screen->availableGeometry().size();
    const qreal scale = std::min({1.0, room.width() / need.width(), room.height() / need.height()});
    if (scale >= 1 || scale <= 0)
        return 1;
    // Qt paints at no less than one device pixel per point (below that it would crop), so
    // what it cannot do is the views' own: the frame keeps its size, the window gives way.
    const bool qtSuffices = scale * screen->devicePixelRatio() >= 1;
    const qreal byQt = shrinkScreenFactor(scale);
    m_fitScale = byQt;
    if (qtSuffices)
        return m_fitScale;
    const QSizeF roomNow = screen->availableGeometry().size();
    const QSizeF frameNow = frame / byQt;
    const qreal rest = std::min({1.0, (roomNow.width() - frameNow.width()) / LK::size().width(),
                                 (roomNow.height() - frameNow.height()) / LK::size().height()});
    // Rounded down to a hundredth so the result fits even after the edges are rounded.
    const qreal own = std::floor(rest * 100) / 100;
    if (own < 1 && own > 0) {
        qCInfo(lkLog) << "window does not fit the screen" << screen->name() << roomNow
                      << "even at one device pixel per point; drawing its views at" << own;
        setViewScale(own);
    }
    m_fitScale = byQt * m_viewScale;
    return m_fitScale;
}

qreal LKLayout::shrinkScreenFactor(qreal scale)
{
    QScreen* screen = m_window->screen();
    // Qt's factor for the screen replaces the one it derived from the desktop's settings,
    // so the new one carries both; a global QT_SCALE_FACTOR stays applied on top.
    bool global = false;
    const qreal globalFactor = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble(&global);
    const qreal current =
        QHighDpiScaling::factor(screen) / (global && globalFactor > 0 ? globalFactor : 1.0);
    // Rounded down to a hundredth so the result fits even after Qt rounds geometry, and
    // never below one device pixel per point.
    const qreal native = screen->devicePixelRatio() / current;
    const qreal factor = std::max(std::floor(current * scale * 100) / 100, 1.0 / native);
    if (factor >= current)
        return 1;
    qCInfo(lkLog) << "window does not fit the screen" << screen->name()
                  << screen->availableGeometry() << "; drawing at" << factor << "instead of"
                  << current;
    QHighDpiScaling::setScreenFactor(screen, factor);
    return factor / current;
}

void LKLayout::setViewScale(qreal scale)
{
    m_viewScale = scale > 0 && scale < 1 ? scale : 1.0;
    LK::setViewScale(m_window.get(), m_viewScale);
    const QRect whole = scaled(QRect(QPoint(0, 0), LK::size().toSize()));
    m_window->setFixedSize(whole.size());
    m_root->setGeometry(whole);
    for (const auto& [view, frame] : std::as_const(m_frames))
        if (view)
            view->setGeometry(scaled(frame));
    m_root->update();
}

QRect LKLayout::scaled(const QRect& frame) const
{
    if (m_viewScale == 1)
        return frame;
    // Edges, not sizes, are rounded, so views that touch at full size still touch.
    const auto at = [this](int v) { return qRound(v * m_viewScale); };
    return QRect(
        QPoint(at(frame.left()), at(frame.top())),
        QPoint(at(frame.left() + frame.width()) - 1, at(frame.top() + frame.height()) - 1));
}

void LKLayout::placeWidget(QWidget* view, const QRect& frame)
{
    view->setParent(m_root);
    const auto known = std::find_if(m_frames.begin(), m_frames.end(),
                                    [view](const auto& entry) { return entry.first == view; });
    if (known != m_frames.end())
        known->second = frame;
    else
        m_frames.append({view, frame});
    view->setGeometry(scaled(frame));
    view->raise();
    view->show();
}
