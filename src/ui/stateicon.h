#pragma once

#include <QRectF>
#include <QWidget>

// The status line's icon: a pale disc with a "check", "sync" or "error" glyph.
class LKStateIcon : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(State state READ state WRITE setState)

public:
    enum class State { ok, working, error };
    Q_ENUM(State)

    static constexpr qreal glyphSize = 26;

    explicit LKStateIcon(QWidget* parent = nullptr);

    State state() const { return m_state; }
    void setState(State state);

    static QColor discColor(State state);
    static QColor glyphColor(State state);
    static QString glyphName(State state);
    // What assistive technology reads for the state.
    static QString stateText(State state);

    // The 26 × 26 glyph square centred in a view of the given size.
    static QRectF glyphRect(const QSizeF& size);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    State m_state = State::ok;
};
