#pragma once

#include <QRectF>
#include <QWidget>

// The read-only field that shows the game folder's path, shortened in the middle when it
// does not fit. It acts as a button: a left click inside it, or Space, Return or Enter while
// it has keyboard focus, emits clicked().
class LKPathField : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText)
    Q_PROPERTY(qreal focusRadius READ focusRadius)

public:
    explicit LKPathField(QWidget* parent = nullptr);

    QString text() const { return m_text; }
    // Always repaints, even when the text is unchanged.
    void setText(const QString& text);

    // Where the text goes, and the text as it fits there.
    QRectF textRect() const;
    QString shownText() const;
    qreal focusRadius() const { return 10; }

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QString m_text;
    bool m_pressed = false;
};
