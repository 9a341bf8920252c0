/*
 * Sends single key presses to four kinds of control and counts the signal that reports an action.
 * make() builds a control of the wanted kind together with its spy, press() types the key, and the
 * tests then compare the spy's count. Data rows name the control by its enum value, so a new kind
 * needs a case in make() as well as its rows.
 */
#include "ui/button.h"
#include "ui/link.h"
#include "ui/pathfield.h"
#include "ui/switch.h"

#include <QSignalSpy>
#include <QTest>
#include <memory>

// What each key does to each kind of control that has keyboard focus.
class TestKeys : public QObject
{
    Q_OBJECT
private slots:
    void activation_data();
    void activation();
    void nothingWhileDisabled_data();
    void nothingWhileDisabled();
    void focusOnlyFromTheKeyboard();
};

namespace {

enum class Control { button, link, pathField, switchControl };

// A control of the kind, with a spy on the signal that means "acted".
struct Subject
{
    // Declared before the spy, so it is destroyed after it and the spy never outlives the control
    // it listens to.
    std::unique_ptr<QWidget> widget;
    std::unique_ptr<QSignalSpy> acted;
};

// The control has no parent, so the returned Subject is its only owner. Moving the Subject moves
// just the pointers; the control stays where it is and the spy stays connected.
Subject make(Control control)
{
    Subject s;
    switch (control) {
    case Control::button: {
        auto* button = new LKButton(QStringLiteral("Graj"));
        s.acted = std::make_unique<QSignalSpy>(button, &QAbstractButton::clicked);
        s.widget.reset(button);
        break;
    }
    case Control::link: {
        auto* link = new LKLink(QStringLiteral("Strona gry"));
        // An opener that does nothing keeps the key presses from opening a page.
        link->setOpener([](const QUrl&) {});
        s.acted = std::make_unique<QSignalSpy>(link, &QAbstractButton::clicked);
        s.widget.reset(link);
        break;
    }
    case Control::pathField: {
        auto* field = new LKPathField;
        field->setText(QStringLiteral("~/gry/Boiskor"));
        // This control has a clicked signal of its own, where the other three use the one from
        // QAbstractButton.
        s.acted = std::make_unique<QSignalSpy>(field, &LKPathField::clicked);
        s.widget.reset(field);
        break;
    }
    case Control::switchControl: {
        auto* toggle = new LKSwitch;
        s.acted = std::make_unique<QSignalSpy>(toggle, &QAbstractButton::clicked);
        s.widget.reset(toggle);
        break;
    }
    }
    s.widget->resize(120, 32);
    return s;
}

void press(QWidget* widget, Qt::Key key, Qt::KeyboardModifiers modifiers = {})
{
    // keyClick() sends press and release; both are needed, as a Qt button acts on Space only when
    // the key is let go.
    QTest::keyClick(widget, key, modifiers);
}

} // namespace

void TestKeys::activation_data()
{
    QTest::addColumn<Control>("control");
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("keypad");
    QTest::addColumn<int>("actions");

    const QList<std::pair<const char*, Control>> pressable = {
        {"button", Control::button}, {"link", Control::link}, {"path field", Control::pathField}};
    // Four rows for each of three controls, with the control's name formatted into the row name to
    // keep the rows distinct.
    for (const auto& [name, control] : pressable) {
        QTest::addRow("%s, Space", name) << control << int(Qt::Key_Space) << false << 1;
        QTest::addRow("%s, Return", name) << control << int(Qt::Key_Return) << false << 1;
        QTest::addRow("%s, keypad Enter", name) << control << int(Qt::Key_Enter) << true << 1;
        QTest::addRow("%s, letter", name) << control << int(Qt::Key_A) << false << 0;
    }
    QTest::newRow("switch, Space") << Control::switchControl << int(Qt::Key_Space) << false << 1;
    // Return must leave a switch alone, unlike the other controls.
    QTest::newRow("switch, Return") << Control::switchControl << int(Qt::Key_Return) << false << 0;
}

void TestKeys::activation()
{
    QFETCH(Control, control);
    QFETCH(int, key);
    QFETCH(bool, keypad);
    QFETCH(int, actions);
    Subject s = make(control);
    // Null for all but the switch, which then skips the state checks.
    auto* toggle = qobject_cast<LKSwitch*>(s.widget.get());
    // Read before the key press, so the test holds whichever state a new switch starts in.
    const bool wasOn = toggle && toggle->isOn();
    press(s.widget.get(), Qt::Key(key), keypad ? Qt::KeypadModifier : Qt::NoModifier);
    QCOMPARE(s.acted->count(), actions);
    // One action must flip the switch and none must leave it, so the signal and the state cannot
    // disagree.
    if (toggle)
        QCOMPARE(toggle->isOn(), actions ? !wasOn : wasOn);
}

void TestKeys::nothingWhileDisabled_data()
{
    QTest::addColumn<Control>("control");
    QTest::newRow("button") << Control::button;
    QTest::newRow("link") << Control::link;
    QTest::newRow("path field") << Control::pathField;
    QTest::newRow("switch") << Control::switchControl;
}

void TestKeys::nothingWhileDisabled()
{
    QFETCH(Control, control);
    Subject s = make(control);
    s.widget->setEnabled(false);
    for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter})
        press(s.widget.get(), key);
    // The spy has gathered all three presses, so zero means that none of them acted.
    QCOMPARE(s.acted->count(), 0);
}

void TestKeys::focusOnlyFromTheKeyboard()
{
    // Every control takes focus from Tab, none from a click.
    for (const Control control :
         {Control::button, Control::link, Control::pathField, Control::switchControl}) {
        Subject s = make(control);
        // An exact match: StrongFocus would also accept Tab, but it lets clicks take the focus
        // too.
        QCOMPARE(s.widget->focusPolicy(), Qt::TabFocus);
        // property() gives an invalid value for an unknown name, so this asks only that a radius
        // is set, not how large it is.
        QVERIFY(s.widget->property("focusRadius").isValid());
    }
}

QTEST_MAIN(TestKeys)
#include "tst_keys.moc"
