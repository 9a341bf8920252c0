// The launcher as a shell user meets it: in a pipe, without a display, with a mistyped
// server address, started twice.
#include "sample_release.h"
#include "statustexts.h"
#include "testprocess.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

namespace {

// Nothing has to listen here: the address is refused for its http scheme before any connection.
const QString plainServer = QStringLiteral("http://127.0.0.1:9");

// Creates missing parent folders and replaces the old content. False means the file did not open
// or was not written in full.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A missing or unreadable file gives an empty string, which toInt() turns into 0. The pid checks
// below build on that.
QString readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString launcherBinary()
{
    return qEnvironmentVariable("LK_TEST_BINARY_DIR") + QStringLiteral("/src/app/boiskor-launcher");
}

// One player's own folders and environment: no display, nothing of the real user's, a
// server address nothing answers at (none of these runs needs one).
struct Profile
{
    // Deleted with the Profile. The tests declare their cleanup guards after it, so a guard runs
    // first and can still read the pid file in here.
    QTemporaryDir dir;

    QString path(const QString& name) const { return dir.filePath(name); }
    // This path and logFile() have to agree with XDG_DATA_HOME and XDG_STATE_HOME as set in
    // environment().
    QString gameDir() const { return path(QStringLiteral("data/Boiskor")); }
    QString logFile() const { return path(QStringLiteral("state/Boiskor/launcher.log")); }

    // Does more than return variables: it also creates the runtime folder and writes the settings
    // file, so it has to be called before the launcher starts. Tests add their own variables to
    // the returned copy.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Whatever the person running the tests has set here would change the outcome, so these go
        // first and a test puts back the ones it needs.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM",
                                 "BOISKOR_LAUNCHER_CA_FILE", "BOISKOR_SAMPLE_GAME_QUIT_MS"})
            env.remove(QLatin1String(name));
        QDir().mkpath(path(QStringLiteral("run")));
        // The XDG base directory specification requires the runtime folder to be accessible to its
        // owner alone.
        QFile::setPermissions(path(QStringLiteral("run")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_STATE_HOME"), path(QStringLiteral("state")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("run")));
        // An https address gets past the launcher's address check even though nothing answers;
        // serverNotHTTPS() replaces it with a plain one.
        env.insert(QStringLiteral("BOISKOR_LAUNCHER_SERVER"),
                   QStringLiteral("https://127.0.0.1:9"));
        writeFile(path(QStringLiteral("config/Boiskor/Boiskor Launcher.conf")),
                  "[General]\nauto=false\n");
        return env;
    }

    // An installed game whose program records what it was given into its folder and then
    // runs on (the tail of the script, e.g. "exec sleep 120").
    void installGame(const QByteArray& tail)
    {
        const QString run = gameDir() + QStringLiteral("/Boiskor.app/AppRun");
        // Files written under a temporary name and then moved are never seen half-written. pid.txt
        // comes last, so once it exists env.txt and fds.txt are complete. $$ stays the main
        // shell's pid even inside $( ), so readlink reports the game's own streams and not those
        // of the substitution. The relative names land in the game folder only if the launcher
        // starts the game there.
        writeFile(run, "#!/bin/sh\n"
                       "env > env.tmp && mv env.tmp env.txt\n"
                       "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                       "echo \"$fds\" > fds.txt\n"
                       "echo $$ > pid.tmp && mv pid.tmp pid.txt\n" +
                           tail + "\n");
        QFile::setPermissions(run, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The launcher's record of the installed build, next to the program.
        writeFile(gameDir() + QStringLiteral("/.launcher.json"),
                  R"({"uuid":"b-new","buildTime":"2026-10-18T08:24:00Z"})");
    }
};

using Result = LKProcessResult;

Result run(const QString& program, const QStringList& arguments, const QProcessEnvironment& env)
{
    return lkRunProcess(program, arguments, env);
}

} // namespace

// Runs the real launcher binary as a child process and judges it from outside, by exit code, the
// two output streams, the log and the files a fake game leaves. A new Profile per run keeps the
// rows apart.
class TestCliShell : public QObject
{
    Q_OBJECT
private slots:
    void playInAPipe_data();
    void playInAPipe();
    void playLogsHowTheGameEnded_data();
    void playLogsHowTheGameEnded();
    void serverNotHTTPS_data();
    void serverNotHTTPS();
    void windowWithoutDisplay_data();
    void windowWithoutDisplay();
    void secondWindowStartSaysSo();
};

void TestCliShell::playInAPipe_data()
{
    QTest::addColumn<QByteArray>("platform"); // the player's QT_QPA_PLATFORM; null: unset
    QTest::addColumn<bool>("qtGame");         // the sample game, a Qt program, runs on

    // A null value leaves QT_QPA_PLATFORM unset, and the game must then not see one either.
    QTest::newRow("player sets no platform") << QByteArray() << false;
    QTest::newRow("player's own platform") << QByteArray("xcb") << false;
    // offscreen lets a Qt program run although the profile has no display.
    QTest::newRow("a Qt game") << QByteArray("offscreen") << true;
}

void TestCliShell::playInAPipe()
{
    QFETCH(QByteArray, platform);
    QFETCH(bool, qtGame);
    Profile profile;
    // LK_SAMPLE_GAME_BINARY is a string literal joined in at compile time; the single quotes keep
    // a path with spaces in one piece.
    profile.installGame(qtGame ? "exec '" LK_SAMPLE_GAME_BINARY "'" : "exec sleep 120");
    QProcessEnvironment env = profile.environment();
    env.insert(QStringLiteral("LK_TEST_PLAYER_SETTING"), QStringLiteral("player"));
    // The sample game leaves its working folder in this file, which the last check reads.
    env.insert(QStringLiteral("BOISKOR_SAMPLE_GAME_MARKER"),
               profile.path(QStringLiteral("marker")));
    if (!platform.isNull())
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QString::fromLatin1(platform));

    // As `boiskor-launcher --play | cat`: the pipeline ends when nobody holds the pipe.
    const Result result =
        run(QStringLiteral("/bin/bash"),
            {QStringLiteral("-c"), QStringLiteral("set -o pipefail; \"$0\" --play 2>&1 | cat"),
             launcherBinary()},
            env);
    const QString pidFile = profile.gameDir() + QStringLiteral("/pid.txt");
    // The game outlives the launcher, so it is killed here even when a check below fails. The pid
    // is read at the end of the test because the file may not exist yet. Zero has to be kept out:
    // kill(0, ...) would signal the test's own process group.
    const auto stop = qScopeGuard([pidFile] {
        if (const pid_t game = pid_t(readFile(pidFile).toInt()); game > 0)
            ::kill(game, SIGKILL);
    });
    // pipefail passes the launcher's exit code on in place of cat's. As 2>&1 joins the streams,
    // out holds any error text too.
    QVERIFY2(result.exitCode == 0, qPrintable(QString::number(result.exitCode) + result.out));
    QCOMPARE(result.out.split(QLatin1Char('\n')).value(0), statusText::started);
    // The launcher may return before the script has got as far as writing its pid.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(pidFile), 20000);
    const pid_t game = pid_t(readFile(pidFile).toInt());
    QVERIFY(game > 0);
    // Signal 0 delivers nothing and only asks whether the process exists.
    QCOMPARE(::kill(game, 0), 0); // still running after the pipeline ended

    const QStringList seen =
        readFile(profile.gameDir() + QStringLiteral("/env.txt")).split(QLatin1Char('\n'));
    QVERIFY(seen.contains(QStringLiteral("LK_TEST_PLAYER_SETTING=player")));
    // Comparing the whole filtered list catches a value the launcher set for itself as well as a
    // player's value that got lost or changed.
    const QStringList platforms =
        seen.filter(QRegularExpression(QStringLiteral("^QT_QPA_PLATFORM=")));
    QCOMPARE(platforms, platform.isNull()
                            ? QStringList()
                            : QStringList{QStringLiteral("QT_QPA_PLATFORM=") + platform});
    // With its three streams on /dev/null the game holds no end of the pipe. Had it inherited one,
    // cat would have waited as long as the game ran.
    QCOMPARE(readFile(profile.gameDir() + QStringLiteral("/fds.txt"))
                 .split(QLatin1Char('\n'), Qt::SkipEmptyParts),
             QStringList({"/dev/null", "/dev/null", "/dev/null"}));
    // Both sides are made canonical because the temporary folder may be reached through a symbolic
    // link. The check repeats until the sample game has written its marker.
    if (qtGame)
        QTRY_COMPARE_WITH_TIMEOUT(
            QDir(readFile(profile.path(QStringLiteral("marker"))).trimmed()).canonicalPath(),
            QDir(profile.gameDir()).canonicalPath(), 20000);
}

void TestCliShell::playLogsHowTheGameEnded_data()
{
    QTest::addColumn<QByteArray>("tail"); // the game's script after it wrote its pid
    QTest::addColumn<QString>("logged");  // %1: the game's pid
    QTest::addColumn<bool>("runsOn");

    QTest::newRow("exits with code 3")
        << QByteArray("exit 3") << "WARNING boiskor: Game (pid %1) exited with code 3" << false;
    // The shell sends the signal to itself, so the launcher sees a process ended by a signal and
    // not an exit code.
    QTest::newRow("crashes at start")
        << QByteArray("kill -ABRT $$")
        << "WARNING boiskor: Game (pid %1) was ended by signal 6 (SIGABRT)" << false;
    QTest::newRow("runs on after the launcher")
        << QByteArray("exec sleep 120")
        << "INFO boiskor: Launcher quits while the game (pid %1) still runs" << true;
}

void TestCliShell::playLogsHowTheGameEnded()
{
    QFETCH(QByteArray, tail);
    QFETCH(QString, logged);
    QFETCH(bool, runsOn);
    Profile profile;
    profile.installGame(tail);
    const QString pidFile = profile.gameDir() + QStringLiteral("/pid.txt");
    const auto stop = qScopeGuard([pidFile] {
        if (const pid_t game = pid_t(readFile(pidFile).toInt()); game > 0)
            ::kill(game, SIGKILL);
    });

    // No pipe this time, so standard output and standard error can be told apart.
    const Result result = run(launcherBinary(), {QStringLiteral("--play")}, profile.environment());
    // A game that fails within the watch fails the command.
    const int exitCode = runsOn ? 0 : 1;
    QCOMPARE(result.exitCode, exitCode);
    // Success is told on standard output and a failed start on standard error.
    if (runsOn)
        QCOMPARE(result.out.split(QLatin1Char('\n')).value(0), statusText::started);
    else
        QVERIFY2(result.err.contains(QStringLiteral("Gra zakończyła się zaraz po uruchomieniu")),
                 qPrintable(result.err));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(pidFile), 20000);
    const pid_t game = pid_t(readFile(pidFile).toInt());
    QVERIFY(game > 0);
    // For a game that ended, this also shows that it was reaped: a zombie would still answer
    // signal 0.
    QCOMPARE(::kill(game, 0) == 0, runsOn);

    const QString log = readFile(profile.logFile());
    // The pid ties the log line to this very game.
    QVERIFY2(log.contains(logged.arg(game)), qPrintable(log));
    // The game's end comes before the launcher's own, which says why it quit.
    const QString quitting =
        QStringLiteral("INFO boiskor: Quitting: the command play ended with exit code %1 (%2)")
            .arg(exitCode)
            .arg(runsOn ? "done" : "failed");
    QVERIFY2(log.contains(quitting), qPrintable(log));
    // A game that runs on has no end to put in order, so only the failing rows compare positions.
    if (!runsOn)
        QVERIFY(log.indexOf(logged.arg(game)) < log.indexOf(quitting));
}

void TestCliShell::serverNotHTTPS_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("refused");

    // The first four rows would go on to open a window, contact the server or start a game. Help
    // and version do none of that, so a bad address must not stop them.
    QTest::newRow("window") << QStringList{} << true;
    QTest::newRow("check") << QStringList{"--check"} << true;
    QTest::newRow("install as json") << QStringList{"--install", "--json"} << true;
    QTest::newRow("play") << QStringList{"--play"} << true;
    QTest::newRow("help") << QStringList{"--help"} << false;
    QTest::newRow("version") << QStringList{"--version"} << false;
}

void TestCliShell::serverNotHTTPS()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, refused);
    Profile profile;
    // The game is installed so that --play could start it. It would leave a pid.txt, whose absence
    // is checked at the end.
    profile.installGame("exit 0");
    QProcessEnvironment env = profile.environment();
    // Without a platform the window row would fail for want of a display, not for the address.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("BOISKOR_LAUNCHER_SERVER"), plainServer);

    const Result result = run(launcherBinary(), arguments, env);
    const QString reason = QStringLiteral("Adres serwera w BOISKOR_LAUNCHER_SERVER („%1”) "
                                          "odrzucony: launcher łączy się tylko przez HTTPS")
                               .arg(plainServer);
    if (!refused) {
        // Help and version still print to standard output and do not mention the address at all.
        QCOMPARE(result.exitCode, 0);
        QVERIFY(!result.out.isEmpty());
        QVERIFY2(!result.err.contains(reason), qPrintable(result.err));
        return;
    }
    QCOMPARE(result.exitCode, 1);
    // Standard output stays empty with --json too, so a script reading it gets no stray text.
    QVERIFY2(result.out.isEmpty(), qPrintable(result.out));
    QVERIFY2(result.err.startsWith(QStringLiteral("boiskor-launcher: ") + reason),
             qPrintable(result.err));
    // The log says it in English, and why the launcher ended.
    const QString log = readFile(profile.logFile());
    QVERIFY2(log.contains(QStringLiteral("WARNING boiskor: BOISKOR_LAUNCHER_SERVER=\"%1\" refused: "
                                         "it must be an HTTPS origin")
                              .arg(plainServer)),
             qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("Quitting: the server address was refused")),
             qPrintable(log));
    QVERIFY(!QFile::exists(profile.gameDir() + QStringLiteral("/pid.txt"))); // nothing started
}

void TestCliShell::windowWithoutDisplay_data()
{
    QTest::addColumn<QStringList>("environment"); // added to the player's, NAME=value
    QTest::addColumn<QString>("message");

    QTest::newRow("no display at all")
        << QStringList{} << "Brak ekranu: nie ustawiono DISPLAY ani WAYLAND_DISPLAY";
    QTest::newRow("a platform Qt does not have")
        << QStringList{"QT_QPA_PLATFORM=nosuch"}
        << "Okno launchera nie może się otworzyć: QT_QPA_PLATFORM wybiera platformę „nosuch”";
    // xcb exists in Qt but needs an X server, so the message names both the platform and the
    // variable that is not set.
    QTest::newRow("X without a display")
        << QStringList{"QT_QPA_PLATFORM=xcb"}
        << "Brak ekranu: QT_QPA_PLATFORM wybiera platformę „xcb”, a nie ustawiono DISPLAY";
    // DISPLAY is set here, so the launcher has to try the display and not just look for the
    // variable.
    QTest::newRow("an X display that does not answer")
        << QStringList{"DISPLAY=:4711"} << "Brak ekranu: ekran „:4711” (DISPLAY) nie odpowiada";
}

void TestCliShell::windowWithoutDisplay()
{
    QFETCH(QStringList, environment);
    QFETCH(QString, message);
    Profile profile;
    QProcessEnvironment env = profile.environment();
    // Splits at the first equals sign: "DISPLAY=:4711" gives DISPLAY and ":4711", and further
    // equals signs would stay in the value.
    for (const QString& entry : environment)
        env.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));

    const Result result = run(launcherBinary(), {}, env);
    QCOMPARE(result.exitCode, 1); // not Qt's abort
    QVERIFY2(result.err.startsWith(QStringLiteral("boiskor-launcher: ") + message),
             qPrintable(result.err));
    // Qt's own message about a platform plugin suggests reinstalling the application; the player
    // must get the launcher's explanation instead.
    QVERIFY2(!result.err.contains(QStringLiteral("Reinstalling")), qPrintable(result.err));
    QVERIFY(result.out.isEmpty());

    // The commands need no display.
    const Result play = run(launcherBinary(), {QStringLiteral("--play")}, env);
    QCOMPARE(play.exitCode, 1);
    // A failure is told on standard error.
    QVERIFY(play.out.isEmpty());
    QVERIFY2(play.err.split(QLatin1Char('\n')).contains(statusText::notInstalled),
             qPrintable(play.err));
}

void TestCliShell::secondWindowStartSaysSo()
{
    Profile profile;
    QProcessEnvironment env = profile.environment();
    // Both starts share this environment and so the same runtime folder, where the second can find
    // the first.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess first;
    first.setProcessEnvironment(env);
    // --verbose brings the log to standard error, where the test waits for a line of it.
    first.start(launcherBinary(), {QStringLiteral("--verbose")});
    QVERIFY(first.waitForStarted());
    // Runs before first is destroyed, giving the launcher up to 10 seconds to end by itself.
    const auto stop = qScopeGuard([&first] {
        first.terminate();
        first.waitForFinished(10000);
    });
    QByteArray log;
    // Output arrives in pieces, so it is collected until the line is whole. A second start before
    // this point might find nobody to hand over to and open a window of its own.
    QTRY_VERIFY_WITH_TIMEOUT(
        (log += first.readAllStandardError()).contains("Later starts hand over at"), 30000);

    const Result second = run(launcherBinary(), {}, env);
    // Handing over counts as success, so the code is 0 although the notice goes to standard error.
    QCOMPARE(second.exitCode, 0);
    QVERIFY2(second.err.contains(
                 QStringLiteral("Launcher już działa; jego okno zostało wysunięte na wierzch.\n")),
             qPrintable(second.err));
    QVERIFY(second.out.isEmpty());
    // The first launcher must survive the handover.
    QCOMPARE(first.state(), QProcess::Running);
}

// The test needs no display itself; the launcher and the games are separate processes.
QTEST_GUILESS_MAIN(TestCliShell)
#include "tst_clishell.moc"
