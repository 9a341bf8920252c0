#include "ui/row.h"

#include "ui/theme.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>

namespace {

QAccessibleInterface* accessibleFactory(const QString& key, QObject* object)
{
    if (key == QLatin1String("LKRow") && object && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Pane);
    return nullptr;
}

} // namespace

LKRow::LKRow(QWidget* parent) : QWidget(parent), m_fill(LK::tile())
{
    static const bool registered = (QAccessible::installFactory(accessibleFactory), true);
    Q_UNUSED(registered);
}

qreal LKRow::drawnRadius() const
{
    const qreal half = std::min(width(), height()) / 2.0;
    return std::clamp(m_radius, 0.0, half);
}

void LKRow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_fill);
    const qreal r = drawnRadius();
    painter.drawRoundedRect(QRectF(rect()), r, r);
}
