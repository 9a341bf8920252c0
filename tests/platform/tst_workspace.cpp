/*
 * Starts small shell scripts and the sample game through lkLaunchApplication and checks what the
 * launcher learns about them and what they inherit from it. The programs leave files in a
 * temporary game folder (working directory, process id, environment, open streams), and the tests
 * poll for these, since a program runs on its own after the launch. Launch results and game exits
 * arrive as callbacks, so the event loop must turn before they are checked. lkOpenURL is tested
 * for its error messages alone. Long-running scripts are killed by scope guards whichever way a
 * test ends.
 */
#include "platform/desktop.h"
#include "platform/environment.h"
#include "platform/workspace.h"
#include "sample_release.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// Writes its working directory to a relative path, so both the place and the content of "started"
// show where the program ran.
const QByteArray markerScript = "#!/bin/sh\npwd > started\n";

// Writes a file and sets its permissions, and gives false if a step fails or the content is cut
// short. The file is closed on return, which matters for scripts: Linux refuses to run a file that
// is still open for writing.
bool writeFile(const QString& path, const QByteArray& content, QFile::Permissions permissions)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() &&
           file.setPermissions(permissions);
}

const QFile::Permissions executable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
const QFile::Permissions plain = QFile::ReadOwner | QFile::WriteOwner;

// What the completion callback saw. It lives on the stack of the test, which turns the event loop
// until the callback has filled it in.
struct Outcome
{
    bool called = false;
    bool onMainThread = false;
    // Empty after a successful start; look at it once called is true, since it is empty before the
    // callback too.
    std::optional<LKError> error;
};

} // namespace

class TestWorkspace : public QObject
{
    Q_OBJECT
private slots:
    void startsProgram_data();
    void startsProgram();
    void reportsWhatCannotStart_data();
    void reportsWhatCannotStart();
    void startsTheSampleGame();
    void reportsHowTheGameEnded_data();
    void reportsHowTheGameEnded();
    void gameOutlivesTheLauncher();
    void opensOrSaysWhy_data();
    void opensOrSaysWhy();
    // Last: it captures the player's environment, which later launches would then get.
    void gameIsDetachedFromTheLauncher();

private:
    void launch(const QString& appPath, Outcome* outcome);
};

// Launches the program and waits for the completion. The outcome is checked straight after the
// call, before the event loop has turned, and then again while it turns; the thread is recorded
// inside the callback, where it can be observed.
void TestWorkspace::launch(const QString& appPath, Outcome* outcome)
{
    lkLaunchApplication(appPath, this, [outcome](const std::optional<LKError>& error) {
        outcome->called = true;
        outcome->onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        outcome->error = error;
    });
    QVERIFY2(!outcome->called, "the completion must come later, never from inside the call");
    QTRY_VERIFY(outcome->called);
    QVERIFY(outcome->onMainThread);
}

void TestWorkspace::startsProgram_data()
{
    QTest::addColumn<bool>("appDir");
    QTest::newRow("executable file") << false;
    QTest::newRow("folder with AppRun") << true;
}

void TestWorkspace::startsProgram()
{
    QFETCH(bool, appDir);
    QTemporaryDir base;
    QVERIFY(base.isValid());
    const QString game = base.filePath(QStringLiteral("Boiskor"));
    const QString app = game + QStringLiteral("/Boiskor.app");
    // For the AppDir case Boiskor.app itself becomes a folder; otherwise just its parent is made,
    // because the program file takes that name.
    QVERIFY(QDir().mkpath(appDir ? app : game));
    QVERIFY(writeFile(appDir ? app + QStringLiteral("/AppRun") : app, markerScript, executable));

    // Started from elsewhere: the program must still run in the game folder.
    QVERIFY(QDir::setCurrent(base.path()));
    Outcome outcome;
    launch(app, &outcome);
    QVERIFY2(!outcome.error, qPrintable(outcome.error ? outcome.error->description : QString()));

    QFile marker(game + QStringLiteral("/started"));
    // The shell creates the file before pwd writes to it, so its existence alone is not enough.
    QTRY_VERIFY(marker.exists() && marker.size() > 0);
    QVERIFY(marker.open(QIODevice::ReadOnly));
    // Both sides are resolved, as the temporary folder may be reached through a symbolic link that
    // pwd reports differently.
    QCOMPARE(QDir(QString::fromLocal8Bit(marker.readAll().trimmed())).canonicalPath(),
             QDir(game).canonicalPath());
}

void TestWorkspace::reportsWhatCannotStart_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<int>("errnum");
    // The file name the message must blame: for an app folder that is the AppRun inside it, not
    // the folder.
    QTest::addColumn<QString>("named");

    QTest::newRow("missing") << "missing" << ENOENT << "Boiskor.app";
    QTest::newRow("file not executable") << "plain file" << EACCES << "Boiskor.app";
    QTest::newRow("folder without AppRun") << "empty folder" << ENOENT << "AppRun";
    QTest::newRow("AppRun not executable") << "plain AppRun" << EACCES << "AppRun";
    // A folder can have its execute bits set, so a test of permissions alone would let this
    // through; running a folder fails with EACCES.
    QTest::newRow("AppRun is a folder") << "AppRun folder" << EACCES << "AppRun";
    // The file may be executed, but its 64 bytes are neither an ELF header nor a "#!" line, so the
    // failure shows up when the system tries to run it.
    QTest::newRow("not a program") << "garbage" << ENOEXEC << "Boiskor.app";
}

void TestWorkspace::reportsWhatCannotStart()
{
    QFETCH(QString, layout);
    QFETCH(int, errnum);
    QFETCH(QString, named);

    QTemporaryDir game;
    QVERIFY(game.isValid());
    const QString app = game.filePath(QStringLiteral("Boiskor.app"));
    const QString appRun = app + QStringLiteral("/AppRun");
    // The layout "missing" matches no branch, so nothing is created for it.
    if (layout == QLatin1String("plain file"))
        QVERIFY(writeFile(app, markerScript, plain));
    else if (layout == QLatin1String("empty folder"))
        QVERIFY(QDir().mkpath(app));
    else if (layout == QLatin1String("plain AppRun"))
        QVERIFY(QDir().mkpath(app) && writeFile(appRun, markerScript, plain));
    else if (layout == QLatin1String("AppRun folder"))
        QVERIFY(QDir().mkpath(appRun));
    else if (layout == QLatin1String("garbage"))
        QVERIFY(writeFile(app, QByteArray(64, '\x07'), executable));

    Outcome outcome;
    launch(app, &outcome);
    QVERIFY(outcome.error);
    QCOMPARE(outcome.error->domain, lkPOSIXErrorDomain);
    QCOMPARE(outcome.error->code, errnum);
    QCOMPARE(outcome.error->description, lkPosixError(errnum, named).description);
    // The marker script must not have run, not even through a shell, when an error is reported.
    QVERIFY(!QFile::exists(game.filePath(QStringLiteral("started"))));
}

void TestWorkspace::startsTheSampleGame()
{
    // The game the local release server publishes, started as the launcher starts it.
    QTemporaryDir game;
    QVERIFY(game.isValid());
    const QString app = game.filePath(QStringLiteral("Boiskor.app"));
    QVERIFY(QDir().mkpath(app));
    QVERIFY(QFile::copy(QStringLiteral(LK_SAMPLE_GAME_BINARY), app + QStringLiteral("/AppRun")));
    QVERIFY(QFile::setPermissions(app + QStringLiteral("/AppRun"), executable | QFile::ReadUser));

    const QString marker = game.filePath(QStringLiteral("marker.txt"));
    // The game gets these variables by inheritance, which works as long as no player environment
    // has been captured. They are removed after the completion, when the game already has its own
    // copy, so that later programs do not get them.
    qputenv("BOISKOR_SAMPLE_GAME_MARKER", marker.toLocal8Bit());
    qputenv("BOISKOR_SAMPLE_GAME_QUIT_MS", "300");
    Outcome outcome;
    launch(app, &outcome);
    qunsetenv("BOISKOR_SAMPLE_GAME_MARKER");
    qunsetenv("BOISKOR_SAMPLE_GAME_QUIT_MS");
    QVERIFY(!outcome.error);

    QFile file(marker);
    QTRY_VERIFY_WITH_TIMEOUT(file.exists() && file.size() > 0, 20000);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QDir(QString::fromUtf8(file.readAll().trimmed())).canonicalPath(),
             QDir(game.path()).canonicalPath());
}

void TestWorkspace::reportsHowTheGameEnded_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<int>("how");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("logged");

    const int exited = int(LKGameExit::How::exited);
    const int signalled = int(LKGameExit::How::signalled);
    QTest::newRow("exit code 3") << QByteArray("exit 3") << exited << 3 << "exited with code 3";
    QTest::newRow("clean exit") << QByteArray("exit 0") << exited << 0 << "exited with code 0";
    // The shell sends the signal to itself, so the launcher sees a process ended by a signal and
    // not an exit code such as 139.
    QTest::newRow("crash") << QByteArray("kill -SEGV $$") << signalled << int(SIGSEGV)
                           << "was ended by signal 11 (SIGSEGV)";
    // Started while the launcher ignores SIGTERM: the game must not inherit that.
    QTest::newRow("terminated") << QByteArray("kill -TERM $$; sleep 5") << signalled << int(SIGTERM)
                                << "was ended by signal 15 (SIGTERM)";
}

void TestWorkspace::reportsHowTheGameEnded()
{
    QFETCH(QByteArray, script);
    QFETCH(int, how);
    QFETCH(int, code);
    QFETCH(QString, logged);
    QTemporaryDir game;
    QVERIFY(game.isValid());
    const QString app = game.filePath(QStringLiteral("Boiskor.app"));
    // The script notes its process id before the row's own command ends it, so the id can be
    // compared with the one reported.
    QVERIFY(writeFile(app, "#!/bin/sh\necho $$ > pid.txt\n" + script + "\n", executable));

    std::optional<LKGameExit> ended;
    int reports = 0;
    Outcome outcome;
    // An ignored signal stays ignored across fork and exec, unlike one with a handler, so the
    // launch has to reset it for the game.
    const auto previous = std::signal(SIGTERM, SIG_IGN);
    // Restores the old handling even when a failed check returns early; otherwise the test program
    // would go on ignoring SIGTERM.
    const auto restore = qScopeGuard([previous] { std::signal(SIGTERM, previous); });
    // Called directly and not through launch(), which passes no callback for the end of the game.
    lkLaunchApplication(
        app, this,
        [&outcome](const std::optional<LKError>& error) {
            outcome.called = true;
            outcome.error = error;
        },
        [&](const LKGameExit& exit) {
            ended = exit;
            ++reports;
        });
    QTRY_VERIFY(outcome.called);
    QVERIFY(!outcome.error);
    QTRY_VERIFY_WITH_TIMEOUT(ended.has_value(), 20000);
    QFile pidFile(game.filePath(QStringLiteral("pid.txt")));
    QVERIFY(pidFile.open(QIODevice::ReadOnly));
    const qint64 pid = pidFile.readAll().trimmed().toLongLong();
    QCOMPARE(ended->pid, pid);
    QCOMPARE(int(ended->how), how);
    QCOMPARE(ended->code, code);
    QCOMPARE(lkGameExitText(*ended), QStringLiteral("Game (pid %1) ").arg(pid) + logged);
    // Reaped: no zombie is left behind, and the end is reported once.
    QCOMPARE(::kill(pid_t(pid), 0), -1);
    // Gives a second, mistaken report time to arrive before the count is checked.
    QTest::qWait(300);
    QCOMPARE(reports, 1);
}

void TestWorkspace::gameOutlivesTheLauncher()
{
    QTemporaryDir game;
    QVERIFY(game.isValid());
    const QString app = game.filePath(QStringLiteral("Boiskor.app"));
    // The id is written to another name and renamed, so pid.txt is complete as soon as it exists.
    // exec then replaces the shell under the same id, so killing that id ends the sleep itself.
    QVERIFY(writeFile(app, "#!/bin/sh\necho $$ > pid.tmp && mv pid.tmp pid.txt\nexec sleep 120\n",
                      executable));

    // The context stands for the launcher's session: it goes while the game runs on.
    auto* launcher = new QObject(this);
    std::optional<LKGameExit> ended;
    bool started = false;
    lkLaunchApplication(
        app, launcher, [&started](const std::optional<LKError>& error) { started = !error; },
        [&ended](const LKGameExit& exit) { ended = exit; });
    QTRY_VERIFY(started);
    QFile pidFile(game.filePath(QStringLiteral("pid.txt")));
    QTRY_VERIFY_WITH_TIMEOUT(pidFile.exists(), 20000);
    QVERIFY(pidFile.open(QIODevice::ReadOnly));
    const pid_t pid = pid_t(pidFile.readAll().trimmed().toInt());
    // Text that is no number reads as 0, and kill with 0 would hit the test's own process group,
    // so this check comes before the guard is set up.
    QVERIFY(pid > 0);
    const auto stop = qScopeGuard([pid] { ::kill(pid, SIGKILL); });
    QVERIFY(!ended);

    // The callback must run during the delete: no event loop turns between here and the next
    // check, and later there is no context left to deliver it.
    delete launcher;
    QVERIFY(ended.has_value());
    QCOMPARE(ended->how, LKGameExit::How::stillRunning);
    QCOMPARE(ended->pid, qint64(pid));
    QCOMPARE(lkGameExitText(*ended),
             QStringLiteral("Launcher quits while the game (pid %1) still runs; its exit "
                            "status stays unknown")
                 .arg(pid));
    // Leaves time for a delayed kill to take effect; signal 0 then just asks whether the process
    // exists.
    QTest::qWait(300);
    QCOMPARE(::kill(pid, 0), 0); // not killed with the launcher
}

void TestWorkspace::opensOrSaysWhy_data()
{
    QTest::addColumn<QString>("target"); // "folder", "missing folder" or "web"
    QTest::addColumn<bool>("xdgOpen");   // an xdg-open on the PATH
    QTest::addColumn<QString>("reason");

    // The off-screen platform opens nothing, so every row fails; what matters is the reason.
    const QString noXdgOpen = "Brak programu xdg-open — zainstaluj pakiet xdg-utils.";
    QTest::newRow("folder, no xdg-open") << "folder" << false << noXdgOpen;
    QTest::newRow("web page, no xdg-open") << "web" << false << noXdgOpen;
    // The placeholder is filled in by the test method, since the temporary folder has no name yet
    // when the rows are made.
    QTest::newRow("missing folder") << "missing folder" << true << "Folder „%1” nie istnieje.";
    // xdg-open is found and the folder exists, so the one reason left is that no program handles
    // it; the web row below does the same for browsers.
    QTest::newRow("folder, no handler")
        << "folder" << true << "System nie ma programu do otwierania folderów.";
    QTest::newRow("web page, no handler")
        << "web" << true << "System nie ma domyślnej przeglądarki.";
}

void TestWorkspace::opensOrSaysWhy()
{
    QFETCH(QString, target);
    QFETCH(bool, xdgOpen);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString bin = dir.filePath("bin");
    // The bin folder exists in every row and stays empty when xdg-open is to be missing.
    QVERIFY(QDir().mkpath(bin) && QDir().mkpath(dir.filePath("Boiskor")));
    if (xdgOpen)
        QVERIFY(writeFile(bin + "/xdg-open", "#!/bin/sh\nexit 0\n", executable));
    const QString folder = dir.filePath(target == "missing folder" ? "Gone" : "Boiskor");
    const QUrl url = target == "web" ? QUrl("https://127.0.0.1:9/") : QUrl::fromLocalFile(folder);

    const QByteArray path = qgetenv("PATH");
    // Replaces the whole search path, so an xdg-open installed on the machine is not found. The
    // old path comes back right after the call, before a check can return.
    qputenv("PATH", bin.toLocal8Bit());
    const std::optional<LKError> error = lkOpenURL(url);
    qputenv("PATH", path);

    QVERIFY(error.has_value());
    QCOMPARE(error->description, reason.contains("%1") ? reason.arg(folder) : reason);
}

// The script notes its environment, session id and streams, and then keeps running, so that the
// test can check what it still holds. Field 6 of /proc/<pid>/stat is the session id.
void TestWorkspace::gameIsDetachedFromTheLauncher()
{
    QTemporaryDir game;
    QVERIFY(game.isValid());
    const QString app = game.filePath(QStringLiteral("Boiskor.app"));
    QVERIFY(QDir().mkpath(app));
    // Records what it was given, then keeps running as a game does.
    QVERIFY(writeFile(app + QStringLiteral("/AppRun"),
                      "#!/bin/sh\n"
                      "env > env.txt\n"
                      "cut -d' ' -f6 /proc/$$/stat > sid.txt\n"
                      "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                      "echo \"$fds\" > fds.txt\n"
                      "echo $$ > pid.tmp && mv pid.tmp pid.txt\n"
                      "exec sleep 120\n",
                      executable));

    // The player's environment as main captures it; afterwards the launcher sets its own.
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    // Three variables cover the cases: one set before the capture must reach the game, one changed
    // afterwards must arrive with its old value, and one set afterwards must not arrive at all.
    qputenv("LK_TEST_PLAYER_SETTING", "player");
    qputenv("LK_TEST_CHANGED_LATER", "player");
    lkCapturePlayerEnvironment();
    qputenv("LK_TEST_LAUNCHER_OWN", "launcher");
    qputenv("LK_TEST_CHANGED_LATER", "launcher");
    // The test's own application has already loaded its platform plugin, so this value matters
    // just to programs started from now on.
    qputenv("QT_QPA_PLATFORM", "launcher-own");

    // The launcher's standard output and error are a pipe this test holds the reading end of.
    int fds[2];
    // O_CLOEXEC closes these two descriptors in any program started. The copies that dup2 makes as
    // standard output and error lack the flag, so they are the ones the game could inherit.
    QVERIFY(::pipe2(fds, O_CLOEXEC) == 0);
    const int savedOut = ::dup(STDOUT_FILENO);
    const int savedErr = ::dup(STDERR_FILENO);
    // Sends buffered test output to its real destination first; flushed later, it would land in
    // the pipe and be read as if the game had written it.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    Outcome outcome;
    // The streams are redirected for this call alone, with no check before they are restored: a
    // failure message would go into the pipe and an early return would leave the redirection in
    // place.
    lkLaunchApplication(app, this, [&outcome](const std::optional<LKError>& error) {
        outcome.called = true;
        outcome.error = error;
    });
    ::dup2(savedOut, STDOUT_FILENO);
    ::dup2(savedErr, STDERR_FILENO);
    ::close(savedOut);
    ::close(savedErr);
    ::close(fds[1]);

    qunsetenv("LK_TEST_PLAYER_SETTING");
    qunsetenv("LK_TEST_LAUNCHER_OWN");
    qunsetenv("LK_TEST_CHANGED_LATER");
    // qgetenv gives a null array for an unset variable and an empty one for a variable set to
    // nothing, so the old state comes back exactly.
    if (platform.isNull())
        qunsetenv("QT_QPA_PLATFORM");
    else
        qputenv("QT_QPA_PLATFORM", platform);

    QTRY_VERIFY(outcome.called);
    QVERIFY2(!outcome.error, qPrintable(outcome.error ? outcome.error->description : QString()));
    QFile pidFile(game.filePath(QStringLiteral("pid.txt")));
    // pid.txt is the last file the script writes, so the environment, session and stream files are
    // complete once it exists.
    QTRY_VERIFY_WITH_TIMEOUT(pidFile.exists(), 20000);
    QVERIFY(pidFile.open(QIODevice::ReadOnly));
    const pid_t pid = pid_t(pidFile.readAll().trimmed().toInt());
    QVERIFY(pid > 0);
    const auto stop = qScopeGuard([pid] { ::kill(pid, SIGKILL); });

    // End of file at once, while the game still runs: it holds none of the launcher's streams.
    pollfd reader{fds[0], POLLIN, 0};
    // The test has closed its own writing ends, so poll returns 1 with a hang-up as soon as nobody
    // else holds one. If the game held one, poll would run into its 10 seconds and return 0.
    const int ready = ::poll(&reader, 1, 10000);
    char byte = 0;
    // Reads just after poll has reported something, since a read from a pipe that is open and
    // empty would block.
    const ssize_t got = ready == 1 ? ::read(fds[0], &byte, 1) : -1;
    ::close(fds[0]);
    QVERIFY2(ready == 1, "the game holds the launcher's standard output or error");
    // 0 bytes means end of file; 1 would mean that something was written into the launcher's
    // streams.
    QCOMPARE(got, ssize_t(0));
    QCOMPARE(::kill(pid, 0), 0);

    // A file that cannot be opened gives an empty text, on which the checks for expected variables
    // fail first, so the checks for absent ones cannot pass by accident.
    const auto read = [&game](const char* name) {
        QFile file(game.filePath(QLatin1String(name)));
        return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
    };
    const QStringList environment = read("env.txt").split(QLatin1Char('\n'));
    QVERIFY(environment.contains(QStringLiteral("LK_TEST_PLAYER_SETTING=player")));
    QVERIFY(environment.contains(QStringLiteral("LK_TEST_CHANGED_LATER=player")));
    QVERIFY(!read("env.txt").contains(QStringLiteral("LK_TEST_LAUNCHER_OWN")));
    QVERIFY(!read("env.txt").contains(QStringLiteral("launcher-own")));
    // If the variable was unset at the capture, the game must not have it even as an empty entry;
    // otherwise it must have the old value.
    QCOMPARE(environment.contains(QStringLiteral("QT_QPA_PLATFORM=") + platform),
             !platform.isNull());

    // One line for each of standard input, output and error, taken from the links in /proc.
    QCOMPARE(read("fds.txt").split(QLatin1Char('\n'), Qt::SkipEmptyParts),
             QStringList({"/dev/null", "/dev/null", "/dev/null"}));
    const int session = read("sid.txt").trimmed().toInt();
    QVERIFY(session > 0);
    // A session of its own keeps the game from getting the hang-up when the launcher's terminal
    // closes.
    QVERIFY(session != ::getsid(0));
}

// Creates a GUI application where the other tests make do with a core one, because the lkOpenURL
// rows depend on the platform plugin.
QTEST_MAIN(TestWorkspace)
#include "tst_workspace.moc"
