/*
 * Paints a rounded tile with two columns of text and a thin line between them, and offers the same
 * six texts to assistive technology as one sentence. paintEvent() fills the tile, then the
 * divider, and then has drawColumn() place three lines per column through drawAt(). The accessible
 * interface asks the panel for its texts at each query and keeps no copy, so it follows the
 * setters without being told.
 */
#include "ui/versionpanel.h"

#include "ui/accessible.h"
#include "ui/theme.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

namespace {

// Title "A", value "1.0" and note "old" give "A: 1.0, old"; an empty note drops its comma too.
QString columnText(const QString& title, const QString& value, const QString& note)
{
    QString text = title + QStringLiteral(": ") + value;
    if (!note.isEmpty())
        text += QStringLiteral(", ") + note;
    return text;
}

class AccessibleVersionPanel : public QAccessibleWidget
{
public:
    explicit AccessibleVersionPanel(LKVersionPanel* panel)
        : QAccessibleWidget(panel, QAccessible::StaticText)
    {}

    QString text(QAccessible::Text t) const override
    {
        const auto* p = static_cast<LKVersionPanel*>(widget());
        // A name set on the widget wins; the sentence is built only while accessibleName() is
        // empty.
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return columnText(p->leftTitle(), p->leftValue(), p->leftNote()) +
                   QStringLiteral("; ") +
                   columnText(p->rightTitle(), p->rightValue(), p->rightNote());
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* accessible(LKVersionPanel* view)
{
    return new AccessibleVersionPanel(view);
}

void drawAt(QPainter& painter, const QPointF& topLeft, const QString& text, const QFont& font,
            const QColor& color)
{
    if (text.isEmpty())
        return;
    painter.setFont(font);
    painter.setPen(color);
    // drawText() takes the baseline, so the ascent is added to the given top edge.
    painter.drawText(topLeft + QPointF(0, QFontMetricsF(font).ascent()), text);
}

void drawColumn(QPainter& painter, qreal x, const QString& title, const QString& value,
                const QString& note)
{
    drawAt(painter, {x, LKVersionPanel::titleY}, title, LK::font(13, LK::Weight::semibold),
           LK::ink());
    drawAt(painter, {x, LKVersionPanel::valueY}, value, LK::mono(19), LK::ink());
    drawAt(painter, {x, LKVersionPanel::noteY}, note, LK::mono(12), LK::note());
}

} // namespace

LKVersionPanel::LKVersionPanel(QWidget* parent)
    : QWidget(parent), m_leftTitle(QStringLiteral("Zainstalowana wersja")),
      m_rightTitle(QStringLiteral("Najnowsza wersja")), m_leftValue(QStringLiteral("—")),
      m_rightValue(QStringLiteral("—"))
{
    lkInstallAccessible<LKVersionPanel, accessible>();
}

QColor LKVersionPanel::dividerColor()
{
    return LK::rgb(0xDCE4EC);
}

QRectF LKVersionPanel::dividerRect(const QSizeF& size)
{
    // A panel of 400 by 80 gives x 200, y 14, width 1 and height 52, which leaves 14 free above
    // and below.
    return QRectF(size.width() * 0.5, 14, 1, size.height() - 28);
}

void LKVersionPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    LK::scalePainter(painter, this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = LK::viewRect(this);
    QPainterPath tile;
    tile.addRoundedRect(bounds, 14, 14);
    painter.fillPath(tile, LK::tile());

    // Smoothing would spread the thin line over neighbouring pixels; it is switched on again
    // before the text.
    painter.setRenderHint(QPainter::Antialiasing, false);
    QRectF divider = dividerRect(bounds.size());
    divider.setWidth(divider.width() / LK::viewScale(this)); // one pixel wide at any scale
    painter.fillRect(divider, dividerColor());
    painter.setRenderHint(QPainter::Antialiasing);

    drawColumn(painter, leftColumnX(), m_leftTitle, m_leftValue, m_leftNote);
    drawColumn(painter, rightColumnX(bounds.size()), m_rightTitle, m_rightValue, m_rightNote);
}
