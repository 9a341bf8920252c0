#include "ui/button.h"
#include "ui/focusring.h"
#include "ui/switch.h"
#include "ui/theme.h"
#include "uitest.h"

#include <QAccessible>
#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QTest>

using namespace uitest;

// The keyboard focus ring, seen in the pixels of the window that holds it.
class TestFocusRing : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void drawnOnlyForKeyboardFocus_data();
    void drawnOnlyForKeyboardFocus();
    void followsEachShape_data();
    void followsEachShape();
    void leavesWithTheFocus();
    void comesBackWithTheWindow();
    void comesBackAfterADialog_data();
    void comesBackAfterADialog();
    void comesBackAfterAMenu_data();
    void comesBackAfterAMenu();
    void unseenByAssistiveTechnology();

private:
    QWidget* m_window = nullptr;
    LKButton* m_button = nullptr;
    LKSwitch* m_switch = nullptr;
    LKFocusRing* m_ring = nullptr;
};

namespace {
const QRect buttonFrame(40, 40, 120, 38);
const QRect switchFrame(200, 46, 46, 26);

// Accent-coloured pixels along the control's left edge, outside it.
int ringPixelsLeftOf(const QImage& image, const QRect& frame)
{
    return count(image, QRect(frame.left() - 5, frame.top() + 8, 5, frame.height() - 16),
                 nearTo(LK::focusRing(), 40));
}
} // namespace

void TestFocusRing::init()
{
    m_window = new QWidget;
    m_window->resize(300, 140);
    m_window->setStyleSheet(QStringLiteral("background: white"));
    m_switch = new LKSwitch(m_window);
    m_switch->setGeometry(switchFrame);
    m_button =
        new LKButton(QStringLiteral("Otwórz"), LKButton::Kind::soft, std::nullopt, 14, m_window);
    m_button->setGeometry(buttonFrame);
    m_ring = new LKFocusRing(m_window);
    m_ring->track(m_button);
    m_ring->track(m_switch);
    m_window->show();
    m_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window));
    // Activation focuses the first control; the tests start without focus.
    if (QWidget* focused = QApplication::focusWidget())
        focused->clearFocus();
}

void TestFocusRing::cleanup()
{
    delete m_window;
}

void TestFocusRing::drawnOnlyForKeyboardFocus_data()
{
    QTest::addColumn<int>("reason");
    QTest::addColumn<bool>("ring");
    QTest::newRow("Tab") << int(Qt::TabFocusReason) << true;
    QTest::newRow("Shift+Tab") << int(Qt::BacktabFocusReason) << true;
    QTest::newRow("mnemonic") << int(Qt::ShortcutFocusReason) << true;
    QTest::newRow("mouse") << int(Qt::MouseFocusReason) << false;
    QTest::newRow("program") << int(Qt::OtherFocusReason) << false;
    QTest::newRow("window activation") << int(Qt::ActiveWindowFocusReason) << false;
}

void TestFocusRing::drawnOnlyForKeyboardFocus()
{
    QFETCH(int, reason);
    QFETCH(bool, ring);
    const QImage before = render(*m_window, Qt::white, withWindowBackground);
    QCOMPARE(ringPixelsLeftOf(before, buttonFrame), 0);

    m_button->setFocus(Qt::FocusReason(reason));
    QVERIFY(m_button->hasFocus());
    const QImage after = render(*m_window, Qt::white, withWindowBackground);
    if (ring) {
        QVERIFY(ringPixelsLeftOf(after, buttonFrame) >= 2 * (buttonFrame.height() - 16) * 3 / 4);
        // Two pixels wide, kept off the control by a gap: the edge itself is untouched.
        QVERIFY(
            near(pixel(after, buttonFrame.left() - 1, buttonFrame.center().y()), Qt::white, 40));
        QVERIFY(
            near(pixel(after, buttonFrame.left() - 6, buttonFrame.center().y()), Qt::white, 40));
    } else {
        QCOMPARE(after, before);
    }
}

void TestFocusRing::followsEachShape_data()
{
    QTest::addColumn<bool>("pill");
    QTest::newRow("button, rounded rectangle") << false;
    QTest::newRow("switch, pill") << true;
}

void TestFocusRing::followsEachShape()
{
    QFETCH(bool, pill);
    m_switch->setOn(false); // a pale track, so only the ring is in the accent colour
    QWidget* control = pill ? static_cast<QWidget*>(m_switch) : m_button;
    const QRect frame = pill ? switchFrame : buttonFrame;
    control->setFocus(Qt::TabFocusReason);
    const QImage image = render(*m_window, Qt::white, withWindowBackground);
    const auto accent = nearTo(LK::focusRing(), 60);
    const QRect ink = bounds(image, frame.adjusted(-8, -8, 8, 8), accent);
    // Around the whole control, two to four pixels out.
    QCOMPARE(ink, frame.adjusted(-4, -4, 4, 4));
    // The corners are rounded with the control: nothing at the bounding box's corner.
    QCOMPARE(count(image, QRect(frame.topLeft() - QPoint(4, 4), QSize(3, 3)), accent), 0);
    // Down its left side the button's ring runs straight for 16 rows (plus the start of each
    // bend); a pill's ring is round all the way and meets that column in about 11 rows.
    const int straight =
        count(image, QRect(frame.left() - 3, frame.top() - 4, 1, frame.height() + 8),
              nearTo(LK::focusRing(), 20));
    if (pill)
        QVERIFY2(straight <= 14, qPrintable(QString::number(straight)));
    else
        QVERIFY2(straight >= 20, qPrintable(QString::number(straight)));
}

void TestFocusRing::leavesWithTheFocus()
{
    m_button->setFocus(Qt::TabFocusReason);
    QCOMPARE(m_ring->target(), m_button);
    m_switch->setFocus(Qt::MouseFocusReason);
    QCOMPARE(m_ring->target(), nullptr);
    QCOMPARE(ringPixelsLeftOf(render(*m_window, Qt::white, withWindowBackground), buttonFrame), 0);

    m_button->setFocus(Qt::MouseFocusReason);
    m_switch->setFocus(Qt::TabFocusReason);
    QCOMPARE(m_ring->target(), m_switch);
    // Hidden with the focus: Qt passes the focus on as Tab would, and the ring goes along.
    m_switch->hide();
    QVERIFY(m_button->hasFocus());
    QCOMPARE(m_ring->target(), m_button);
}

void TestFocusRing::comesBackWithTheWindow()
{
    m_button->setFocus(Qt::TabFocusReason);
    QWidget other;
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    QCOMPARE(m_ring->target(), nullptr);
    m_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window));
    QTRY_COMPARE(m_ring->target(), m_button);
}

void TestFocusRing::comesBackAfterADialog_data()
{
    QTest::addColumn<int>("reason");
    QTest::addColumn<bool>("accept");
    QTest::addColumn<bool>("ring");
    QTest::newRow("Tab, dialog cancelled") << int(Qt::TabFocusReason) << false << true;
    QTest::newRow("Tab, dialog accepted") << int(Qt::TabFocusReason) << true << true;
    QTest::newRow("mouse") << int(Qt::MouseFocusReason) << true << false;
}

void TestFocusRing::comesBackAfterADialog()
{
    QFETCH(int, reason);
    QFETCH(bool, accept);
    QFETCH(bool, ring);
    m_button->setFocus(Qt::FocusReason(reason));
    // As the window asks for a folder: a window-modal dialog over it, closed by the player.
    auto* dialog = new QDialog(m_window);
    new QLineEdit(dialog); // where the dialog's focus goes
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
    QTRY_COMPARE(QApplication::activeWindow(), dialog);
    QCOMPARE(m_ring->target(), nullptr);
    if (accept)
        dialog->accept();
    else
        dialog->reject();
    // The window takes keys again, with the focus where it was and the ring if it had one.
    QVERIFY(QTest::qWaitForWindowActive(m_window));
    QVERIFY(m_button->hasFocus());
    QCOMPARE(m_ring->target(), ring ? m_button : nullptr);
    QCOMPARE(ringPixelsLeftOf(render(*m_window, Qt::white, withWindowBackground), buttonFrame) > 0,
             ring);
}

void TestFocusRing::comesBackAfterAMenu_data()
{
    QTest::addColumn<int>("reason");
    QTest::addColumn<bool>("ring");
    QTest::newRow("Tab") << int(Qt::TabFocusReason) << true;
    QTest::newRow("mouse") << int(Qt::MouseFocusReason) << false;
}

void TestFocusRing::comesBackAfterAMenu()
{
    QFETCH(int, reason);
    QFETCH(bool, ring);
    m_button->setFocus(Qt::FocusReason(reason));
    // As the window's menu opens from the focused button: a popup over the window.
    QMenu menu(m_window);
    menu.addAction(QStringLiteral("Pokaż dziennik"));
    menu.popup(m_window->mapToGlobal(buttonFrame.bottomLeft()));
    QTRY_COMPARE(QApplication::activePopupWidget(), &menu);
    QCOMPARE(m_ring->target(), nullptr);
    menu.close();
    QVERIFY(m_button->hasFocus());
    QCOMPARE(m_ring->target(), ring ? m_button : nullptr);
    QCOMPARE(ringPixelsLeftOf(render(*m_window, Qt::white, withWindowBackground), buttonFrame) > 0,
             ring);
}

void TestFocusRing::unseenByAssistiveTechnology()
{
    m_button->setFocus(Qt::TabFocusReason);
    QVERIFY(m_ring->isVisible());
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(m_window);
    QVERIFY(window);
    QCOMPARE(window->childCount(), 2);
    for (int i = 0; i < window->childCount(); ++i)
        QVERIFY(window->child(i)->object() != m_ring);
}

QTEST_MAIN(TestFocusRing)
#include "tst_focusring.moc"
