#pragma once

#include <QAbstractButton>
#include <QRectF>

// The on/off switch: a pill-shaped track with a white knob at the right end when on.
// A press flips it at once and emits clicked(bool) exactly once; setting isOn emits
// toggled(bool) only, never clicked. Presses are ignored while disabled. Space flips it when
// it has keyboard focus.
class LKSwitch : public QAbstractButton
{
    Q_OBJECT
    Q_PROPERTY(bool isOn READ isOn WRITE setOn)
    Q_PROPERTY(qreal focusRadius READ focusRadius)

public:
    explicit LKSwitch(QWidget* parent = nullptr);

    bool isOn() const { return isChecked(); }
    void setOn(bool on);

    QColor trackColor() const;
    static QRectF knobRect(const QSizeF& size, bool on);

    qreal focusRadius() const { return height() * 0.5; }

    QSize sizeHint() const override { return QSize(40, 24); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
};
