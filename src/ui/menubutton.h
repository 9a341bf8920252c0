#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QList>
#include <QRectF>

// The button that opens the application menu: a rounded square with a glyph of three bars,
// its fill lighter when idle, darker under the pointer or with keyboard focus, darker still
// while pressed. Clicking is QAbstractButton's; Space, Return and Enter click it when it has
// keyboard focus. Assistive technology meets a push button with the accessible name given.
class LKMenuButton : public QAbstractButton
{
    Q_OBJECT
    Q_PROPERTY(qreal focusRadius READ cornerRadius)

public:
    enum class State { idle, hot, pressed };

    explicit LKMenuButton(QWidget* parent = nullptr);

    State state() const;
    QColor fillColor() const;
    qreal cornerRadius() const;

    // Where the square and the glyph's bars go for the current size.
    struct Geometry
    {
        QRectF square;
        QList<QRectF> bars;
    };
    Geometry geometry() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};
