#include "ui/label.h"

#include <QPainter>
#include <QStyle>
#include <QTextLayout>

LKLabel::LKLabel(const QString& text, QWidget* parent) : QLabel(text, parent)
{
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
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

QStringList LKLabel::wrappedLines(int width) const
{
    QTextLayout layout(text(), font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        if (lines.size() + 1 == m_maximumLineCount) {
            // The last line allowed takes the rest of the text, shortened to fit.
            const QString rest = text().mid(line.textStart()).simplified();
            lines.append(fontMetrics().elidedText(rest, Qt::ElideRight, width));
            break;
        }
        lines.append(text().mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return lines;
}

QString LKLabel::shownText() const
{
    const QRect area =
        contentsRect().marginsRemoved(QMargins(margin(), margin(), margin(), margin()));
    if (wordWrap())
        return m_maximumLineCount > 0 ? wrappedLines(area.width()).join(QLatin1Char('\n')) : text();
    return fontMetrics().elidedText(text(), m_elideMode, area.width());
}

void LKLabel::paintEvent(QPaintEvent* event)
{
    // QLabel clips an over-long line instead of shortening it.
    if (wordWrap() && m_maximumLineCount <= 0) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    const QRect area =
        contentsRect().marginsRemoved(QMargins(margin(), margin(), margin(), margin()));
    style()->drawItemText(&painter, area,
                          int(QStyle::visualAlignment(layoutDirection(), alignment())), palette(),
                          isEnabled(), shownText(), foregroundRole());
}
