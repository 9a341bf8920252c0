/*
 * Draws the switch and makes it act on the press, while the checked state, the signals and the
 * keyboard handling stay with QAbstractButton. The three mouse handlers replace the base class's
 * own, which would act at the release. Colour and knob position are worked out from the checked
 * state at each repaint.
 */
#include "ui/switch.h"

#include "ui/theme.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

LKSwitch::LKSwitch(QWidget* parent) : QAbstractButton(parent)
{
    setCheckable(true);
    setChecked(true);
    // Focus comes by keyboard only; a click does not take it from another control.
    setFocusPolicy(Qt::TabFocus);
}

void LKSwitch::setOn(bool on)
{
    setChecked(on);
    update();
}

QColor LKSwitch::trackColor() const
{
    QColor color = isOn() ? LK::green() : LK::rgb(0xC9D2DE);
    color.setAlphaF(isEnabled() ? 1.0 : 0.5);
    return color;
}

QRectF LKSwitch::knobRect(const QSizeF& size, bool on)
{
    // A margin of 3 surrounds the knob. At 40 × 24 its diameter is 18, and x is 3 when off and 40
    // - 18 - 3 = 19 when on.
    const qreal d = size.height() - 6;
    const qreal x = on ? size.width() - d - 3 : 3;
    return QRectF(x, 3, d, d);
}

void LKSwitch::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    LK::scalePainter(painter, this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = LK::viewRect(this);
    const qreal radius = bounds.height() * 0.5;
    QPainterPath track;
    track.addRoundedRect(bounds, radius, radius);
    painter.fillPath(track, trackColor());

    QPainterPath knob;
    knob.addEllipse(knobRect(bounds.size(), isOn()));
    painter.fillPath(knob, Qt::white);
}

void LKSwitch::mousePressEvent(QMouseEvent* event)
{
    if (!isEnabled() || event->button() != Qt::LeftButton) {
        // An ignored press is passed on to the parent widget.
        event->ignore();
        return;
    }
    event->accept();
    // click() flips the state, repaints and emits clicked(bool) once, at the press.
    click();
}

// The switch acts on the press alone: no tracking, no second action at the release.
void LKSwitch::mouseReleaseEvent(QMouseEvent* event)
{
    event->accept();
}

void LKSwitch::mouseMoveEvent(QMouseEvent* event)
{
    event->accept();
}
