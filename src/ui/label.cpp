/*
 * Draws a label's text either through QLabel or by hand. QLabel paints only wrapped text without a
 * line limit at full scale; everything else goes through shownText(), which cuts or wraps the text
 * to fit textArea(). For a single line, shownFont() squeezes first, shownText() then elides with
 * that font, and baselineOrigin() places the result, so the three have to stay in step. None of
 * these results is cached, so the setters only store a value and ask for a repaint. Screen readers
 * get the uncut text from the accessible interface at the top.
 */
#include "ui/label.h"

#include "ui/accessible.h"
#include "ui/theme.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontMetricsF>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>

namespace {

// The whole text, also where the label shows it cut; a live label is a status.
class AccessibleLabel : public QAccessibleWidget
{
public:
    explicit AccessibleLabel(LKLabel* label) : QAccessibleWidget(label, QAccessible::StaticText) {}

    QAccessible::Role role() const override
    {
        // Asked of the label on each query, so a later setLive() needs no new interface object.
        return static_cast<const LKLabel*>(widget())->isLive() ? QAccessible::StatusBar
                                                               : QAccessible::StaticText;
    }

    QString text(QAccessible::Text t) const override
    {
        const auto* label = static_cast<const LKLabel*>(widget());
        // A name set on the widget wins over the text.
        if (t == QAccessible::Name && label->accessibleName().isEmpty())
            return label->text();
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.readOnly = true;
        return s;
    }
};

QAccessibleInterface* accessible(LKLabel* view)
{
    return new AccessibleLabel(view);
}

} // namespace

LKLabel::LKLabel(const QString& text, QWidget* parent) : QLabel(text, parent)
{
    lkInstallAccessible<LKLabel, accessible>();
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Markup characters stay literal, which the measuring below relies on: it treats text() as
    // exactly what is drawn.
    setTextFormat(Qt::PlainText);
}

void LKLabel::setElideMode(Qt::TextElideMode mode)
{
    m_elideMode = mode;
    update();
}

void LKLabel::setMaximumLineCount(int count)
{
    m_maximumLineCount = count;
    update();
}

// Both QLabel's contents margins and its margin() come off each side: with no contents margins, a
// margin of 4 leaves 92 of a width of 100.
QRect LKLabel::textArea() const
{
    // In the points the label draws in, which are the widget's own at full scale.
    return LK::viewRect(this)
        .toRect()
        .marginsRemoved(contentsMargins())
        .marginsRemoved(QMargins(margin(), margin(), margin(), margin()));
}

QStringList LKLabel::wrappedLines(int width) const
{
    QTextLayout layout(text(), font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    // A line has no extent until setLineWidth() is called, so that comes before its start or
    // length is read and before the next createLine(). An invalid line means the text is used up.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        // With a limit of 2, the first pass compares 1 with 2 and adds a normal line; the second
        // compares 2 with 2 and ends the loop. A limit of 0 never matches, as the left side is at
        // least 1.
        if (lines.size() + 1 == m_maximumLineCount) {
            // The last line allowed takes the rest of the text, shortened to fit.
            const QString rest = text().mid(line.textStart()).simplified();
            lines.append(fontMetrics().elidedText(rest, Qt::ElideRight, width));
            break;
        }
        // The range of a wrapped line includes the space it broke at, which is dropped here.
        lines.append(text().mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return lines;
}

QFont LKLabel::shownFont() const
{
    // Wrapped text is never squeezed; it has further lines to go to.
    if (!singleLine())
        return font();
    // The text keeps clear of the label's edge.
    return LK::fitted(font(), text(), textArea().width() - LK::textClearance());
}

QString LKLabel::shownText() const
{
    const QRect area = textArea();
    if (!singleLine())
        return m_maximumLineCount > 0 ? wrappedLines(area.width()).join(QLatin1Char('\n')) : text();
    // Measured with the squeezed font, so the ellipsis appears only when squeezing was not enough.
    return QFontMetricsF(shownFont()).elidedText(text(), m_elideMode, area.width());
}

QPointF LKLabel::baselineOrigin() const
{
    // The baseline comes from the label's own font, so a squeezed line keeps it.
    const QRectF area(textArea());
    const QFontMetricsF own(font());
    // Swaps left and right for a right-to-left layout, so the tests below can take them as
    // physical sides.
    const Qt::Alignment align = QStyle::visualAlignment(layoutDirection(), alignment());
    // With the area's top at 0, a height of 40, an ascent of 12 and a font height of 16, top
    // alignment gives 12 and vertical centring gives (40 - 16) / 2 + 12 = 24.
    qreal y = area.top() + own.ascent();
    if (align & Qt::AlignVCenter)
        y = area.top() + (area.height() - own.height()) / 2 + own.ascent();
    else if (align & Qt::AlignBottom)
        y = area.bottom() + 1 - own.descent();
    // The width of the text as squeezed and cut, since that is what gets aligned. In an area 100
    // wide, an advance of 60 starts 40 in when right-aligned and 20 in when centred.
    const qreal advance = QFontMetricsF(shownFont()).horizontalAdvance(shownText());
    qreal x = area.left();
    if (align & Qt::AlignRight)
        x = area.left() + area.width() - advance;
    else if (align & Qt::AlignHCenter)
        x = area.left() + (area.width() - advance) / 2;
    return QPointF(x, y);
}

void LKLabel::paintEvent(QPaintEvent* event)
{
    // QLabel clips an over-long line instead of shortening it, and knows no scale.
    const bool scaled = LK::viewScale(this) != 1;
    if (wordWrap() && m_maximumLineCount <= 0 && !scaled) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    LK::scalePainter(painter, this);
    if (!singleLine()) {
        // Text with a line limit arrives already broken by wrappedLines(), so wrapping it again
        // could add lines beyond the limit. Without a limit shownText() is the whole text and the
        // style has to wrap it.
        const int wrap = m_maximumLineCount <= 0 ? int(Qt::TextWordWrap) : 0;
        style()->drawItemText(&painter, textArea(),
                              int(QStyle::visualAlignment(layoutDirection(), alignment())) | wrap,
                              palette(), isEnabled(), shownText(), foregroundRole());
        return;
    }
    painter.setFont(shownFont());
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    painter.drawText(baselineOrigin(), shownText());
}
