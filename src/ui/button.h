#pragma once

#include <QAbstractButton>
#include <QFont>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <optional>

// The window's push button: a filled rounded rectangle with an optional tinted icon followed
// by the title, centred. Clicking is QAbstractButton's: clicked() on release, nothing while
// disabled; Space, Return and Enter click it when it has keyboard focus.
class LKButton : public QAbstractButton
{
    Q_OBJECT
    Q_PROPERTY(Kind kind READ kind WRITE setKind)
    Q_PROPERTY(QString title READ title WRITE setTitle)
    Q_PROPERTY(QString symbolName READ symbolNameText WRITE setSymbolNameText)
    Q_PROPERTY(qreal fontSize READ fontSize WRITE setFontSize)
    Q_PROPERTY(qreal focusRadius READ cornerRadius)

public:
    enum class Kind { primary, soft };
    Q_ENUM(Kind)

    explicit LKButton(QWidget* parent = nullptr);
    LKButton(const QString& title, Kind kind = Kind::soft,
             const std::optional<QString>& symbol = std::nullopt, qreal fontSize = 14,
             QWidget* parent = nullptr);

    Kind kind() const { return m_kind; }
    void setKind(Kind kind);

    QString title() const { return text(); }
    void setTitle(const QString& title);

    const std::optional<QString>& symbolName() const { return m_symbolName; }
    void setSymbolName(const std::optional<QString>& name);

    // Takes effect at the next redraw requested by something else.
    qreal fontSize() const { return m_fontSize; }
    void setFontSize(qreal size) { m_fontSize = size; }

    // Where the content goes for the current size, title and font; iconRect is empty
    // without an icon.
    struct Geometry
    {
        QRectF iconRect;
        QRectF textRect; // the measured text box, centred vertically; its ink centred with the icon
        QPointF baseline;
        QFont font; // the title font, squeezed when the title would not fit
    };
    Geometry geometry(bool withIcon) const;

    qreal opacity() const { return isEnabled() ? 1.0 : 0.45; }
    QColor fillColor() const;
    QColor contentColor() const;
    qreal cornerRadius() const { return m_kind == Kind::primary ? 14 : 11; }
    QFont titleFont(bool withIcon = false) const;
    qreal iconSize() const;
    // Whether the title fits beside the icon; the icon is left out when it does not.
    bool iconFits() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // Property helpers for Qt's meta-object system (empty text = no symbol).
    QString symbolNameText() const { return m_symbolName.value_or(QString()); }
    qreal titleRoom(bool withIcon) const;
    void setSymbolNameText(const QString& name);

    Kind m_kind = Kind::soft;
    std::optional<QString> m_symbolName;
    qreal m_fontSize = 14;
};
