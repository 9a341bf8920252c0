#pragma once

#include <QFocusFrame>
#include <QPainterPath>
#include <QPointer>

// The keyboard focus ring: an outline in the accent colour around the control that has focus,
// drawn only when the focus came from the keyboard. It floats above the controls of its
// parent, follows each tracked control's rounded shape (its "focusRadius" property) and
// takes no input. Assistive technology does not see it. A menu popping up over the window
// takes the ring away; it comes back with the focus when the menu closes. When a modal dialog over
// the window closes, the window is made active again if nothing else took over, so keys and the
// ring return to the control that had focus.
class LKFocusRing : public QFocusFrame
{
    Q_OBJECT

public:
    explicit LKFocusRing(QWidget* parent);

    // Watches control's focus; control must be a descendant of the ring's parent.
    void track(QWidget* control);

    // The control the ring is drawn around, if any.
    QWidget* target() const { return isVisible() ? m_target.data() : nullptr; }
    // The ring's centre line in the ring's own coordinates.
    const QPainterPath& path() const { return m_path; }

    // Whether focus given for this reason shows the ring.
    static bool fromKeyboard(Qt::FocusReason reason);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void follow(QWidget* control);
    void place();

    QPointer<QWidget> m_target;
    // The control that last had keyboard focus, ringed again when its window comes back.
    QPointer<QWidget> m_keyboardFocus;
    QPainterPath m_path;
};
