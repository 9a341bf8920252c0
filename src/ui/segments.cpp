/*
 * Draws the progress bar and describes it to assistive technology, both from the one stored
 * fraction. setFraction() keeps the raw number, so each reader handles its range itself:
 * valueText() bounds it to a percent, isLit() compares it with a segment's index. Painting pairs
 * the rectangles of segmentRects() with the theme's colour for each index.
 */
#include "ui/segments.h"

#include "ui/accessible.h"
#include "ui/theme.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace {

constexpr qreal gap = 3;
constexpr qreal radius = 3;

// A read-only progress indicator: no value interface, which would offer increase and
// decrease actions to assistive technology.
class AccessibleSegments : public QAccessibleWidget
{
public:
    explicit AccessibleSegments(LKSegments* bar) : QAccessibleWidget(bar, QAccessible::ProgressBar)
    {}

    QString text(QAccessible::Text t) const override
    {
        const auto* bar = static_cast<const LKSegments*>(widget());
        if (t == QAccessible::Value)
            return bar->valueText();
        // The built-in name is only a fallback: a name set on the widget goes through the base
        // class instead.
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return QStringLiteral("Postęp");
        // The percent again, where the desktop's bridge hears it (it drops a text value).
        if (t == QAccessible::Description && widget()->accessibleDescription().isEmpty())
            return bar->valueText();
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.readOnly = true;
        return s;
    }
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
    // Taken before the new fraction is stored, so that only a change of the whole percent is
    // announced: going from 0.501 to 0.504 repaints but stays at 50% and sends no event.
    const QString before = valueText();
    m_fraction = fraction;
    update();
    // The event carries the text assistive technology reads, so the two never disagree.
    if (valueText() != before) {
        QAccessibleValueChangeEvent event(this, valueText());
        QAccessible::updateAccessibility(&event);
        // The description falls back to the same percent, so it changes along with the value and
        // needs its own event.
        QAccessibleEvent described(this, QAccessible::DescriptionChanged);
        QAccessible::updateAccessibility(&described);
    }
}

QString LKSegments::valueText() const
{
    // NaN has to go first: it cannot be ordered against the bounds, nor rounded to an integer.
    // 0.426 reads as 43%, 1.7 as 100%.
    const double f = std::isnan(m_fraction) ? 0.0 : qBound(0.0, m_fraction, 1.0);
    return QStringLiteral("%1%").arg(qRound(f * 100));
}

QList<QRectF> LKSegments::segmentRects(const QSizeF& size)
{
    // There is one gap fewer than segments, so adding a gap to the width makes it count equal
    // steps. At width 349, s is 352 / 32 - 3 = 8 and step 11; the last segment ends at 31 × 11 + 8
    // = 349.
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
    // The small tolerance keeps a product that rounds to just above a whole number from lighting
    // one segment more. 0.25 gives 8 and lights indices 0 to 7; 0.26 gives 8.32 and lights index 8
    // too. NaN fails both comparisons and lights nothing.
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
    LK::scalePainter(painter, this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QList<QRectF> rects = segmentRects(LK::viewRect(this).size());
    for (int i = 0; i < count; ++i) {
        QPainterPath path;
        path.addRoundedRect(rects[i], radius, radius);
        painter.fillPath(path, LK::segmentColor(i, count, isLit(i, m_fraction)));
    }
}
