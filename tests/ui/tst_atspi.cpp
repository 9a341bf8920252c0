/*
 * Reads names and descriptions of views back through the accessibility bus and checks that changes
 * are announced there. One window and one reader serve all the tests: the window is on screen
 * before the reader opens, and the reader opens before it listens. Each test puts its views into
 * that window as children, changes them and compares what the reader returns.
 */
#include "atspireader.h"
#include "ui/link.h"
#include "ui/pathfield.h"
#include "ui/segments.h"
#include "ui/stateicon.h"

#include <QAccessible>
#include <QTest>

// What a screen reader gets from the views, read the way it reads them: over the desktop's
// accessibility bus.
class TestAtSpi : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void pathFieldTellsThePath_data();
    void pathFieldTellsThePath();
    void linkTellsItsAddress();
    void stateIconTellsItsState_data();
    void stateIconTellsItsState();
    void progressTellsItsPercent();
    void changesAreTold();

private:
    QString read(QWidget* view, const QString& property) { return m_reader.read(view, property); }

    LKAtSpiReader m_reader;
    // Owned here and deleted after the last test. It starts as null, so the clean-up is harmless
    // even when the set-up stops before creating it.
    QWidget* m_window = nullptr;
};

void TestAtSpi::initTestCase()
{
    QTRY_VERIFY2(QAccessible::isActive(), "no accessibility bus");
    m_window = new QWidget;
    m_window->resize(400, 200);
    m_window->show();
    // Showing a window is asynchronous, so the reader is opened only once the window is really on
    // screen.
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
    QVERIFY2(m_reader.open(), qPrintable(m_reader.error()));
    QVERIFY(m_reader.listen());
}

void TestAtSpi::cleanupTestCase()
{
    delete m_window;
}

void TestAtSpi::pathFieldTellsThePath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name");
    QTest::newRow("home") << QStringLiteral("~/Gry/Boiskor")
                          << QStringLiteral("Zmień katalog gry: ~/Gry/Boiskor");
    // Heard whole, though the field shows it shortened in the middle.
    const QString longPath =
        QStringLiteral("/media/gracz/dysk/bardzo/długa/ścieżka/do/katalogu/gry/Boiskor");
    QTest::newRow("long") << longPath << QStringLiteral("Zmień katalog gry: ") + longPath;
    // With no path, the colon and the space after it go too, leaving the bare action.
    QTest::newRow("none yet") << QString() << QStringLiteral("Zmień katalog gry");
}

void TestAtSpi::pathFieldTellsThePath()
{
    QFETCH(QString, path);
    QFETCH(QString, name);
    // A child on the stack is destroyed before the window and takes itself off the parent's list,
    // so the window does not delete it a second time. The same holds for the views in the other
    // tests.
    LKPathField field(m_window);
    field.setGeometry(10, 10, 200, 32);
    field.show();
    // An earlier path is set first, so the name has to follow a change; in the empty row a real
    // path has to disappear from it.
    field.setText(QStringLiteral("/stara/ścieżka"));
    field.setText(path);
    QCOMPARE(read(&field, "Name"), name);
}

void TestAtSpi::linkTellsItsAddress()
{
    LKLink link(QStringLiteral("Strona gry"), m_window);
    link.setUrl(QUrl(QStringLiteral("https://boiskor.example/gra")));
    link.show();
    // The visible text stays the name, and the address is told apart from it as the description.
    QCOMPARE(read(&link, "Name"), QStringLiteral("Strona gry"));
    QCOMPARE(read(&link, "Description"), QStringLiteral("https://boiskor.example/gra"));
}

void TestAtSpi::stateIconTellsItsState_data()
{
    QTest::addColumn<LKStateIcon::State>("state");
    QTest::addColumn<QString>("name");
    QTest::newRow("ok") << LKStateIcon::State::ok << QStringLiteral("Gotowe");
    QTest::newRow("working") << LKStateIcon::State::working << QStringLiteral("W toku");
    QTest::newRow("error") << LKStateIcon::State::error << QStringLiteral("Błąd");
}

void TestAtSpi::stateIconTellsItsState()
{
    QFETCH(LKStateIcon::State, state);
    QFETCH(QString, name);
    LKStateIcon icon(m_window);
    icon.show();
    // Set after the icon is shown, so the name read is that of a state changed on a live view.
    icon.setState(state);
    QCOMPARE(read(&icon, "Name"), name);
}

void TestAtSpi::progressTellsItsPercent()
{
    LKSegments bar(m_window);
    bar.show();
    bar.setFraction(0.42);
    QCOMPARE(read(&bar, "Name"), QStringLiteral("Postęp"));
    QCOMPARE(read(&bar, "Description"), QStringLiteral("42%"));
    // A second reading on the same view must give the new percent, not the one read just before.
    bar.setFraction(1);
    QCOMPARE(read(&bar, "Description"), QStringLiteral("100%"));
}

void TestAtSpi::changesAreTold()
{
    LKPathField field(m_window);
    field.setText(QStringLiteral("/stara/ścieżka"));
    LKSegments bar(m_window);
    LKLink link(QStringLiteral("Strona gry"), m_window);
    // Placed after the set-up and before the three changes, so that the waits below are about
    // those changes and not about the first path.
    m_reader.forget();
    field.setText(QStringLiteral("~/Gry/Boiskor"));
    bar.setFraction(0.3);
    link.setUrl(QUrl(QStringLiteral("https://boiskor.example/inna")));
    // Told, so a screen reader reads the new text rather than the one it keeps.
    QTRY_VERIFY(m_reader.told(&field, "accessible-name"));
    // Events cross the bus asynchronously, so each check is repeated until it holds or times out.
    QTRY_VERIFY(m_reader.told(&bar, "accessible-description"));
    QTRY_VERIFY(m_reader.told(&link, "accessible-description"));
    QCOMPARE(read(&field, "Name"), QStringLiteral("Zmień katalog gry: ~/Gry/Boiskor"));
    QCOMPARE(read(&bar, "Description"), QStringLiteral("30%"));
    QCOMPARE(read(&link, "Description"), QStringLiteral("https://boiskor.example/inna"));
}

QTEST_MAIN(TestAtSpi)
#include "tst_atspi.moc"
