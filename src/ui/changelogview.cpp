/*
 * Lays out and paints the changelog block and gives its text to assistive technology. isFull()
 * chooses between the list and the waiting note for both, and must be true before the entry is
 * dereferenced. For painting, the lines pass from fullLines() through listLines(), which shortens
 * them, to lineLayout(), which places them; the accessible description uses the uncut fullLines().
 */
#include "ui/changelogview.h"

#include "ui/accessible.h"
#include "ui/theme.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontMetricsF>
#include <QPainter>

namespace {

constexpr qreal headingHeight = 20;
constexpr qreal firstLineY = 26;
// Lines start at 26, 42.5, 59 and 75.5, so a full list of four ends at 92.5. The step is half a
// unit less than lineHeight, so neighbouring text rectangles overlap slightly.
constexpr qreal lineStep = 16.5;
constexpr qreal textIndent = 14;
constexpr qreal lineHeight = 17;

QFont headingFont()
{
    return LK::mono(13);
}

QFont listFont()
{
    return LK::mono(12);
}

// Reads the view's current entry at each request, so it holds no copy that could go stale. A name
// or description set on the widget itself takes precedence over the generated one.
class AccessibleChangelogView : public QAccessibleWidget
{
public:
    explicit AccessibleChangelogView(LKChangelogView* view)
        : QAccessibleWidget(view, QAccessible::StaticText)
    {}

    QString text(QAccessible::Text t) const override
    {
        const auto* view = static_cast<LKChangelogView*>(widget());
        const bool full = view->isFull();
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return full ? LKChangelogView::heading(*view->entry()) : QStringLiteral("Co nowego");
        if (t == QAccessible::Description && widget()->accessibleDescription().isEmpty())
            return full ? LKChangelogView::fullLines(*view->entry()).join(QLatin1Char('\n'))
                        : view->emptyText();
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* accessible(LKChangelogView* view)
{
    return new AccessibleChangelogView(view);
}

void drawAt(QPainter& painter, const QPointF& topLeft, const QString& text, const QFont& font,
            const QColor& color)
{
    painter.setFont(font);
    painter.setPen(color);
    // drawText() places text by its baseline, so the ascent is added to let callers give the
    // top-left corner.
    painter.drawText(topLeft + QPointF(0, QFontMetricsF(font).ascent()), text);
}

// One line, cut with an ellipsis at its end when it is wider than the rectangle.
void drawTruncated(QPainter& painter, const QRectF& rect, const QString& text, const QFont& font,
                   const QColor& color)
{
    const QFontMetricsF metrics(font);
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(rect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                     metrics.elidedText(text, Qt::ElideRight, rect.width()));
}

} // namespace

LKChangelogView::LKChangelogView(QWidget* parent)
    : QWidget(parent),
      m_emptyText(QStringLiteral("Lista zmian pojawi się po połączeniu z serwerem."))
{
    lkInstallAccessible<LKChangelogView, accessible>();
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void LKChangelogView::setEntry(const std::optional<Entry>& entry)
{
    m_entry = entry;
    update();
    // Both the name and the description are derived from the entry, so both changes are announced;
    // otherwise a screen reader could go on using the old text.
    QAccessibleEvent name(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&name);
    QAccessibleEvent description(this, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&description);
}

bool LKChangelogView::isFull() const
{
    // An entry with only a date or a title has nothing to list and is treated like no entry at
    // all.
    return m_entry && (!m_entry->items.isEmpty() || !m_entry->fixes.isEmpty());
}

// Each part brings its own separator, so an empty one leaves no trace: date D and title T give "Co
// nowego · D — T", the title alone "Co nowego — T".
QString LKChangelogView::heading(const Entry& entry)
{
    QString text = QStringLiteral("Co nowego");
    if (!entry.date.isEmpty())
        text += QStringLiteral(" · ") + entry.date;
    if (!entry.title.isEmpty())
        text += QStringLiteral(" — ") + entry.title;
    return text;
}

QStringList LKChangelogView::fullLines(const Entry& entry)
{
    QStringList lines = entry.items;
    for (const QString& fix : entry.fixes)
        lines.append(QStringLiteral("Poprawka: ") + fix);
    return lines;
}

QStringList LKChangelogView::listLines(const Entry& entry)
{
    QStringList lines = fullLines(entry);
    // Five lines become the first three and "…i 2 więcej"; exactly three stay as they are. Fixes
    // stand after the items, so they are the first to be cut.
    if (lines.size() > maxItems) {
        const qsizetype rest = lines.size() - maxItems;
        lines.resize(maxItems);
        lines.append(QStringLiteral("…i %1 więcej").arg(rest));
    }
    return lines;
}

// The bullet sits at the left edge and the text beside it, on the same top line. At width 300 the
// third line has its bullet at (0, 59) and a text rectangle 286 wide from x = 14.
QList<LKChangelogView::Line> LKChangelogView::lineLayout(const QStringList& texts, qreal width)
{
    QList<Line> lines;
    for (qsizetype k = 0; k < texts.size(); ++k) {
        const qreal y = firstLineY + lineStep * k;
        lines.append(
            {QPointF(0, y), QRectF(textIndent, y, width - textIndent, lineHeight), texts[k]});
    }
    return lines;
}

void LKChangelogView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    LK::scalePainter(painter, this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The waiting note keeps the heading's and the first line's places, so the block does not
    // shift when an entry arrives.
    if (!isFull()) {
        drawAt(painter, {0, 0}, QStringLiteral("Co nowego"), headingFont(), LK::ink());
        drawAt(painter, {0, firstLineY}, m_emptyText, listFont(), LK::muted());
        return;
    }

    const qreal w = LK::viewRect(this).width();
    // The heading and the list texts are cut to the view's width, so a long title ends in an
    // ellipsis instead of wrapping into the list.
    drawTruncated(painter, QRectF(0, 0, w, headingHeight), heading(*m_entry), headingFont(),
                  LK::ink());
    const QFont font = listFont();
    for (const Line& line : lineLayout(listLines(*m_entry), w)) {
        drawAt(painter, line.bullet, QStringLiteral("•"), font, LK::green());
        drawTruncated(painter, line.textRect, line.text, font, LK::muted());
    }
}
