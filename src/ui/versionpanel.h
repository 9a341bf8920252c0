#pragma once

#include <QPointF>
#include <QRectF>
#include <QString>
#include <QWidget>

// The card with the installed version beside the latest one: title, value and note per
// column, split by a thin divider. Setting a text does not repaint; the owner calls
// update() once after changing the texts.
class LKVersionPanel : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(QString leftTitle READ leftTitle WRITE setLeftTitle)
    Q_PROPERTY(QString rightTitle READ rightTitle WRITE setRightTitle)
    Q_PROPERTY(QString leftValue READ leftValue WRITE setLeftValue)
    Q_PROPERTY(QString rightValue READ rightValue WRITE setRightValue)
    Q_PROPERTY(QString leftNote READ leftNote WRITE setLeftNote)
    Q_PROPERTY(QString rightNote READ rightNote WRITE setRightNote)

public:
    explicit LKVersionPanel(QWidget* parent = nullptr);

    QString leftTitle() const { return m_leftTitle; }
    QString rightTitle() const { return m_rightTitle; }
    QString leftValue() const { return m_leftValue; }
    QString rightValue() const { return m_rightValue; }
    QString leftNote() const { return m_leftNote; }
    QString rightNote() const { return m_rightNote; }
    void setLeftTitle(const QString& text) { m_leftTitle = text; }
    void setRightTitle(const QString& text) { m_rightTitle = text; }
    void setLeftValue(const QString& text) { m_leftValue = text; }
    void setRightValue(const QString& text) { m_rightValue = text; }
    void setLeftNote(const QString& text) { m_leftNote = text; }
    void setRightNote(const QString& text) { m_rightNote = text; }

    static QColor dividerColor();
    static QRectF dividerRect(const QSizeF& size);
    // Left edges of the two columns.
    static qreal leftColumnX() { return 18; }
    static qreal rightColumnX(const QSizeF& size) { return size.width() * 0.5 + 20; }
    // Tops of a column's title, value and note.
    static constexpr qreal titleY = 11;
    static constexpr qreal valueY = 31;
    static constexpr qreal noteY = 57;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_leftTitle;
    QString m_rightTitle;
    QString m_leftValue;
    QString m_rightValue;
    QString m_leftNote;
    QString m_rightNote;
};
