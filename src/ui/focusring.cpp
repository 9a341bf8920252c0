#include "ui/focusring.h"

#include "ui/theme.h"

#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QPainter>
#include <QtMath>

LKFocusRing::LKFocusRing(QWidget* parent) : QFocusFrame(parent)
{
    hide();
}

bool LKFocusRing::fromKeyboard(Qt::FocusReason reason)
{
    return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
           reason == Qt::ShortcutFocusReason;
}

void LKFocusRing::track(QWidget* control)
{
    // A control that already has focus gets no ring until its next FocusIn. Tracking one twice
    // does not double the filter.
    control->installEventFilter(this);
}

bool LKFocusRing::eventFilter(QObject* watched, QEvent* event)
{
    auto* control = qobject_cast<QWidget*>(watched);
    if (!control)
        return false;
    switch (event->type()) {
    case QEvent::FocusIn: {
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        // Back from another window or from a menu over this one: ringed again if it was.
        const bool back =
            (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason) &&
            m_keyboardFocus == control;
        if (fromKeyboard(reason) || back) {
            m_keyboardFocus = control;
            follow(control);
        } else {
            m_keyboardFocus = nullptr;
            follow(nullptr);
        }
        break;
    }
    case QEvent::FocusOut:
        if (control == m_target)
            follow(nullptr);
        break;
    case QEvent::Move:
    case QEvent::Resize:
        if (control == m_target)
            place();
        break;
    case QEvent::Hide:
        if (control == m_target)
            follow(nullptr);
        break;
    case QEvent::WindowUnblocked:
        // A modal dialog over the window has closed. Without a window manager to hand
        // activation back, the window would stay inactive and deaf to keys, its focus widget
        // unringed; activating it brings focus, and for keyboard focus the ring, back.
        if (control->window()->focusWidget() == control && !control->window()->isActiveWindow()) {
            const QWidget* active = QApplication::activeWindow();
            if (!active || !active->isVisible())
                control->activateWindow();
        }
        break;
    default:
        break;
    }
    return false;
}

void LKFocusRing::follow(QWidget* control)
{
    m_target = control;
    if (!control) {
        m_path.clear();
        hide();
        return;
    }
    // Placed before it is shown, so the ring does not flash at its previous position.
    place();
    raise();
    show();
}

void LKFocusRing::place()
{
    if (!m_target || !parentWidget())
        return;
    // The stroke runs outside the control with a gap, so it shows on any fill; all of it
    // drawn at the window's scale.
    const qreal scale = LK::viewScale(this);
    const qreal out = (LK::focusRingGap() + LK::focusRingWidth() / 2) * scale;
    const QRectF control(m_target->mapTo(parentWidget(), QPoint(0, 0)), m_target->size());
    const QRectF centre = control.adjusted(-out, -out, out, out);
    const int margin = qCeil(LK::focusRingWidth() * scale) + 1;
    const QRect frame = centre.toAlignedRect().adjusted(-margin, -margin, margin, margin);
    setGeometry(frame);
    const qreal radius = m_target->property("focusRadius").toReal() * scale;
    m_path.clear();
    m_path.addRoundedRect(centre.translated(-frame.topLeft()), radius + out, radius + out);
    update();
}

void LKFocusRing::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(LK::focusRing(), LK::focusRingWidth() * LK::viewScale(this)));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(m_path);
}
