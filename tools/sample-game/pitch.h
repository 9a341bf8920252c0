#pragma once

#include <QElapsedTimer>
#include <QPointF>
#include <QTimer>
#include <QWidget>

// A tiny football game: the ball rolls over a painted pitch, a click kicks it towards the
// pointer, and a ball in a goal mouth scores.
class Pitch : public QWidget
{
    Q_OBJECT
public:
    explicit Pitch(QWidget* parent = nullptr);

    QSize sizeHint() const override { return {760, 500}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void step();
    void kickOff(int direction);
    QRectF field() const;

    QTimer m_timer;
    QElapsedTimer m_clock;
    QPointF m_ball; // in field units: 0..105 by 0..68, as a real pitch in metres
    QPointF m_velocity;
    int m_home = 0;
    int m_away = 0;
};
