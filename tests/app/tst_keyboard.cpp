#include "appfixture.h"
#include "ui/button.h"
#include "ui/focusring.h"
#include "ui/link.h"
#include "ui/pathfield.h"
#include "ui/switch.h"

#include <QApplication>
#include <QFileDialog>
#include <QTest>

// The whole window from the keyboard: Tab's path, what each key does, where focus goes
// when the focused control is switched off.
class TestKeyboard : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void tabVisitsEveryControlInReadingOrder_data();
    void tabVisitsEveryControlInReadingOrder();
    void keysAct();
    void focusMovesOnWhenItsControlIsSwitchedOff();
    void ringComesBackAfterTheFolderChoice();

private:
    std::unique_ptr<Launcher> start(bool installed);
    std::unique_ptr<AppFixture> m_fixture;
};

namespace {
const QByteArray oldRecord = R"({"uuid":"old","buildTime":"2026-10-01T08:24:00Z"})";

QString focused()
{
    QWidget* w = QApplication::focusWidget();
    return w ? w->objectName() : QStringLiteral("<nothing>");
}

// Tab from the window's first control round to it again, the names met on the way.
QStringList tabRound(QWidget* window, Qt::Key key = Qt::Key_Tab)
{
    QStringList names{focused()};
    for (int i = 0; i < 12; ++i) {
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window, key);
        if (focused() == names.first())
            break;
        names.append(focused());
    }
    return names;
}
} // namespace

void TestKeyboard::initTestCase()
{
    m_fixture = std::make_unique<AppFixture>();
    QVERIFY2(m_fixture->ok(), qPrintable(m_fixture->error()));
    m_fixture->publishStallingBuild();
}

std::unique_ptr<Launcher> TestKeyboard::start(bool installed)
{
    auto launcher = m_fixture->make();
    if (installed)
        m_fixture->installGame(oldRecord);
    launcher->applicationDidFinishLaunching({"l"});
    [&] {
        QTRY_VERIFY(launcher->build());
        QVERIFY(QTest::qWaitForWindowActive(launcher->window()));
        lkControl<QWidget>(*launcher, "autoSwitch")->setFocus(Qt::TabFocusReason);
    }();
    return launcher;
}

void TestKeyboard::tabVisitsEveryControlInReadingOrder_data()
{
    QTest::addColumn<bool>("installed");
    QTest::addColumn<bool>("busy");
    QTest::addColumn<QStringList>("order");
    QTest::newRow("game installed")
        << true << false << QStringList{"autoSwitch", "pathField", "openFolder", "play",
                                        "check",      "siteLink",  "menuButton"};
    QTest::newRow("nothing installed yet")
        << false << false
        << QStringList{"autoSwitch", "pathField", "play", "check", "siteLink", "menuButton"};
    // While busy only Cancel, the open-folder button, the path field, the link and the menu
    // act.
    QTest::newRow("downloading") << true << true
                                 << QStringList{"pathField", "openFolder", "cancel", "siteLink",
                                                "menuButton"};
}

void TestKeyboard::tabVisitsEveryControlInReadingOrder()
{
    QFETCH(bool, installed);
    QFETCH(bool, busy);
    QFETCH(QStringList, order);
    auto launcher = start(installed);
    if (busy) {
        launcher->checkTapped();
        QVERIFY(launcher->busy());
        lkControl<QWidget>(*launcher, "pathField")->setFocus(Qt::TabFocusReason);
    }
    QCOMPARE(tabRound(launcher->window()), order);
    // Shift+Tab walks the same round backwards.
    QStringList back = tabRound(launcher->window(), Qt::Key_Backtab);
    std::reverse(back.begin() + 1, back.end());
    QCOMPARE(back, order);
    // The ring follows the keyboard focus around.
    auto* ring = launcher->window()->findChild<LKFocusRing*>("focusRing");
    QVERIFY(ring);
    QCOMPARE(ring->target(), QApplication::focusWidget());
    if (busy) {
        launcher->cancelTapped();
        QTRY_VERIFY(!launcher->busy());
    }
}

void TestKeyboard::keysAct()
{
    // Nothing installed: turning the automatic update on starts nothing.
    auto launcher = start(false);
    QWidget* window = launcher->window();
    auto* autoSwitch = lkControl<LKSwitch>(*launcher, "autoSwitch");

    // Space flips the switch and stores the setting.
    const bool was = autoSwitch->isOn();
    QTest::keyClick(autoSwitch, Qt::Key_Space);
    QCOMPARE(autoSwitch->isOn(), !was);
    QCOMPARE(m_fixture->settings().autoUpdate(), !was);
    QTest::keyClick(autoSwitch, Qt::Key_Space);
    QCOMPARE(m_fixture->settings().autoUpdate(), was);

    // Return on the path field opens the folder choice.
    QTest::keyClick(autoSwitch, Qt::Key_Tab);
    QCOMPARE(focused(), QString("pathField"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    auto* dialog = window->findChild<QFileDialog*>("folderDialog");
    QVERIFY(dialog);
    dialog->reject();
    QVERIFY(QTest::qWaitForWindowActive(window));

    // Keypad Enter on the check button gets the update; Escape stops it.
    launcher = start(true);
    QTRY_COMPARE(launcher->availability(), LKAvailability::newer);
    lkControl<QWidget>(*launcher, "check")->setFocus(Qt::TabFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter, Qt::KeypadModifier);
    QVERIFY(launcher->busy());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QVERIFY(launcher->cancelled());
    QTRY_VERIFY(!launcher->busy());
}

void TestKeyboard::focusMovesOnWhenItsControlIsSwitchedOff()
{
    auto launcher = start(false);
    auto* play = lkControl<LKButton>(*launcher, "play");
    play->setFocus(Qt::TabFocusReason);
    // Play starts the download and is switched off: Cancel, next in order, takes over.
    QTest::keyClick(play, Qt::Key_Space);
    QVERIFY(launcher->busy());
    QVERIFY(!play->isEnabled());
    QCOMPARE(focused(), QString("cancel"));
    // Cancel ends it and is switched off in turn: focus goes on to the check button.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QTRY_VERIFY(!launcher->busy());
    QCOMPARE(focused(), QString("check"));
    QVERIFY(QApplication::focusWidget()->isEnabled());
}

void TestKeyboard::ringComesBackAfterTheFolderChoice()
{
    auto launcher = start(false);
    auto* ring = launcher->window()->findChild<LKFocusRing*>("focusRing");
    QVERIFY(ring);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(ring->target(), lkControl<QWidget>(*launcher, "pathField"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    auto* dialog = launcher->window()->findChild<QFileDialog*>("folderDialog");
    QVERIFY(dialog);
    QTRY_COMPARE(QApplication::activeWindow(), dialog);
    QCOMPARE(ring->target(), nullptr);
    // Escape closes the dialog; keys and the ring are back on the path field.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QVERIFY(QTest::qWaitForWindowActive(launcher->window()));
    QCOMPARE(focused(), QString("pathField"));
    QCOMPARE(ring->target(), lkControl<QWidget>(*launcher, "pathField"));
}

QTEST_MAIN(TestKeyboard)
#include "tst_keyboard.moc"
