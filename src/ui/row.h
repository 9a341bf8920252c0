#pragma once

#include <QColor>
#include <QWidget>

// A filled rounded band inside a card; other views sit on top of it.
class LKRow : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(QColor fill READ fill WRITE setFill)
    Q_PROPERTY(qreal radius READ radius WRITE setRadius)

public:
    explicit LKRow(QWidget* parent = nullptr);

    // Both take effect at the next redraw that something else requests.
    QColor fill() const { return m_fill; }
    void setFill(const QColor& fill) { m_fill = fill; }
    qreal radius() const { return m_radius; }
    void setRadius(qreal radius) { m_radius = radius; }

    // The corner radius drawn: never more than half the shorter side.
    qreal drawnRadius() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_fill;
    qreal m_radius = 12;
};
