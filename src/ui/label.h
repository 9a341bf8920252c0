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

    // The text as drawn into the current width.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Qt::TextElideMode m_elideMode = Qt::ElideRight;
};
