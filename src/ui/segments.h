#pragma once

#include <QList>
#include <QRectF>
#include <QWidget>

// The 32-segment progress bar; lit segments run from red at the left to green at the right,
// unlit ones show a pale tint of their hue.
class LKSegments : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(double fraction READ fraction WRITE setFraction)

public:
    static constexpr int count = 32;

    explicit LKSegments(QWidget* parent = nullptr);

    double fraction() const { return m_fraction; }
    // Stored as given (no clamping); every assignment repaints.
    void setFraction(double fraction);
    // The fraction as whole percent within 0…100, as assistive technology reads it.
    QString valueText() const;

    // The segment rectangles for a bar of the given size, left to right.
    static QList<QRectF> segmentRects(const QSizeF& size);
    // Whether segment index is lit at fraction: from 1 on all are, below that a segment
    // lights once the fraction enters it (an exact multiple of 1/32 does not light the next).
    static bool isLit(int index, double fraction);
    static int litCount(double fraction);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_fraction = 0;
};
