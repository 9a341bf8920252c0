/*
 * Draws a text link and sends its address to an opener function. In a link made with a title,
 * QAbstractButton's clicked signal leads to open(), and Return, Enter and the accessible press
 * action arrive there by clicking the button too. The address in m_url also serves assistive
 * technology, which reads it as value and description, so setUrl() announces a change.
 */
#include "ui/link.h"

#include "platform/desktop.h"
#include "ui/accessible.h"
#include "ui/keys.h"
#include "ui/theme.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QPainter>

namespace {

class AccessibleLink : public QAccessibleWidget
{
public:
    explicit AccessibleLink(LKLink* link) : QAccessibleWidget(link, QAccessible::Link)
    {
        // The signature has to name the bool argument that QAbstractButton's signal carries.
        addControllingSignal(QStringLiteral("clicked(bool)"));
    }

    QString text(QAccessible::Text t) const override
    {
        const auto* link = static_cast<const LKLink*>(widget());
        if (t == QAccessible::Name && link->accessibleName().isEmpty())
            return link->text();
        if (t == QAccessible::Value)
            return link->url().toString();
        // The address again, where the desktop's bridge hears it (it drops a text value).
        if (t == QAccessible::Description && link->accessibleDescription().isEmpty())
            return link->url().toString();
        return QAccessibleWidget::text(t);
    }

    QStringList actionNames() const override { return {pressAction()}; }

    void doAction(const QString& name) override
    {
        // click() does nothing on a disabled link and otherwise emits the same signal as the
        // mouse.
        if (name == pressAction())
            static_cast<LKLink*>(widget())->click();
    }
};

QAccessibleInterface* accessible(LKLink* view)
{
    return new AccessibleLink(view);
}

} // namespace

LKLink::LKLink(QWidget* parent)
    : QAbstractButton(parent), m_url(defaultURL()),
      m_opener([](const QUrl& url) { lkOpenURL(url); })
{
    lkInstallAccessible<LKLink, accessible>();
    // Tab reaches the link, but a mouse click does not move focus to it.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
}

LKLink::LKLink(const QString& title, QWidget* parent) : LKLink(parent)
{
    setText(title);
    connect(this, &QAbstractButton::clicked, this, &LKLink::open);
}

QUrl LKLink::defaultURL()
{
    return QUrl(QStringLiteral(LK_SITE_URL));
}

void LKLink::setUrl(const QUrl& url)
{
    // Setting the same address again sends no accessibility event.
    if (url == m_url)
        return;
    m_url = url;
    QAccessibleEvent event(this, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&event);
}

void LKLink::setAlignment(Qt::Alignment alignment)
{
    // Vertical flags are dropped because paintEvent() adds its own vertical centring, with which
    // they would conflict.
    m_alignment = alignment & Qt::AlignHorizontal_Mask;
    update();
}

QFont LKLink::titleFont() const
{
    QFont font = LK::font(13, LK::Weight::semibold);
    font.setUnderline(true);
    return font;
}

QFont LKLink::shownFont() const
{
    // Squeezed a little when the title would come too close to the far edge.
    return LK::fitted(titleFont(), text(), LK::viewRect(this).width() - LK::textClearance());
}

// Measured with the unsqueezed font, so a layout following the hint offers the title its natural
// width rather than one that depends on the current size.
QSize LKLink::sizeHint() const
{
    const QFontMetrics metrics(titleFont());
    return QSize(metrics.horizontalAdvance(text()), metrics.height());
}

// Does nothing for an invalid address or an empty opener; calling an empty std::function would
// throw.
void LKLink::open()
{
    // Whether the desktop managed to open it is not our concern.
    if (m_opener && m_url.isValid())
        m_opener(m_url);
}

void LKLink::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    LK::scalePainter(painter, this);
    painter.setFont(shownFont());
    painter.setPen(LK::green());
    painter.drawText(LK::viewRect(this), int(m_alignment | Qt::AlignVCenter | Qt::TextSingleLine),
                     text());
}

void LKLink::keyPressEvent(QKeyEvent* event)
{
    // Space is among the keys passed on: QAbstractButton handles it, so leaving out this call
    // would stop it from clicking.
    if (!lkClickOnReturn(this, event))
        QAbstractButton::keyPressEvent(event);
}
