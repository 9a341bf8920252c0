/*
 * Drives the launcher from start to quit inside the test process and checks what a user would see:
 * command line reading, the stored switch, the first window, the quit paths with their log lines,
 * and the preview images. Launchers are mostly made by one shared fixture that also serves the
 * build index, so a test that changes that index puts the empty one back. Launching goes through
 * applicationDidFinishLaunching with an argument list, and the end of a run is observed through
 * the terminateRequested signal. The last test starts the built program as a separate process
 * instead.
 */
#include "appfixture.h"
#include "platform/log.h"
#include "statustexts.h"
#include "ui/button.h"
#include "ui/layout.h"
#include "ui/segments.h"
#include "ui/switch.h"

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

using State = LKStateIcon::State;

// Qt Test runs the private slots in the order declared here, initTestCase first, and calls a slot
// once per row of its _data partner.
class TestStartup : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void commandLine_data();
    void commandLine();
    void autoSwitchFromSettings_data();
    void autoSwitchFromSettings();
    void windowShownRefreshedAndChecking();
    void quitMenu();
    void closingWindowCancelsDownload();
    void logsWhyItQuits_data();
    void logsWhyItQuits();
    void previewStates_data();
    void previewStates();
    void previewProcessWithoutDisplay();

private:
    // Built in initTestCase, not with the object, because the time zone has to be set before it
    // exists.
    std::unique_ptr<AppFixture> m_fixture;
    // Holds the logs, preview images and the child process's folders; QTemporaryDir removes them
    // when the test object goes.
    QTemporaryDir m_out;
};

void TestStartup::initTestCase()
{
    // Dates on screen are compared as text, so the zone is fixed: a build of 08:24Z is expected to
    // read 08:24 on a machine in any zone.
    qputenv("TZ", "UTC");
    m_fixture = std::make_unique<AppFixture>();
    QVERIFY2(m_fixture->ok(), qPrintable(m_fixture->error()));
    m_fixture->index = lkTestIndex({});
}

void TestStartup::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("preview");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("state");
    // Rows that are not a preview leave path and state empty as fillers. "--preview" without a
    // path counts as no preview, and a path without a state gives "newer".
    QTest::newRow("no arguments") << QStringList{"l"} << false << ""
                                  << "";
    QTest::newRow("preview alone") << QStringList{"l", "--preview"} << false << ""
                                   << "";
    QTest::newRow("preview and path") << QStringList{"l", "--preview", "a.png"} << true << "a.png"
                                      << "newer";
    QTest::newRow("preview, path, state")
        << QStringList{"l", "--preview", "a.png", "fresh"} << true << "a.png"
        << "fresh";
    QTest::newRow("extra arguments ignored")
        << QStringList{"l", "--preview", "a.png", "download", "x"} << true << "a.png"
        << "download";
    QTest::newRow("other first argument")
        << QStringList{"l", "--other", "a.png", "fresh"} << false << ""
        << "";
    // Options may come in any order, as QCommandLineParser reads them.
    QTest::newRow("preview not first") << QStringList{"l", "a.png", "--preview"} << true << "a.png"
                                       << "newer";
}

void TestStartup::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, preview);
    QFETCH(QString, path);
    QFETCH(QString, state);
    const LKCommandLine command = lkParseCommandLine(arguments);
    QCOMPARE(command.mode == LKCommandLine::Mode::preview, preview);
    // Path and state are compared for preview rows alone, so the parser is free to leave anything
    // in them in normal mode.
    if (preview) {
        QCOMPARE(command.previewPath, path);
        QCOMPARE(command.previewState, state);
    }
}

void TestStartup::autoSwitchFromSettings_data()
{
    QTest::addColumn<QByteArray>("stored"); // the INI text; empty: absent
    QTest::addColumn<bool>("on");
    // Both a missing key and an unreadable value such as "tak" must leave the switch on; of these
    // rows, just a stored "false" turns it off.
    QTest::newRow("absent") << QByteArray() << true;
    QTest::newRow("false") << QByteArray("false") << false;
    QTest::newRow("true") << QByteArray("true") << true;
    QTest::newRow("not a boolean") << QByteArray("tak") << true;
}

void TestStartup::autoSwitchFromSettings()
{
    QFETCH(QByteArray, stored);
    QFETCH(bool, on);
    QTemporaryDir dir;
    QFile ini(dir.filePath("s.ini"));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    // The file is written by hand so that the raw text reaches the settings reader. The row
    // "false" gives a [General] group with a baseDir line and auto=false, while the absent row has
    // no auto line at all. baseDir keeps this launcher inside the temporary folder.
    ini.write("[General]\nbaseDir=" + dir.path().toUtf8() + "\n" +
              (stored.isEmpty() ? "" : "auto=" + stored + "\n"));
    // Closing flushes the buffered text; without it LKSettings could read an empty file.
    ini.close();
    LKSettings settings(ini.fileName());
    Launcher launcher(settings);
    launcher.applicationDidFinishLaunching({"l"});
    QCOMPARE(lkControl<LKSwitch>(launcher, "autoSwitch")->isOn(), on);

    // The switch writes what it shows, and that reads back the same.
    QTest::mouseClick(lkControl<LKSwitch>(launcher, "autoSwitch"), Qt::LeftButton);
    // A second settings object reads the value while the first is still alive, so the click itself
    // must have stored it. The "tak" row starts on, is clicked off and reads back false.
    QCOMPARE(LKSettings(ini.fileName()).autoUpdate(), !on);
}

void TestStartup::windowShownRefreshedAndChecking()
{
    auto launcher = m_fixture->make();
    // The record has to be on disk before launching, which reads it; with no game installed the
    // button would say "Pobierz i graj" instead of "Graj".
    m_fixture->installGame(R"({"uuid":"76cb15d3-aaaa","buildTime":"2026-10-12T12:32:00Z"})");
    launcher->applicationDidFinishLaunching({"l"});
    QVERIFY(launcher->window()->isVisible());
    QCOMPARE(launcher->window()->size(), QSize(980, 736));
    QCOMPARE(launcher->window()->windowTitle(), QString("Boiskor Launcher"));
    // Record loaded and refreshed before the window shows; the check has started.
    QCOMPARE(lkControl<LKButton>(*launcher, "play")->title(), QString("Graj"));
    // The test does not run the event loop between launching and this line, so it sees the state
    // launching left behind, before an answer from the server can replace it.
    QCOMPARE(lkText(*launcher, "statusTitle"), statusText::checking);
}

void TestStartup::quitMenu()
{
    auto launcher = m_fixture->make();
    launcher->applicationDidFinishLaunching({"l"});
    QSignalSpy terminate(launcher.get(), &Launcher::terminateRequested);
    // One quit action, the menu's, which the window holds too so that its key always works.
    auto* quit = launcher->appMenu()->findChild<QAction*>("quitAction");
    QVERIFY(quit);
    QCOMPARE(quit->text(), QString("Zakończ Boiskor Launcher"));
    // The search covers the window's descendants, so a separate action made just for the shortcut
    // would raise the count to 2.
    QCOMPARE(launcher->window()->findChildren<QAction*>("quitAction").size(), 1);
    // The window's keys: Escape for cancelling a download, Quit, pausing, F10 for the menu.
    QStringList keys;
    for (const QAction* action : launcher->window()->actions())
        keys.append(action->objectName() + ": " + action->shortcut().toString());
    // Compares names, keys and order, so adding, removing or reordering a window action means
    // changing this list.
    QCOMPARE(keys, (QStringList{"cancelAction: Esc", "pauseAction: Ctrl+P", "quitAction: Ctrl+Q",
                                "openMenuAction: F10"}));
    // Qt fires a window's shortcut just while that window is active, so activation must be
    // complete before the key is sent.
    launcher->window()->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(launcher->window()));
    QTest::keyClick(launcher->window(), Qt::Key_Q, Qt::ControlModifier);
    QTRY_COMPARE(terminate.size(), 1);
}

void TestStartup::closingWindowCancelsDownload()
{
    // The index announces the same 100000 bytes that the archive below holds, and the archive
    // stalls, so the download is still running when the window closes.
    m_fixture->index = lkTestIndex({lkTestBuild("b", "2026-10-18T08:24:00Z", "stall.zip", 100000)});
    m_fixture->archives.insert("stall.zip",
                               {QByteArray(100000, 's'), 200, AppFixture::Archive::stall});
    auto launcher = m_fixture->make();
    launcher->applicationDidFinishLaunching({"l"});
    // The index arrives asynchronously, and until a build is known there is nothing for playTapped
    // to download.
    QTRY_VERIFY(launcher->build());
    launcher->playTapped();
    QVERIFY(launcher->busy());
    QVERIFY(launcher->window()->close());
    // Checked without waiting: close() must mark the download cancelled before it returns, while
    // the status text may follow from the event loop.
    QVERIFY(launcher->cancelled());
    QTRY_COMPARE(lkText(*launcher, "statusTitle"), statusText::downloadCancelled);
    // The fixture is shared, and later tests expect an index without builds.
    m_fixture->index = lkTestIndex({});
}

void TestStartup::logsWhyItQuits_data()
{
    // The value of "how" picks the branch in logsWhyItQuits and also names the log file. An
    // unknown value would fall through to the play branch.
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("reason");
    QTest::newRow("quit item") << "quit item"
                               << "Quitting: the quit item or its shortcut was chosen";
    QTest::newRow("window closed") << "close"
                                   << "Quitting: the window was closed";
    QTest::newRow("game started") << "play"
                                  << "Quitting: the game started";
    // Ends at the space before the image path, which varies from run to run; the test looks for
    // this text inside the log line.
    QTest::newRow("preview") << "preview"
                             << "Quitting: the preview was drawn into ";
}

void TestStartup::logsWhyItQuits()
{
    QFETCH(QString, how);
    QFETCH(QString, reason);
    const QString logPath = m_out.filePath("quit-" + how + ".log");
    Launcher::Options options;
    options.gameWatchMs = 0;
    auto launcher = m_fixture->make(false, options);
    QSignalSpy terminate(launcher.get(), &Launcher::terminateRequested);
    {
        // The sink lives just for this block, so it is gone before the log is read, while the
        // launcher outlives it.
        LKLogSink sink(logPath, false);
        if (how == "preview") {
            launcher->applicationDidFinishLaunching({"l", "--preview", m_out.filePath("q.png")});
        } else {
            // Play needs an installed game here, since without one the same tap means download and
            // play.
            if (how == "play")
                m_fixture->installGame(R"({"uuid":"x","buildTime":"2026-10-12T12:32:00Z"})");
            launcher->applicationDidFinishLaunching({"l"});
            if (how == "quit item")
                launcher->appMenu()->findChild<QAction*>("quitAction")->trigger();
            else if (how == "close")
                QVERIFY(launcher->window()->close());
            else
                launcher->playTapped();
        }
        // The close case is not awaited through the signal. Its log line must be written during
        // close() itself, as the event loop is not run again before the sink goes.
        if (how != "close")
            QTRY_COMPARE(terminate.size(), 1);
        // The window closing after a decided quit is not a second reason.
        launcher->window()->close();
    }
    QFile file(logPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Keeps the lines announcing a quit. Exactly one is required, so both a missing reason and a
    // second one fail, and first() is not reached on an empty list.
    const QStringList quitting =
        QString::fromUtf8(file.readAll()).split('\n').filter("INFO boiskor: Quitting:");
    QCOMPARE(quitting.size(), 1);
    QVERIFY2(quitting.first().contains(reason), qPrintable(quitting.first()));
}

void TestStartup::previewStates_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<State>("icon");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("note");
    QTest::addColumn<QString>("progress");
    QTest::addColumn<QString>("versionLine");
    QTest::addColumn<QString>("play");
    QTest::addColumn<bool>("playEnabled");
    QTest::addColumn<QString>("check");
    QTest::addColumn<double>("fraction");

    QTest::newRow("fresh") << "fresh" << State::ok << statusText::notInstalled
                           << "Kliknij „Pobierz i graj” — wersja z 2026-10-18 08:24."
                           << statusText::updateAvailable << "Wersja brak → 2026-10-18 08:24"
                           << "Pobierz i graj" << true << "Sprawdź aktualizacje" << 0.0;
    QTest::newRow("newer") << "newer" << State::ok << statusText::newerBuild
                           << "Wersja z 2026-10-18 08:24 czeka na pobranie."
                           << statusText::updateAvailable
                           << "Wersja 2026-10-12 12:32 → 2026-10-18 08:24"
                           << "Graj" << true << "Pobierz aktualizację" << 0.0;
    // State names are case-sensitive: "Download" is not "download" and falls back to "newer".
    QTest::newRow("capitalised state is newer")
        << "Download" << State::ok << statusText::newerBuild
        << "Wersja z 2026-10-18 08:24 czeka na pobranie." << statusText::updateAvailable
        << "Wersja 2026-10-12 12:32 → 2026-10-18 08:24"
        << "Graj" << true << "Pobierz aktualizację" << 0.0;
    // The bar's 0.68 is not worked out from the text, where 184 of 256 would be about 0.72. The
    // times also read two hours later than in the other rows under the same UTC setting.
    QTest::newRow("download") << "download" << State::working << statusText::downloading
                              << statusText::keepOpen
                              << statusText::downloadingFiles + "184 MB z 256 MB"
                              << "Wersja 2026-10-12 14:32 → 2026-10-18 10:24"
                              << "Graj" << false << "Sprawdź aktualizacje" << 0.68;
}

void TestStartup::previewStates()
{
    QFETCH(QString, state);
    QFETCH(State, icon);
    QFETCH(QString, title);
    QFETCH(QString, note);
    QFETCH(QString, progress);
    QFETCH(QString, versionLine);
    QFETCH(QString, play);
    QFETCH(bool, playEnabled);
    QFETCH(QString, check);
    QFETCH(double, fraction);

    // An image left from before is removed, so the file found later must come from this launch.
    const QString path = m_out.filePath(state + ".png");
    QFile::remove(path);
    auto launcher = m_fixture->make();
    QSignalSpy terminate(launcher.get(), &Launcher::terminateRequested);
    const qsizetype requests = m_fixture->requestCount();
    launcher->applicationDidFinishLaunching({"l", "--preview", path, state});

    // The controls are read straight after launching, so the preview state must be set before
    // applicationDidFinishLaunching returns.
    QCOMPARE(lkControl<LKStateIcon>(*launcher, "statusIcon")->state(), icon);
    QCOMPARE(lkText(*launcher, "statusTitle"), title);
    QCOMPARE(lkText(*launcher, "statusNote"), note);
    QCOMPARE(lkText(*launcher, "progressText"), progress);
    QCOMPARE(lkText(*launcher, "progressVersion"), versionLine);
    QCOMPARE(lkControl<LKButton>(*launcher, "play")->title(), play);
    QCOMPARE(lkControl<LKButton>(*launcher, "play")->isEnabled(), playEnabled);
    QCOMPARE(lkControl<LKButton>(*launcher, "check")->title(), check);
    QCOMPARE(lkControl<LKSegments>(*launcher, "segments")->fraction(), fraction);

    // The quit request comes after the drawing, so waiting for it ensures the image is on disk
    // before it is loaded below.
    QTRY_COMPARE(terminate.size(), 1);
    QCOMPARE(m_fixture->requestCount(), requests); // no network in preview mode
    QImage image(path);
    QVERIFY(!image.isNull());
    QCOMPARE(image.size(), QSize(980, 736));

    // Sampled pixels: lit segments in the bar, the status disc.
    const QRect bar(38, 684, 903, 22);
    const auto rects = LKSegments::segmentRects(bar.size());
    int lit = 0;
    for (qsizetype i = 0; i < rects.size(); ++i) {
        const QPoint p = (rects[i].center() + bar.topLeft()).toPoint();
        const QColor c = image.pixelColor(p);
        const QColor on = LK::segmentColor(int(i), LKSegments::count, true);
        // The lit colour depends on the segment's index, so each centre is compared with its own
        // colour, within 12 per channel to allow for drawing differences.
        if (qAbs(c.red() - on.red()) < 12 && qAbs(c.green() - on.green()) < 12 &&
            qAbs(c.blue() - on.blue()) < 12)
            ++lit;
    }
    // A fraction of 0.68 lights 22 segments; the other rows have 0.0 and light none. Changing the
    // segment count or the rounding changes this number.
    QCOMPARE(lit, state == "download" ? 22 : 0);
    // Samples the pixel (450, 476), which must lie on the disc's plain colour; moving the status
    // icon means moving this point.
    const QColor disc = image.pixelColor(444 + 6, 454 + 22);
    const QColor expectedDisc = LKStateIcon::discColor(icon);
    QVERIFY2(qAbs(disc.red() - expectedDisc.red()) < 10 &&
                 qAbs(disc.green() - expectedDisc.green()) < 10,
             qPrintable(disc.name()));
}

void TestStartup::previewProcessWithoutDisplay()
{
    const QString binary = qEnvironmentVariable("LK_TEST_BINARY_DIR") + "/src/app/boiskor-launcher";
    const QString path = m_out.filePath("process.png");
    // Puts a file that is not an image at the target, so loading it later succeeds just when the
    // program has overwritten it.
    QFile existing(path);
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.write("old");
    existing.close();

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without these variables the child inherits neither the test's platform plugin nor a display,
    // and has to draw the preview regardless.
    env.remove("QT_QPA_PLATFORM");
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    // Points settings and data at the temporary folder, so the child does not touch those of the
    // user running the tests.
    env.insert("XDG_CONFIG_HOME", m_out.filePath("config"));
    env.insert("XDG_DATA_HOME", m_out.filePath("data"));
    process.setProcessEnvironment(env);
    process.start(binary, {"--preview", path, "download"});
    // Returns false after 20 seconds or if the program could not start, and the exit status means
    // nothing until the process has ended.
    QVERIFY(process.waitForFinished(20000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    QImage image(path);
    // An unreadable file gives a null image of size 0 by 0, so this comparison covers a failed
    // load too.
    QCOMPARE(image.size(), QSize(980, 736)); // the old file was replaced

    // A folder that does not exist: no image, and the process still ends normally.
    process.start(binary, {"--preview", m_out.filePath("missing/x.png")});
    // The same QProcess is started again and keeps the environment set above.
    QVERIFY(process.waitForFinished(20000));
    // Exit code 0 comes even when no image could be written, so a caller has to look for the file
    // itself.
    QCOMPARE(process.exitCode(), 0);
    QVERIFY(!QFile::exists(m_out.filePath("missing/x.png")));
}

// Supplies main() with the application object that widgets need. The moc include after it is
// required because a Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
