#include "appfixture.h"
#include "atspireader.h"
#include "platform/log.h"
#include "ui/focusring.h"
#include "ui/menubutton.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

// The application menu as a player reaches it, on a desktop session with the accessibility
// bus: opened from its button, a right-click and F10, its items read by a screen reader, and
// used with the keyboard alone. Input goes to the window as the desktop delivers it.
class TestMenu : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void oneMenuOneSetOfActions();
    void opens_data();
    void opens();
    void screenReadersReadEveryItem();
    void keyboardAlone_data();
    void keyboardAlone();

private:
    QWindow* handle() const { return m_launcher->window()->windowHandle(); }
    QMenu* menu() const { return m_launcher->appMenu(); }
    void press(Qt::Key key) { QTest::keyClick(handle(), key); }
    // The item over the bus that a screen reader hears as current.
    QString focusedItem();

    std::unique_ptr<AppFixture> m_fixture;
    std::unique_ptr<Launcher> m_launcher;
    LKAtSpiReader m_reader;
    bool m_readerOpen = false;
    QTemporaryDir m_bin;
};

namespace {
const QByteArray oldRecord = R"({"uuid":"old","buildTime":"2026-10-01T08:24:00Z"})";

QString focused()
{
    QWidget* w = QApplication::focusWidget();
    return w ? w->objectName() : QStringLiteral("<nothing>");
}

QStringList names(const QList<LKAtSpiReader::Node>& nodes)
{
    QStringList out;
    for (const auto& node : nodes)
        out.append(QStringLiteral("%1 (%2: %3)").arg(node.name, node.role, node.states.join(',')));
    return out;
}
} // namespace

void TestMenu::initTestCase()
{
    QTRY_VERIFY2(QAccessible::isActive(), "no accessibility bus");
    m_fixture = std::make_unique<AppFixture>();
    QVERIFY2(m_fixture->ok(), qPrintable(m_fixture->error()));
    m_fixture->publishStallingBuild();
    // The desktop's opener: writes what it was asked to open, so "Pokaż dziennik" shows.
    QVERIFY(m_bin.isValid());
    QFile opener(m_bin.filePath("xdg-open"));
    QVERIFY(opener.open(QIODevice::WriteOnly));
    opener.write("#!/bin/sh\nprintf '%s' \"$1\" > \"$0.asked\"\n");
    opener.close();
    QVERIFY(opener.setPermissions(opener.permissions() | QFile::ExeOwner));
    qputenv("PATH", (m_bin.path() + ":" + qgetenv("PATH")).toLocal8Bit());
    qputenv("XDG_STATE_HOME", m_fixture->tempDir().toLocal8Bit());
    QVERIFY(QDir().mkpath(lkLogFolder()));
}

void TestMenu::init()
{
    m_launcher = m_fixture->make();
    m_fixture->installGame(oldRecord);
    m_launcher->applicationDidFinishLaunching({"l"});
    QTRY_COMPARE(m_launcher->availability(), LKAvailability::newer);
    QVERIFY(QTest::qWaitForWindowActive(m_launcher->window()));
    QVERIFY(menu());
    // Once a window is shown, the application is on the bus.
    if (!m_readerOpen) {
        m_readerOpen = m_reader.open();
        QVERIFY2(m_readerOpen, qPrintable(m_reader.error()));
    }
}

void TestMenu::cleanup()
{
    if (menu())
        menu()->close();
    m_launcher.reset();
}

QString TestMenu::focusedItem()
{
    QStringList current;
    for (const auto& item : m_reader.children(menu()))
        if (item.states.contains("focused"))
            current.append(item.name);
    return current.join(" | ");
}

void TestMenu::oneMenuOneSetOfActions()
{
    // The global menu holds the window's own menu: the same actions, each once.
    QCOMPARE(m_launcher->menuBar()->actions(), QList<QAction*>{menu()->menuAction()});
    QWidget* window = m_launcher->window();
    for (const char* name : {"verifyAction", "repairAction", "showLogAction", "quitAction"}) {
        const auto found = window->findChildren<QAction*>(name);
        QVERIFY2(found.size() == 1, name);
        QVERIFY2(menu()->actions().contains(found.first()), name);
    }
}

void TestMenu::opens_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("where"); // the control right-clicked, or empty for a point
    QTest::addColumn<QPoint>("point");  // in the window
    QTest::newRow("menu button") << "button"
                                 << "menuButton" << QPoint();
    QTest::newRow("F10") << "F10" << QString() << QPoint();
    QTest::newRow("Shift+F10") << "Shift+F10" << QString() << QPoint();
    QTest::newRow("right-click on the mascot") << "right" << QString() << QPoint(200, 300);
    QTest::newRow("right-click on Play") << "right"
                                         << "play" << QPoint();
    QTest::newRow("right-click on the status") << "right"
                                               << "statusTitle" << QPoint();
    QTest::newRow("right-click on the changelog") << "right"
                                                  << "changelog" << QPoint();
    QTest::newRow("right-click on the progress bar") << "right"
                                                     << "segments" << QPoint();
}

void TestMenu::opens()
{
    QFETCH(QString, how);
    QFETCH(QString, where);
    QFETCH(QPoint, point);
    QWidget* window = m_launcher->window();
    auto* button = lkControl<LKMenuButton>(*m_launcher, "menuButton");
    QVERIFY(button);
    if (!where.isEmpty()) {
        auto* control = window->findChild<QWidget*>(where);
        QVERIFY2(control, qPrintable(where));
        point = control->mapTo(window, control->rect().center());
    }
    QVERIFY(!menu()->isVisible());

    if (how == "button")
        QTest::mouseClick(handle(), Qt::LeftButton, {},
                          button->mapTo(window, button->rect().center()));
    else if (how == "F10")
        press(Qt::Key_F10);
    else if (how == "Shift+F10")
        QTest::keyClick(handle(), Qt::Key_F10, Qt::ShiftModifier);
    else
        QTest::mouseClick(handle(), Qt::RightButton, {}, point);
    QTRY_VERIFY(menu()->isVisible());
    QCOMPARE(QApplication::activePopupWidget(), menu());

    const QRect shown = menu()->geometry();
    if (how == "right") {
        // Where the pointer is.
        QCOMPARE(shown.topLeft(), window->mapToGlobal(point));
    } else {
        // Below the button, flush with its right edge.
        const QPoint corner = button->mapToGlobal(QPoint(button->width(), button->height()));
        QCOMPARE(shown.left() + shown.width(), corner.x());
        QVERIFY2(shown.top() >= corner.y(), qPrintable(QString::number(shown.top())));
    }
    // From the keyboard the first item is current; from the mouse none is.
    QCOMPARE(menu()->activeAction() ? menu()->activeAction()->text() : QString(),
             how.contains("F10") ? QString("Sprawdź pliki gry") : QString());

    // Told over the bus as shown; Escape closes it.
    QTRY_VERIFY2(m_reader.node(menu()).states.contains("showing"),
                 qPrintable(m_reader.node(menu()).states.join(',')));
    press(Qt::Key_Escape);
    QTRY_VERIFY(!menu()->isVisible());
    QVERIFY(!m_launcher->cancelled());
}

void TestMenu::screenReadersReadEveryItem()
{
    auto* button = lkControl<LKMenuButton>(*m_launcher, "menuButton");
    const LKAtSpiReader::Node heard = m_reader.node(button);
    QCOMPARE(heard.name, QString("Menu"));
    QCOMPARE(heard.role, QString("push button"));
    QVERIFY2(heard.states.contains("enabled"), qPrintable(heard.states.join(',')));

    press(Qt::Key_F10);
    QTRY_VERIFY(menu()->isVisible());
    const LKAtSpiReader::Node shown = m_reader.node(menu());
    QCOMPARE(shown.role, QString("popup menu"));
    // Every item by its name; the repair is there but off until a check finds damage, the
    // pause until a download runs.
    QList<LKAtSpiReader::Node> items;
    for (const auto& item : m_reader.children(menu()))
        if (item.role != "separator")
            items.append(item);
    const QStringList expected = {
        "Sprawdź pliki gry (menu item: enabled,focused,sensitive,showing,visible)",
        "Napraw pliki gry (menu item: showing,visible)",
        "Wstrzymaj pobieranie (menu item: showing,visible)",
        "Ogranicz prędkość pobierania… (menu item: enabled,sensitive,showing,visible)",
        "Przenieś grę… (menu item: enabled,sensitive,showing,visible)",
        "Odinstaluj grę… (menu item: enabled,sensitive,showing,visible)",
        "Pokaż dziennik (menu item: enabled,sensitive,showing,visible)",
        "Zakończ Boiskor Launcher (menu item: enabled,sensitive,showing,visible)",
    };
    QVERIFY2(names(items) == expected, qPrintable(names(items).join(u'\n')));
    press(Qt::Key_Escape);
    QTRY_VERIFY(!menu()->isVisible());
}

void TestMenu::keyboardAlone_data()
{
    QTest::addColumn<QString>("item");
    // From the first item; the switched-off repair and pause are skipped.
    QTest::addColumn<int>("downs");
    QTest::newRow("check the files") << "Sprawdź pliki gry" << 0;
    QTest::newRow("show the log") << "Pokaż dziennik" << 4;
    QTest::newRow("quit") << "Zakończ Boiskor Launcher" << 5;
}

void TestMenu::keyboardAlone()
{
    QFETCH(QString, item);
    QFETCH(int, downs);
    const QString asked = m_bin.filePath("xdg-open.asked");
    QFile::remove(asked);
    QSignalSpy finished(m_launcher.get(), &Launcher::operationFinished);
    QSignalSpy quit(m_launcher.get(), &Launcher::terminateRequested);

    // Tab round to the button, Return opens the menu.
    lkControl<QWidget>(*m_launcher, "autoSwitch")->setFocus(Qt::TabFocusReason);
    for (int i = 0; i < 12 && focused() != "menuButton"; ++i)
        press(Qt::Key_Tab);
    QCOMPARE(focused(), QString("menuButton"));
    press(Qt::Key_Return);
    QTRY_VERIFY(menu()->isVisible());
    // The arrows move the current item, as a screen reader hears it.
    QTRY_COMPARE(focusedItem(), QString("Sprawdź pliki gry"));
    for (int i = 0; i < downs; ++i)
        press(Qt::Key_Down);
    QTRY_COMPARE(focusedItem(), item);
    press(Qt::Key_Return);
    QTRY_VERIFY(!menu()->isVisible());

    if (item == "Sprawdź pliki gry") {
        // A game from before file lists: the check runs and says it cannot check.
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(finished.at(0).at(0).value<LKSession::Operation>(), LKSession::Operation::verify);
        QCOMPARE(lkText(*m_launcher, "statusTitle"), QString("Nie można sprawdzić plików gry."));
    } else if (item == "Pokaż dziennik") {
        QTRY_VERIFY(QFile::exists(asked));
        QFile file(asked);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QUrl(QString::fromUtf8(file.readAll())).toLocalFile(), lkLogFolder());
    } else {
        QCOMPARE(quit.size(), 1);
    }
    // Keys and the ring are back on the button.
    QCOMPARE(focused(), QString("menuButton"));
    auto* ring = m_launcher->window()->findChild<LKFocusRing*>("focusRing");
    QVERIFY(ring);
    QCOMPARE(ring->target(), QApplication::focusWidget());
}

QTEST_MAIN(TestMenu)
#include "tst_menu.moc"
