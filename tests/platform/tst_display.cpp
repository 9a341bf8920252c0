/*
 * Checks which environments let the launcher open a window and which message explains it when one
 * cannot open. Each row holds environment entries, whether Qt's plugin folder is passed on, the
 * answer of a fake X probe and the expected start of the message. The test method turns the
 * entries into a process environment, hands a lambda to lkWindowProblem as the probe and compares
 * the result. Environment, folders and probe all go in as arguments, so no row changes the
 * variables of the test's own process.
 */
#include "platform/display.h"

#include <QLibraryInfo>
#include <QTest>

class TestDisplay : public QObject
{
    Q_OBJECT
private slots:
    void windowProblem_data();
    void windowProblem();
};

void TestDisplay::windowProblem_data()
{
    QTest::addColumn<QStringList>("environment"); // NAME=value
    QTest::addColumn<bool>("qtPlugins");          // Qt's own platform plugins, or none at all
    QTest::addColumn<QString>("problem");         // the start of the message; empty: none
    QTest::addColumn<bool>("xAnswers");           // what the X display probe says

    const QString noDisplay = "Brak ekranu: nie ustawiono DISPLAY ani WAYLAND_DISPLAY";
    // The text stops inside the bracket because the list of platforms depends on the Qt
    // installation. With an empty second argument it ends at "(dostępne: ", which still matches as
    // a prefix whatever names follow.
    const QString noPlatform = "Okno launchera nie może się otworzyć: QT_QPA_PLATFORM wybiera "
                               "platformę „%1”, której Qt tu nie ma (dostępne: %2";
    QTest::newRow("nothing") << QStringList{} << true << noDisplay << true;
    // Variables that are set but empty must count as unset, so this row expects the same message
    // as the one with no entries.
    QTest::newRow("empty values") << QStringList{"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="}
                                  << true << noDisplay << true;
    QTest::newRow("X display") << QStringList{"DISPLAY=:0"} << true << "" << true;
    QTest::newRow("Wayland display")
        << QStringList{"WAYLAND_DISPLAY=wayland-0"} << true << "" << true;
    QTest::newRow("off-screen") << QStringList{"QT_QPA_PLATFORM=offscreen"} << true << "" << true;
    QTest::newRow("platform with options")
        << QStringList{"QT_QPA_PLATFORM=offscreen:configfile=/x.json"} << true << "" << true;
    // The value is a list separated by semicolons; one usable entry is enough, so the unknown
    // first name is no problem here.
    QTest::newRow("unknown, then a fallback")
        << QStringList{"QT_QPA_PLATFORM=nosuch;offscreen"} << true << "" << true;
    // DISPLAY is set, yet the explicit choice of a platform decides: Qt would not turn to X by
    // itself.
    QTest::newRow("unknown platform") << QStringList{"QT_QPA_PLATFORM=nosuch", "DISPLAY=:0"} << true
                                      << noPlatform.arg("nosuch", "") << true;
    QTest::newRow("no plugins at all") << QStringList{"QT_QPA_PLATFORM=offscreen"} << false
                                       << noPlatform.arg("offscreen", "żadna)") << true;
    QTest::newRow("X without a display")
        << QStringList{"QT_QPA_PLATFORM=xcb"} << true
        << "Brak ekranu: QT_QPA_PLATFORM wybiera platformę „xcb”, a nie ustawiono DISPLAY" << true;
    QTest::newRow("X with a display")
        << QStringList{"QT_QPA_PLATFORM=xcb", "DISPLAY=:1"} << true << "" << true;
    const QString silent = "Brak ekranu: ekran „:4711” (DISPLAY) nie odpowiada";
    QTest::newRow("X display that does not answer")
        << QStringList{"DISPLAY=:4711"} << true << silent << false;
    QTest::newRow("X chosen, its display does not answer")
        << QStringList{"QT_QPA_PLATFORM=xcb", "DISPLAY=:4711"} << true << silent << false;
    // The silent display rules out xcb, but offscreen comes next in the list and needs no display.
    QTest::newRow("X does not answer, then a fallback")
        << QStringList{"QT_QPA_PLATFORM=xcb;offscreen", "DISPLAY=:4711"} << true << "" << false;
    QTest::newRow("Wayland beside a silent X")
        << QStringList{"DISPLAY=:4711", "WAYLAND_DISPLAY=wayland-0"} << true << "" << false;
}

void TestDisplay::windowProblem()
{
    QFETCH(QStringList, environment);
    QFETCH(bool, qtPlugins);
    QFETCH(QString, problem);
    QFETCH(bool, xAnswers);
    QProcessEnvironment env;
    // The name ends at the first equals sign and the value keeps the later ones:
    // "QT_QPA_PLATFORM=offscreen:configfile=/x.json" gives the value
    // "offscreen:configfile=/x.json".
    for (const QString& entry : environment)
        env.insert(entry.section('=', 0, 0), entry.section('=', 1));
    const QStringList folders{QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms"};

    // Records each display the probe is asked about, so the test can tell that it was asked once
    // and with the value of DISPLAY.
    QStringList asked;
    const auto probe = [&](const QString& display) {
        asked << display;
        return xAnswers;
    };
    const std::optional<QString> found =
        lkWindowProblem(env, qtPlugins ? folders : QStringList(), probe);
    // An empty expectation means that no problem may be reported at all, so presence is compared
    // before the text.
    QVERIFY2(found.has_value() == !problem.isEmpty(), qPrintable(found.value_or("<none>")));
    if (found)
        QVERIFY2(found->startsWith(problem), qPrintable(*found));
    // What there is instead is named.
    if (found && qtPlugins && found->contains("dostępne:"))
        QVERIFY2(found->contains("offscreen") && found->contains("xcb"), qPrintable(*found));
    // X is asked about only when Qt would connect to it.
    if (!xAnswers && !problem.isEmpty())
        QCOMPARE(asked, QStringList{":4711"});
}

QTEST_GUILESS_MAIN(TestDisplay)
#include "tst_display.moc"
