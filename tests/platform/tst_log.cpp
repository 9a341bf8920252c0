/*
 * Checks the launcher's log file, from the format of a line to two launcher processes writing at
 * once. Most tests open an LKLogSink in an inner block, log through Qt's macros and read the file
 * back with lines() after the block has destroyed the sink. Others check the log's path against
 * XDG_STATE_HOME and the system facts against a made-up environment and os-release file. The last
 * test runs the real launcher binary twice and sorts the shared file by process id. Tests that
 * change an environment variable put a value back before they compare, because a failed check
 * leaves the method at once.
 */
#include "platform/log.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Gives the lines of a file without their newlines. A file that cannot be opened gives an empty
// list, so a missing log shows up as a wrong count. Empty parts are skipped, so the newline at the
// end of the file adds no extra entry.
QStringList lines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

} // namespace

class TestLog : public QObject
{
    Q_OBJECT
private slots:
    void writesTimestampedLinesForTheOwnerOnly();
    void rotates_data();
    void rotates();
    void stopsWithTheSink();
    void folderThatCannotBeMadeLeavesStderr();
    void pathFollowsStateHome_data();
    void pathFollowsStateHome();
    void systemFacts_data();
    void systemFacts();
    void startupFactsLine();
    void twoLaunchersShareTheLog();
};

void TestLog::writesTimestampedLinesForTheOwnerOnly()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("state/Boiskor/launcher.log");
    {
        LKLogSink sink(path, false);
        QVERIFY(sink.isOpen());
        qCInfo(lkLog) << "Download started:" << 42;
        // Debug messages stay out of the file: the three lines expected below are one from the
        // info message and two from the warning.
        qCDebug(lkLog) << "not for the file";
        // Logged without a category, so the expected line has no "boiskor:" after the level.
        qWarning("two\nlines");
    }
    const QStringList written = lines(path);
    QCOMPARE(written.size(), 3);
    // Every entry starts with a UTC time in milliseconds and the process id, which tells the lines
    // of several launchers apart.
    const QString stamp = "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z " +
                          QString::number(QCoreApplication::applicationPid()) + ' ';
    QVERIFY2(QRegularExpression(stamp + "INFO boiskor: Download started: 42$")
                 .match(written[0])
                 .hasMatch(),
             qPrintable(written[0]));
    QVERIFY2(QRegularExpression(stamp + "WARNING two$").match(written[1]).hasMatch(),
             qPrintable(written[1]));
    QCOMPARE(written[2], QString("    lines")); // a continuation, not a new entry
    // Masks out the two read bits for group and others; the result must be empty, as a log can
    // hold paths and addresses.
    QCOMPARE(QFile::permissions(path) & (QFile::ReadGroup | QFile::ReadOther),
             QFile::Permissions());

    // A second run appends.
    {
        LKLogSink sink(path, false);
        qCInfo(lkLog) << "again";
    }
    // Three lines from the first run and one from the second; a sink that truncated the file would
    // leave one.
    QCOMPARE(lines(path).size(), 4);
}

void TestLog::rotates_data()
{
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<int>("messages");
    QTest::addColumn<bool>("rotated");

    // With a five-digit process id a line takes 99 bytes: 31 for the time, the id and their
    // spaces, 67 for the text and one newline. Fifty lines are 4950 bytes, far below this limit.
    QTest::newRow("fits") << qint64(100000) << 50 << false;
    // 4950 bytes pass the limit of 4000 once: about 40 lines go to the older file and about 10
    // stay in the current one.
    QTest::newRow("once over") << qint64(4000) << 50 << true;
    // About ten lines fit into 1000 bytes, so 400 messages rotate the file dozens of times and
    // replace the older file again and again.
    QTest::newRow("many times over") << qint64(1000) << 400 << true;
}

void TestLog::rotates()
{
    QFETCH(qint64, maxBytes);
    QFETCH(int, messages);
    QFETCH(bool, rotated);
    QTemporaryDir dir;
    const QString path = dir.filePath("launcher.log");
    {
        LKLogSink sink(path, false, maxBytes);
        for (int i = 0; i < messages; ++i)
            qCInfo(lkLog).noquote()
                << "message" << QString::number(i).rightJustified(4, '0') << QString(40, 'x');
    }
    // The limit holds for the finished file, so the sink has to rotate before a line would cross
    // it, not after.
    QVERIFY(QFileInfo(path).size() <= maxBytes);
    QCOMPARE(QFile::exists(path + ".1"), rotated);
    QVERIFY(!QFile::exists(path + ".2")); // one older file, never a growing pile
    // The newest message is in the current file, and the two files continue each other.
    const QStringList current = lines(path);
    // The number is padded to four digits as in the loop above: for 50 messages the last line must
    // contain "message 0049 ".
    QVERIFY(current.last().contains(QString("message %1 ").arg(messages - 1, 4, 10, QChar('0'))));
    if (rotated) {
        QVERIFY(QFileInfo(path + ".1").size() <= maxBytes);
        const QStringList older = lines(path + ".1");
        // Split at spaces, a line gives the time, the process id, INFO, "boiskor:", "message" and
        // the number, so the number is field 5. The padded "0039" reads as 39.
        const int lastOlder = older.last().section(' ', 5, 5).toInt();
        const int firstCurrent = current.first().section(' ', 5, 5).toInt();
        // Consecutive numbers show that no message was lost or written twice at the last rotation.
        QCOMPARE(firstCurrent, lastOlder + 1);
    } else {
        // Without a rotation the one file holds every message, one line each.
        QCOMPARE(current.size(), messages);
    }
}

void TestLog::stopsWithTheSink()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("launcher.log");
    {
        LKLogSink sink(path, false);
        qCInfo(lkLog) << "kept";
    }
    // The sink is gone by now, so this message must neither reach the file nor go through a
    // handler that still refers to the sink.
    qCInfo(lkLog) << "after";
    QCOMPARE(lines(path).size(), 1);
}

void TestLog::folderThatCannotBeMadeLeavesStderr()
{
    QTemporaryDir dir;
    QFile blocker(dir.filePath("state"));
    // A plain file named "state" makes creating "state/Boiskor" fail for any user, root included,
    // which a folder without write permission would not do.
    QVERIFY(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
    blocker.close();
    LKLogSink sink(dir.filePath("state/Boiskor/launcher.log"), true);
    QVERIFY(!sink.isOpen());
    // With a sink that could not open its file, logging must still work without crashing.
    qCInfo(lkLog) << "still fine";
}

void TestLog::pathFollowsStateHome_data()
{
    QTest::addColumn<QByteArray>("stateHome"); // empty: unset
    QTest::addColumn<QString>("expected");
    const QString home = QDir::homePath();
    QTest::newRow("unset") << QByteArray() << home + "/.local/state/Boiskor/launcher.log";
    QTest::newRow("absolute") << QByteArray("/srv/state") << "/srv/state/Boiskor/launcher.log";
    // The XDG base directory rules accept absolute paths alone, so "state" falls back to the
    // default below the home folder.
    QTest::newRow("relative is ignored")
        << QByteArray("state") << home + "/.local/state/Boiskor/launcher.log";
}

void TestLog::pathFollowsStateHome()
{
    QFETCH(QByteArray, stateHome);
    QFETCH(QString, expected);
    const QByteArray saved = qgetenv("XDG_STATE_HOME");
    if (stateHome.isEmpty())
        qunsetenv("XDG_STATE_HOME");
    else
        qputenv("XDG_STATE_HOME", stateHome);
    // Both values are taken while the changed variable is in force; the comparisons wait until
    // after it is put back.
    const QString path = lkLogFilePath();
    const QString folder = lkLogFolder();
    qputenv("XDG_STATE_HOME", saved);
    QCOMPARE(path, expected);
    QCOMPARE(folder, QFileInfo(expected).path());
}

void TestLog::systemFacts_data()
{
    QTest::addColumn<QByteArray>("osRelease"); // "-": no file
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QString>("distribution");
    QTest::addColumn<QString>("desktop");
    QTest::addColumn<QString>("displayServer");

    // Holds NAME and VERSION_ID besides PRETTY_NAME, so the expected text shows that PRETTY_NAME
    // wins.
    const QByteArray debian = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian "
                              "GNU/Linux\"\nVERSION_ID=\"12\"\n";
    // Both display variables are set, as when X programs can run beside a Wayland session; the
    // Wayland one is the main answer and X11 is added in brackets.
    QTest::newRow("GNOME on Wayland")
        << debian
        << QStringList{"XDG_CURRENT_DESKTOP=GNOME", "XDG_SESSION_TYPE=wayland",
                       "WAYLAND_DISPLAY=wayland-0", "DISPLAY=:0"}
        << "Debian GNU/Linux 12 (bookworm)"
        << "GNOME"
        << "wayland (X11 available)";
    // Without PRETTY_NAME the distribution is put together from NAME and VERSION_ID: "Fedora
    // Linux" and 40 give "Fedora Linux 40". The values also cover single quotes and no quotes.
    QTest::newRow("KDE on X11") << QByteArray("NAME='Fedora Linux'\nVERSION_ID=40\n")
                                << QStringList{"XDG_CURRENT_DESKTOP=KDE", "XDG_SESSION_TYPE=x11",
                                               "DISPLAY=:1"}
                                << "Fedora Linux 40"
                                << "KDE"
                                << "x11";
    // Covers escaped quotes inside a quoted value, and a display server worked out from DISPLAY
    // alone.
    QTest::newRow("handheld game mode without a session type")
        << QByteArray("PRETTY_NAME=\"SteamOS \\\"Holo\\\"\"\n")
        << QStringList{"XDG_CURRENT_DESKTOP=gamescope", "DISPLAY=:0"} << "SteamOS \"Holo\""
        << "gamescope"
        << "x11";
    // The session type says tty although X runs, so DISPLAY decides and the differing type is kept
    // as a remark.
    QTest::newRow("startx from a text console")
        << debian << QStringList{"XDG_SESSION_TYPE=tty", "DISPLAY=:0"}
        << "Debian GNU/Linux 12 (bookworm)"
        << "none"
        << "x11 (session type tty)";
    // With no os-release file, desktop name or display, each fact still gets a word, so the log
    // line has no gaps.
    QTest::newRow("SSH, no display, no os-release")
        << QByteArray("-") << QStringList{"XDG_SESSION_TYPE=tty"} << "unknown"
        << "none"
        << "none (session type tty)";
}

void TestLog::systemFacts()
{
    QFETCH(QByteArray, osRelease);
    QFETCH(QStringList, environment);
    QTemporaryDir dir;
    const QString path = dir.filePath("os-release");
    // The file object lives in this block alone: leaving it closes the file and writes out its
    // buffer before lkSystemFacts reads the path.
    if (osRelease != "-") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(osRelease);
    }
    QProcessEnvironment env;
    for (const QString& pair : environment)
        env.insert(pair.section('=', 0, 0), pair.section('=', 1));
    const LKSystemFacts facts = lkSystemFacts(env, path);
    // QTEST compares with the column of that name in the current row, which is why the expected
    // values are not fetched above.
    QTEST(facts.distribution, "distribution");
    QTEST(facts.desktop, "desktop");
    QTEST(facts.displayServer, "displayServer");
}

void TestLog::startupFactsLine()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("launcher.log");
    const QByteArray savedDesktop = qgetenv("XDG_CURRENT_DESKTOP");
    // lkLogStartupFacts takes no environment, so the desktop is fixed through the process's own
    // variable to make the line predictable.
    qputenv("XDG_CURRENT_DESKTOP", "LXQt");
    {
        LKLogSink sink(path, false);
        lkLogStartupFacts("9.8", 1.5);
        // No value for the scale stands for a start without a screen, and the line must say so
        // instead of giving a number.
        lkLogStartupFacts("9.8", std::nullopt);
    }
    qputenv("XDG_CURRENT_DESKTOP", savedDesktop);
    const QStringList written = lines(path);
    QCOMPARE(written.size(), 2);
    const LKSystemFacts facts = lkSystemFacts(QProcessEnvironment::systemEnvironment());
    // Ends before the name of the display server, which depends on the machine; the distribution
    // does too, so it comes from lkSystemFacts.
    const QString expected = QString("INFO boiskor: Boiskor Launcher 9.8, Qt %1 (built with %2); "
                                     "system: %3; desktop: LXQt; display server: ")
                                 .arg(qVersion(), QT_VERSION_STR, facts.distribution);
    QVERIFY2(written[0].contains(expected), qPrintable(written[0]));
    QVERIFY2(written[0].endsWith("; screen scale: 1.5"), qPrintable(written[0]));
    QVERIFY2(written[1].endsWith("; screen scale: no screen"), qPrintable(written[1]));
}

void TestLog::twoLaunchersShareTheLog()
{
    // Two launchers at once, one checking against a server that is down, one told to use a
    // plain-HTTP server, which it refuses: both log into one file, each line says which
    // process wrote it, and the refusal is there with its reason.
    QTemporaryDir profile;
    // Both launchers inherit this environment with their state, configuration and data folders
    // moved into the temporary profile, which keeps them off the user's own files and makes them
    // share one log.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_STATE_HOME", profile.filePath("state"));
    env.insert("XDG_CONFIG_HOME", profile.filePath("config"));
    env.insert("XDG_DATA_HOME", profile.filePath("data"));
    QProcess checking;
    QProcess playing;
    env.insert("BOISKOR_LAUNCHER_SERVER", "https://127.0.0.1:1");
    checking.setProcessEnvironment(env);
    // setProcessEnvironment took a copy, so changing the variable now affects the second launcher
    // alone.
    env.insert("BOISKOR_LAUNCHER_SERVER", "http://127.0.0.1:1");
    playing.setProcessEnvironment(env); // nothing is installed: no server is asked
    checking.start(LK_LAUNCHER_BINARY, {"--check"});
    playing.start(LK_LAUNCHER_BINARY, {"--play"});
    QVERIFY(checking.waitForStarted() && playing.waitForStarted());
    // Read before waiting, because QProcess gives 0 as the id once the process has ended.
    const qint64 checkingId = checking.processId();
    const qint64 playingId = playing.processId();
    for (QProcess* launcher : {&checking, &playing}) {
        QVERIFY(launcher->waitForFinished(60000));
        QCOMPARE(launcher->exitCode(), 1); // both fail, as they must
    }

    const QStringList written = lines(profile.filePath("state/Boiskor/launcher.log"));
    // Captures the process id, the second field. A line torn or mixed up by two writers at once
    // would fail to match here.
    const QRegularExpression entry("^\\S+Z (\\d+) (INFO|WARNING|CRITICAL) ");
    QHash<qint64, QString> byProcess;
    for (const QString& line : written) {
        if (line.startsWith("    "))
            continue; // the continuation of a message over several lines
        const auto match = entry.match(line);
        QVERIFY2(match.hasMatch(), qPrintable(line));
        byProcess[match.captured(1).toLongLong()] += line + '\n';
    }
    // Both processes must have written, and no entry may carry another id. The extra brackets keep
    // the commas of the braces from splitting the macro's arguments.
    QCOMPARE(QSet<qint64>(byProcess.keyBegin(), byProcess.keyEnd()),
             (QSet<qint64>{checkingId, playingId}));
    const QString checked = byProcess.value(checkingId);
    const QString played = byProcess.value(playingId);
    // Each start says where it runs, for the bug report.
    for (const QString& own : {checked, played})
        QVERIFY2(own.contains(QRegularExpression("INFO boiskor: Boiskor Launcher [^,]+, Qt [^;]+; "
                                                 "system: [^;]+; desktop: [^;]+; display server: "
                                                 "[^;]+; screen scale: ")),
                 qPrintable(own));
    QVERIFY2(checked.contains("https://127.0.0.1:1"), qPrintable(checked));
    // An HTTPS origin passes the rule even when nothing answers there, so this process must not
    // log a refusal.
    QVERIFY2(!checked.contains("refused"), qPrintable(checked));
    QVERIFY2(played.contains("WARNING boiskor: BOISKOR_LAUNCHER_SERVER=\"http://127.0.0.1:1\" "
                             "refused: it must be an HTTPS origin"),
             qPrintable(played));
}

QTEST_GUILESS_MAIN(TestLog)
#include "tst_log.moc"
