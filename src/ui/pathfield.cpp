/*
 * Shows a path in a rounded box and behaves as a button built by hand on QWidget. A left click
 * released inside, Space, Return, Enter and the accessible press action all end in clicked(); the
 * field never changes the path itself. New text comes in through setText(), which repaints and
 * informs assistive technology, while shortening happens only at painting, so m_text keeps the
 * full path.
 */
#include "ui/pathfield.h"

#include "ui/accessible.h"
#include "ui/theme.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace {

class AccessiblePathField : public QAccessibleWidget
{
public:
    explicit AccessiblePathField(LKPathField* field) : QAccessibleWidget(field, QAccessible::Button)
    {
        addControllingSignal(QStringLiteral("clicked()"));
    }

    // Named for what it does and, since the desktop's bridge drops a text value, for the
    // path too; the path stays its value for those who read one.
    QString text(QAccessible::Text t) const override
    {
        const auto* field = static_cast<const LKPathField*>(widget());
        // A name set on the widget wins. Otherwise a path of /gry/a reads as "Zmień katalog gry:
        // /gry/a", and an empty one leaves off the colon.
        if (t == QAccessible::Name && field->accessibleName().isEmpty())
            return field->text().isEmpty()
                       ? QStringLiteral("Zmień katalog gry")
                       : QStringLiteral("Zmień katalog gry: %1").arg(field->text());
        if (t == QAccessible::Value)
            return field->text();
        return QAccessibleWidget::text(t);
    }

    QStringList actionNames() const override { return {pressAction()}; }

    void doAction(const QString& name) override
    {
        if (name == pressAction())
            emit static_cast<LKPathField*>(widget())->clicked();
    }
};

QAccessibleInterface* accessible(LKPathField* view)
{
    return new AccessiblePathField(view);
}

} // namespace

LKPathField::LKPathField(QWidget* parent) : QWidget(parent)
{
    lkInstallAccessible<LKPathField, accessible>();
    // Like the window's buttons: focus from the keyboard, none from a click.
    setFocusPolicy(Qt::TabFocus);
}

void LKPathField::setText(const QString& text)
{
    // Stored before the events go out, because a listener may query the new name and value while
    // handling them.
    m_text = text;
    update();
    // The path is part of the default name as well as the value, so both changes are reported. The
    // events are skipped when no assistive technology is active.
    if (QAccessible::isActive()) {
        QAccessibleEvent named(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&named);
        QAccessibleValueChangeEvent event(this, text);
        QAccessible::updateAccessibility(&event);
    }
}

QRectF LKPathField::textRect() const
{
    // An inset of 12 on each side: a field 300 wide leaves 276 for the text.
    return QRectF(12, 7, LK::viewRect(this).width() - 24, 20);
}

QString LKPathField::shownText() const
{
    const QFontMetricsF metrics(LK::font(13));
    // Cutting in the middle keeps the start of the path and its last folder readable. The font has
    // to match the one paintEvent() draws with, or the shortened text would not fit.
    return metrics.elidedText(m_text, Qt::ElideMiddle, textRect().width());
}

void LKPathField::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    LK::scalePainter(painter, this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(LK::field());
    painter.drawRoundedRect(LK::viewRect(this), 10, 10);
    if (m_text.isEmpty())
        return;
    painter.setFont(LK::font(13));
    painter.setPen(LK::ink());
    painter.drawText(textRect(), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, shownText());
}

void LKPathField::mousePressEvent(QMouseEvent* event)
{
    // Taking the press makes this widget the mouse grabber, so the release arrives here even when
    // the pointer has left the field.
    if (event->button() == Qt::LeftButton) {
        m_pressed = true;
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void LKPathField::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        // Compared with rect(), not LK::viewRect(), because the event's position is in the
        // widget's own coordinates whatever scale the field draws at.
        const bool inside = rect().contains(event->position().toPoint());
        const bool wasPressed = m_pressed;
        m_pressed = false;
        event->accept();
        // Both conditions count: a press that began here can be called off by releasing outside.
        // The flag is cleared and the event accepted before the signal, so a slot that opens a
        // dialog finds no press pending.
        if (wasPressed && inside)
            emit clicked();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void LKPathField::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        event->accept();
        // Holding the key down clicks once. Repeats, and keys on a disabled field, are still
        // accepted above and so do not reach the parent.
        if (isEnabled() && !event->isAutoRepeat())
            emit clicked();
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}
