#include "ui/segments.h"

#include "ui/accessible.h"
#include "ui/theme.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace {

constexpr qreal gap = 3;
constexpr qreal radius = 3;

class AccessibleSegments : public QAccessibleWidget, public QAccessibleValueInterface
{
public:
    explicit AccessibleSegments(LKSegments* bar) : QAccessibleWidget(bar, QAccessible::ProgressBar)
    {}

    LKSegments* bar() const { return static_cast<LKSegments*>(widget()); }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return QStringLiteral("%1%").arg(qRound(currentValue().toDouble() * 100));
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return QStringLiteral("Postęp");
        return QAccessibleWidget::text(t);
    }

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    // Reported within 0…1 even when a caller stores something outside it.
    QVariant currentValue() const override
    {
        const double f = bar()->fraction();
        return std::isnan(f) ? 0.0 : qBound(0.0, f, 1.0);
    }
    void setCurrentValue(const QVariant&) override {}
    QVariant maximumValue() const override { return 1.0; }
    QVariant minimumValue() const override { return 0.0; }
    QVariant minimumStepSize() const override { return 1.0 / LKSegments::count; }
};

QAccessibleInterface* accessible(LKSegments* view)
{
    return new AccessibleSegments(view);
}

} // namespace

LKSegments::LKSegments(QWidget* parent) : QWidget(parent)
{
    lkInstallAccessible<LKSegments, accessible>();
}

void LKSegments::setFraction(double fraction)
{
    m_fraction = fraction;
    update();
    if (QAccessible::isActive()) {
        QAccessibleValueChangeEvent event(this, fraction);
        QAccessible::updateAccessibility(&event);
    }
}

QList<QRectF> LKSegments::segmentRects(const QSizeF& size)
{
    const qreal s = (size.width() + gap) / count - gap;
    const qreal step = s + gap;
    QList<QRectF> rects;
    rects.reserve(count);
    for (int i = 0; i < count; ++i)
        rects.append(QRectF(i * step, 0, s, size.height()));
    return rects;
}

bool LKSegments::isLit(int index, double fraction)
{
    return fraction >= 1 || index < fraction * count - 0.0001;
}

int LKSegments::litCount(double fraction)
{
    int lit = 0;
    for (int i = 0; i < count; ++i)
        lit += isLit(i, fraction) ? 1 : 0;
    return lit;
}

void LKSegments::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QList<QRectF> rects = segmentRects(size());
    for (int i = 0; i < count; ++i) {
        QPainterPath path;
        path.addRoundedRect(rects[i], radius, radius);
        painter.fillPath(path, LK::segmentColor(i, count, isLit(i, m_fraction)));
    }
}
