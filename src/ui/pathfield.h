#pragma once

#include <QRectF>
#include <QWidget>

// The read-only field that shows the game folder's path, shortened in the middle when it
// does not fit. A left click inside it emits clicked().
class LKPathField : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText)

public:
    explicit LKPathField(QWidget* parent = nullptr);

    QString text() const { return m_text; }
    // Always repaints, even when the text is unchanged.
    void setText(const QString& text);

    // Where the text goes, and the text as it fits there.
    QRectF textRect() const;
    QString shownText() const;

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QString m_text;
    bool m_pressed = false;
};
