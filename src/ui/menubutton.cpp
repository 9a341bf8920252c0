/*
 * Paints a rounded square with three bars, taking colours and measures from LK::menuButton(). Each
 * paint asks geometry() for the shapes and fillColor() for the fill, which follows state(). The
 * state is not stored but read from the button's own flags each time, so a change shows only once
 * something triggers a repaint.
 */
#include "ui/menubutton.h"

#include "ui/keys.h"
#include "ui/theme.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

LKMenuButton::LKMenuButton(QWidget* parent) : QAbstractButton(parent)
{
    // Focus from the keyboard only, as the window's other buttons; hover repaints.
    setFocusPolicy(Qt::TabFocus);
    // Entering and leaving then trigger a repaint; without it the fill would keep the look from
    // before the pointer moved.
    setAttribute(Qt::WA_Hover);
}

LKMenuButton::State LKMenuButton::state() const
{
    // Tested first, because a button held down is normally under the pointer too and would
    // otherwise count as hot.
    if (isDown())
        return State::pressed;
    if (underMouse() || hasFocus())
        return State::hot;
    return State::idle;
}

QColor LKMenuButton::fillColor() const
{
    const LK::MenuButtonLook& look = LK::menuButton();
    switch (state()) {
    case State::pressed:
        return look.pressed;
    case State::hot:
        return look.hot;
    case State::idle:
        break;
    }
    return look.idle;
}

qreal LKMenuButton::cornerRadius() const
{
    return LK::menuButton().radius;
}

LKMenuButton::Geometry LKMenuButton::geometry() const
{
    const LK::MenuButtonLook& look = LK::menuButton();
    Geometry geometry;
    geometry.square = LK::viewRect(this);
    const QPointF centre = geometry.square.center();
    // The pitch runs from centre to centre. With the square's centre at y 20, a pitch of 6 and
    // bars 2 high, the tops are at 13, 19 and 25.
    for (const int row : {-1, 0, 1})
        geometry.bars.append(QRectF(centre.x() - look.barLength / 2,
                                    centre.y() + row * look.barPitch - look.barHeight / 2,
                                    look.barLength, look.barHeight));
    return geometry;
}

QSize LKMenuButton::sizeHint() const
{
    // Rounded up so a fractional side is not cut: 35.5 becomes 36.
    const int side = qCeil(LK::menuButton().side);
    return QSize(side, side);
}

void LKMenuButton::keyPressEvent(QKeyEvent* event)
{
    if (!lkClickOnReturn(this, event))
        QAbstractButton::keyPressEvent(event);
}

void LKMenuButton::paintEvent(QPaintEvent*)
{
    const Geometry g = geometry();
    QPainter painter(this);
    LK::scalePainter(painter, this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath square;
    square.addRoundedRect(g.square, cornerRadius(), cornerRadius());
    painter.fillPath(square, fillColor());
    painter.setPen(Qt::NoPen);
    painter.setBrush(LK::menuButton().glyph);
    // A radius of half the height gives the bars fully round ends.
    for (const QRectF& bar : g.bars)
        painter.drawRoundedRect(bar, bar.height() / 2, bar.height() / 2);
}
