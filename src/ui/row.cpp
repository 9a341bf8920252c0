/*
 * Paints a filled rounded band over the widget's whole area, in the theme's scaled points, and
 * presents the widget to assistive technology as a plain pane.
 */
#include "ui/row.h"

#include "ui/accessible.h"
#include "ui/theme.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>

namespace {

QAccessibleInterface* accessible(LKRow* view)
{
    return new QAccessibleWidget(view, QAccessible::Pane);
}

} // namespace

LKRow::LKRow(QWidget* parent) : QWidget(parent), m_fill(LK::tile())
{
    lkInstallAccessible<LKRow, accessible>();
}

qreal LKRow::drawnRadius() const
{
    const QRectF bounds = LK::viewRect(this);
    const qreal half = std::min(bounds.width(), bounds.height()) / 2.0;
    // On a 100 × 16 band the default radius 12 is drawn as 8; a negative radius becomes 0, giving
    // square corners.
    return std::clamp(m_radius, 0.0, half);
}

void LKRow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    LK::scalePainter(painter, this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_fill);
    const qreal r = drawnRadius();
    painter.drawRoundedRect(LK::viewRect(this), r, r);
}
