/*
 * Checks an LKMenuButton by reading the pixels it paints, sending it mouse and key events, and
 * querying its accessible interface. Qt Test runs init and cleanup around each data row, so each
 * row gets a fresh window and button through m_window and m_button. The _data functions supply the
 * rows that QFETCH reads. Expected colours come from LK::menuButton(), while sizes and positions
 * are fixed numbers for a 36 × 36 button.
 */
#include "ui/menubutton.h"
#include "ui/theme.h"
#include "uitest.h"

#include <QAccessible>
#include <QSignalSpy>
#include <QtTest>

using namespace uitest;

// The menu button, seen in its pixels in each state, and as keys and assistive technology
// meet it.
class TestMenuButton : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void drawnInEachState_data();
    void drawnInEachState();
    void keysClickIt_data();
    void keysClickIt();
    void accessibility();

private:
    QWidget* m_window = nullptr;
    LKMenuButton* m_button = nullptr;
};

namespace {
// In window coordinates: its centre (57, 47) is (17, 17) inside the button. The pixel checks
// assume this size.
const QRect frame(40, 30, 36, 36);
} // namespace

void TestMenuButton::init()
{
    m_window = new QWidget;
    m_window->resize(120, 100);
    m_button = new LKMenuButton(m_window);
    m_button->setGeometry(frame);
    m_window->show();
    m_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window));
    // A focused button is expected to be hot, so focus gained while the window was shown would
    // spoil the idle row.
    if (QWidget* focused = QApplication::focusWidget())
        focused->clearFocus();
}

void TestMenuButton::cleanup()
{
    // Deletes the button too, as the window is its parent.
    delete m_window;
}

void TestMenuButton::drawnInEachState_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<LKMenuButton::State>("state");
    QTest::addColumn<QColor>("fill");
    const LK::MenuButtonLook& look = LK::menuButton();
    QTest::newRow("idle") << "nothing" << LKMenuButton::State::idle << look.idle;
    QTest::newRow("under the pointer") << "hover" << LKMenuButton::State::hot << look.hot;
    QTest::newRow("keyboard focus") << "focus" << LKMenuButton::State::hot << look.hot;
    QTest::newRow("pressed") << "press" << LKMenuButton::State::pressed << look.pressed;
}

void TestMenuButton::drawnInEachState()
{
    QFETCH(QString, how);
    QFETCH(LKMenuButton::State, state);
    QFETCH(QColor, fill);
    if (how == "hover")
        QTest::mouseMove(m_window->windowHandle(), frame.center());
    else if (how == "focus")
        m_button->setFocus(Qt::TabFocusReason);
    else if (how == "press")
        QTest::mousePress(m_button, Qt::LeftButton, {}, QPoint(18, 18));
    // The pointer move arrives through the event loop, so the state is polled rather than compared
    // once.
    QTRY_COMPARE(m_button->state(), state);
    // Painted while the mouse button is held, since releasing ends the press. The release precedes
    // the pixel checks because a failing QVERIFY2 returns at once.
    const QImage image = render(*m_button, Qt::white);
    if (how == "press")
        QTest::mouseRelease(m_button, Qt::LeftButton, {}, QPoint(18, 18));

    // The fill reaches the edges between the rounded corners; the corners stay open.
    for (const QPoint p : {QPoint(18, 1), QPoint(1, 18), QPoint(34, 18), QPoint(18, 34),
                           QPoint(4, 4), QPoint(31, 31)})
        QVERIFY2(
            near(pixel(image, p.x(), p.y()), fill),
            qPrintable(
                QString("%1,%2: %3").arg(p.x()).arg(p.y()).arg(pixel(image, p.x(), p.y()).name())));
    QVERIFY2(near(pixel(image, 0, 0), Qt::white), qPrintable(pixel(image, 0, 0).name()));
    QVERIFY2(near(pixel(image, 35, 35), Qt::white), qPrintable(pixel(image, 35, 35).name()));

    // Three bars of ink, 16 × 2 points, six apart, centred; fill between them.
    const LKMenuButton::Geometry g = m_button->geometry();
    QCOMPARE(g.bars.size(), 3);
    const QColor ink = LK::menuButton().glyph;
    // The inset of 4 keeps the open corners out of the box. Centring gives x = (36 - 16) / 2 = 10;
    // the bars span 2 × 6 + 2 = 14 rows, so y = (36 - 14) / 2 = 11.
    QCOMPARE(bounds(image, image.rect().adjusted(4, 4, -4, -4), awayFrom(fill, 12)),
             QRect(10, 11, 16, 14));
    QStringList column;
    for (int y = 0; y < 36; ++y)
        if (near(pixel(image, 18, y), ink, 4))
            column.append(QString::number(y));
    QCOMPARE(column, (QStringList{"11", "12", "17", "18", "23", "24"}));
    // Leaving out each bar's end columns makes 14 × 2 = 28 pixels of ink.
    for (const QRectF& bar : g.bars)
        QVERIFY2(count(image, bar.toAlignedRect().adjusted(1, 0, -1, 0), nearTo(ink, 4)) == 28,
                 qPrintable(QString("bar at %1").arg(bar.top())));
}

void TestMenuButton::keysClickIt_data()
{
    QTest::addColumn<int>("key");
    QTest::newRow("Space") << int(Qt::Key_Space);
    QTest::newRow("Return") << int(Qt::Key_Return);
    QTest::newRow("keypad Enter") << int(Qt::Key_Enter);
}

void TestMenuButton::keysClickIt()
{
    QFETCH(int, key);
    QSignalSpy clicked(m_button, &QAbstractButton::clicked);
    // Focus comes from Tab only: a click leaves it where it was.
    QTest::mouseClick(m_button, Qt::LeftButton, {}, QPoint(18, 18));
    QCOMPARE(clicked.size(), 1);
    QVERIFY(!m_button->hasFocus());
    // The button is the window's only child, so Tab sent to the window lands on it.
    QTest::keyClick(m_window, Qt::Key_Tab);
    QVERIFY(m_button->hasFocus());
    QTest::keyClick(m_button, Qt::Key(key));
    QCOMPARE(clicked.size(), 2);
}

void TestMenuButton::accessibility()
{
    m_button->setAccessibleName(QStringLiteral("Menu"));
    // Qt owns the interface, so it is not deleted here.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(m_button);
    QVERIFY(iface);
    QCOMPARE(iface->role(), QAccessible::Button);
    QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("Menu"));
    QVERIFY(iface->state().focusable);
}

QTEST_MAIN(TestMenuButton)
#include "tst_menubutton.moc"
