#pragma once

#include <QList>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <optional>

// The latest changelog block: a heading with the day and its title, then up to four bulleted
// lines; a waiting note when there is nothing to list. Mouse events pass through it.
class LKChangelogView : public QWidget
{
    Q_OBJECT

public:
    // The block shown; the controller converts the release library's entry into this.
    struct Entry
    {
        QString date;
        QString title;
        QStringList items;
        QStringList fixes;
        bool operator==(const Entry&) const = default;
    };

    static constexpr int maxItems = 3;

    // One bulleted line: the bullet's top-left corner and the text's rectangle.
    struct Line
    {
        QPointF bullet;
        QRectF textRect;
        QString text;
    };

    explicit LKChangelogView(QWidget* parent = nullptr);

    const std::optional<Entry>& entry() const { return m_entry; }
    void setEntry(const std::optional<Entry>& entry);

    // Stored only; no repaint.
    QString emptyText() const { return m_emptyText; }
    void setEmptyText(const QString& text) { m_emptyText = text; }

    // Full when there is an entry with at least one item or fix.
    bool isFull() const;
    static QString heading(const Entry& entry);
    // Items, then fixes prefixed "Poprawka: ": what assistive technology reads.
    static QStringList fullLines(const Entry& entry);
    // fullLines cut to maxItems plus a summary line: what is drawn.
    static QStringList listLines(const Entry& entry);
    static QList<Line> lineLayout(const QStringList& texts, qreal width);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<Entry> m_entry;
    QString m_emptyText;
};
