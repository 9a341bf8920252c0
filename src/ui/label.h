#pragma once

#include <QLabel>

// A one-line text label that shortens its text with an ellipsis when it does not fit, the
// way the window's labels do. Before cutting, a line that is a little too long is squeezed
// (LK::fitted) on the baseline of the label's own font, so labels on one line stay on one
// baseline. With word wrap on it behaves as a plain QLabel.
class LKLabel : public QLabel
{
    Q_OBJECT

public:
    explicit LKLabel(const QString& text = {}, QWidget* parent = nullptr);

    Qt::TextElideMode elideMode() const { return m_elideMode; }
    void setElideMode(Qt::TextElideMode mode);

    // With word wrap on: at most this many lines, the last one cut with an ellipsis when
    // the text goes on (0: no limit).
    int maximumLineCount() const { return m_maximumLineCount; }
    void setMaximumLineCount(int count);

    // A live label is a status: screen readers announce each change of its text (QLabel
    // reports every change; the status role makes it heard without focus).
    bool isLive() const { return m_live; }
    void setLive(bool live) { m_live = live; }

    // The text as drawn into the current width (wrapped lines joined by "\n").
    QString shownText() const;
    // The font a single line is drawn with: the label's, squeezed when the text needs it.
    QFont shownFont() const;
    // Where a single line's baseline starts, in the label's coordinates.
    QPointF baselineOrigin() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QStringList wrappedLines(int width) const;
    QRect textArea() const;
    bool singleLine() const { return !wordWrap(); }

    Qt::TextElideMode m_elideMode = Qt::ElideRight;
    int m_maximumLineCount = 0;
    bool m_live = false;
};
