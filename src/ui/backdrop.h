#pragma once

#include <QList>
#include <QRectF>
#include <QWidget>
#include <optional>

// The window's root view: a soft vertical gradient, the mascot on the left, the title
// artwork along the top and the white cards the controls sit on.
class LKBackdrop : public QWidget
{
    Q_OBJECT

public:
    explicit LKBackdrop(QWidget* parent = nullptr);

    // Neither setter repaints; the new value shows at the next redraw.
    QList<QRectF> cards() const { return m_cards; }
    void setCards(const QList<QRectF>& cards) { m_cards = cards; }
    QString mascotName() const { return m_mascotName; }
    void setMascotName(const QString& name) { m_mascotName = name; }

    static constexpr QRectF mascotBox{8, 70, 400, 430};
    static constexpr QRectF titleRect{408, 20, 536, 40};
    static constexpr qreal cardRadius = 22;
    static constexpr qreal shadowBlur = 18;
    static constexpr qreal shadowDrop = 3;

    // Where an image of this size goes: fitted into mascotBox, centred, aspect kept.
    // Nothing for an image without area.
    static std::optional<QRectF> mascotRect(const QSizeF& imageSize);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void drawArtwork(QPainter& painter, const QString& name, const QRectF& target) const;
    void drawCard(QPainter& painter, const QRectF& card) const;

    QList<QRectF> m_cards;
    QString m_mascotName = QStringLiteral("Mascot");
};
