#pragma once

#include <QLabel>

// A one-line text label that shortens its text with an ellipsis when it does not fit, the
// way the window's labels do. With word wrap on it behaves as a plain QLabel.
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

    // The text as drawn into the current width (wrapped lines joined by "\n").
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QStringList wrappedLines(int width) const;

    Qt::TextElideMode m_elideMode = Qt::ElideRight;
    int m_maximumLineCount = 0;
};
