/*
 * Checks the launcher mostly from outside: its binary runs as a child process in a throwaway
 * profile, and the tests compare exit code, standard output, standard error, the files left behind
 * and the requests the server saw. The parser and the icon are called directly. The server lives
 * in this process and is shared, so waits on a child that needs it must keep the event loop
 * turning. What it serves comes from a release folder, from the archive object a test puts in
 * place, or from a fault flag; init() resets these before each data row, and a test changes them
 * before it starts the launcher.
 */
#include "app/appicon.h"
#include "app/commandline.h"
#include "appfixture.h"
#include "archiveserver.h"
#include "install/place/lock.h"
#include "install/place/record.h"
#include "statustexts.h"
#include "testprocess.h"
#include "testserver.h"
#include "testzip.h"
#include "tmpfs.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <csignal>
#include <sys/stat.h>

using Mode = LKCommandLine::Mode;

namespace {

// The build that init() publishes. The three records below are placed around it: same uuid and
// time, six days older, and two weeks newer.
const QString publishedUuid = QStringLiteral("b-new");
const QString publishedTime = QStringLiteral("2026-10-18T08:24:00Z");
// A different uuid and an earlier build time than the published one, so check_data expects "newer"
// for it, while recordNewer gives "localIsNewer".
const QByteArray recordOlder = R"({"uuid":"b-old","buildTime":"2026-10-12T12:32:00Z"})";
const QByteArray recordSame = R"({"uuid":"b-new","buildTime":"2026-10-18T08:24:00Z"})";
const QByteArray recordNewer = R"({"uuid":"b-later","buildTime":"2026-11-01T10:00:00Z"})";

using Result = LKProcessResult;

// Creates the parent folders first, so callers may name a path in a folder that does not exist
// yet. An existing file is replaced whole, and true means that every byte was accepted.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A missing file and an empty one both give an empty string. play() polls on this while the marker
// has yet to be written.
QString readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// One player's own folders, as the XDG variables give them; nothing of the real user's.
struct Profile
{
    // Removed with everything in it when the Profile is destroyed, so a Profile has to outlive the
    // processes that use its folders.
    QTemporaryDir dir;

    QString path(const QString& name) const { return dir.filePath(name); }
    QString gameDir() const { return path("data/Boiskor"); }
    QString logFile() const { return path("state/Boiskor/launcher.log"); }
    // Archives in the launcher's folder, complete ones ("*.zip") or partial ones kept for
    // resuming ("*.zip.part*").
    QStringList archives(const QString& pattern) const
    {
        // A folder that does not exist lists as empty, so a test for "nothing left" also holds
        // when the launcher never made it. Only files are listed: the "*.zip.stream" folder does
        // not show up here and is looked for separately.
        return QDir(path("data/.Boiskor-launcher"))
            .entryList({pattern}, QDir::Files | QDir::Hidden);
    }

    // Replaces the whole settings file, so other keys are lost. A test that needs baseDir as well
    // writes the file itself, as failureReasons() does.
    void setAuto(bool on)
    {
        writeFile(path("config/Boiskor/Boiskor Launcher.conf"),
                  QByteArray("[General]\nauto=") + (on ? "true" : "false") + "\n");
    }

    // A game whose program writes "started" into BOISKOR_TEST_MARKER (or runs the script
    // given), with a record.
    void installGame(const QByteArray& record, bool executable = true,
                     const QByteArray& script = "echo started > \"$BOISKOR_TEST_MARKER\"\n")
    {
        // The script gets its "#!/bin/sh" line here, so callers pass only the body. The program's
        // path inside the game folder is the one the tests later check for being executable.
        const QString run = gameDir() + "/Boiskor.app/AppRun";
        writeFile(run, "#!/bin/sh\n" + script);
        // A file freshly written has no execute bit, so leaving this out is enough to build the
        // game that cannot be started.
        if (executable)
            QFile::setPermissions(run, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        writeFile(gameDir() + "/.launcher.json", record);
    }

    QString installedUuid() const
    {
        const auto record = lkLoadInstalled(lkLocation(path("data")));
        return record ? record->uuid : QStringLiteral("<none>");
    }

    // Builds the child's whole environment: folders inside this profile, the test server with its
    // certificate authority, and the marker file for the game's script. Tests add to the returned
    // copy or take from it, for instance to choose a platform plugin.
    QProcessEnvironment environment(const LKTestServer& server) const
    {
        // Starting from the real environment keeps things such as PATH, which the game's shell
        // script needs. The display variables are then dropped, so that no child can reach the
        // desktop session the tests run in.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(name);
        // XDG asks for a runtime folder that only its owner can enter, and Qt complains about
        // looser permissions, so the mode is set explicitly instead of being left to the umask.
        QDir().mkpath(path("run"));
        QFile::setPermissions(path("run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // TMPDIR has to name an existing folder; programs that create temporary files do not
        // create it for themselves.
        QDir().mkpath(path("tmp"));
        env.insert("XDG_CONFIG_HOME", path("config"));
        env.insert("XDG_DATA_HOME", path("data"));
        env.insert("XDG_STATE_HOME", path("state"));
        env.insert("XDG_RUNTIME_DIR", path("run"));
        env.insert("TMPDIR", path("tmp"));
        env.insert("BOISKOR_LAUNCHER_SERVER", server.baseUrl());
        // The test server's certificate is signed by an authority of its own. Without this
        // variable the TLS handshake fails, which the "untrusted" row of failureReasons() uses.
        env.insert("BOISKOR_LAUNCHER_CA_FILE", server.certificates().caFile);
        env.insert("BOISKOR_TEST_MARKER", path("marker"));
        return env;
    }
};

// Everything a running process has written to stderr so far, kept across reads.
struct ErrLog
{
    // Only a reference: the process has to outlive the log, and no other code may read its
    // standard error meanwhile, or those bytes are missing from seen.
    QProcess& process;
    QByteArray seen;
    bool contains(const QByteArray& text)
    {
        // Reading empties the process's buffer, so each piece is appended before searching. A text
        // split between two reads is still found, and a later search can find what an earlier one
        // passed over.
        seen += process.readAllStandardError();
        return seen.contains(text);
    }
};

// The build folder comes from the environment. With the variable unset the path becomes
// "/src/app/boiskor-launcher", so the test has to be run with it set.
QString launcherBinary()
{
    return qEnvironmentVariable("LK_TEST_BINARY_DIR") + "/src/app/boiskor-launcher";
}

} // namespace

// Qt Test runs the slots in the order declared, calls the matching _data slot for the table, and
// runs init() before each row. Members therefore persist between rows unless init() resets them.
class TestCommandLine : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void parses_data();
    void parses();
    void answersWithoutApplication_data();
    void answersWithoutApplication();
    void check_data();
    void check();
    void install_data();
    void install();
    void failureReasons_data();
    void failureReasons();
    void interruptKeepsEntries_data();
    void interruptKeepsEntries();
    void limitRate_data();
    void limitRate();
    void limitRateHolds();
    void stopAndContinue();
    void interruptInsideDeflatedEntry_data();
    void interruptInsideDeflatedEntry();
    void failureLogNamesTheEntry_data();
    void failureLogNamesTheEntry();
    void noWindowSystem_data();
    void noWindowSystem();
    void play_data();
    void play();
    void ownNamesNeverBlock_data();
    void ownNamesNeverBlock();
    void playWatchesTheGame_data();
    void playWatchesTheGame();
    void playLeavesARunningGameAlone();
    void secondStartRaisesFirstWindow();
    void separateProfilesRunSeparately();
    void killedLauncherLeavesNoClaim();
    void applicationIcon();

private:
    // Runs the launcher while this process keeps serving; no display is involved.
    Result run(const QStringList& arguments, const QProcessEnvironment& env);
    // Serves a build of dataSize bytes of noise through m_served and publishes it.
    void serveLarge(qsizetype dataSize);
    // Paths under /assets/ in order of arrival, since the server started. The list is not cleared
    // between tests, so callers take its size before a run and compare it afterwards.
    QStringList archiveRequests();

    LKTestServer m_server{false};
    // The folder behind the server: downloads.json is the index and builds/ holds the archives.
    // Writing a file here changes what the next request gets.
    QTemporaryDir m_release;
    // Makes the handler hang up halfway through an archive. It is ignored while m_served is set,
    // because the handler looks at that first.
    bool m_cutArchive = false;
    bool m_stallArchive = false;
    // When set, archives are served from it (ranges, validators, faults).
    std::shared_ptr<LKServedArchive> m_served;
    // The bytes of builds/game.zip kept in memory, for tests that serve the same archive through
    // m_served. Its size therefore matches the index that init() writes.
    QByteArray m_zip;
};

void TestCommandLine::initTestCase()
{
    // A failed check in this slot ends the whole run, so no later test has to deal with a server
    // that did not start.
    QVERIFY2(m_server.ok(), qPrintable(m_server.error()));
    const QByteArray zip = lkTestGameZip();
    QVERIFY(!zip.isEmpty());
    QVERIFY(writeFile(m_release.filePath("builds/game.zip"), zip));
    m_zip = zip;
    const auto handler = LKHttpsServer::folderHandler(m_release.path());
    // Installed once for all tests. It captures this and looks at the members at each request, so
    // a test changes the server's behaviour by setting a member. The folder handler and the
    // archive are captured by value because they must outlive this function.
    m_server.setHandler([this, handler, zip](const LKHttpRequest& request, QSslSocket* socket) {
        // A set m_served answers for any archive name under builds/. The handler is made anew for
        // each request, so what must last between requests, such as the recorded ranges, lives in
        // the shared archive object.
        if (m_served && request.path.startsWith("/assets/builds/")) {
            lkServeArchive(m_served)(request, socket);
            return;
        }
        if (m_cutArchive && request.path.startsWith("/assets/builds/")) {
            // Announces the whole archive and hangs up halfway.
            LKHttpsServer::writeHead(socket, 200, zip.size());
            // The head promised zip.size() bytes and only half follow: for an archive of 1000
            // bytes the client is told 1000 and gets 500. It can thus tell a broken connection
            // from a complete reply.
            socket->write(zip.left(zip.size() / 2));
            socket->flush();
            socket->disconnectFromHost();
            return;
        }
        if (m_stallArchive && request.path.startsWith("/assets/builds/")) {
            // Announces the whole archive, sends a little and then waits.
            LKHttpsServer::writeHead(socket, 200, zip.size());
            socket->write(zip.left(16));
            return;
        }
        // The index and any archive without a special case come straight from the release folder;
        // a file that is not there leads to the 404 of the "archive missing" row.
        handler(request, socket);
    });
}

// Runs before each data row, not just before each test, so a row may overwrite the index or set a
// flag without putting it back.
void TestCommandLine::init()
{
    m_cutArchive = false;
    m_stallArchive = false;
    m_served.reset();
    // The "archive missing" row needs this name to be absent. Removing a file that does not exist
    // merely returns false, which is ignored.
    QFile::remove(m_release.filePath("builds/missing.zip"));
    // The size is read from the file on disk, so the index and the archive it announces agree.
    // Tests that serve another archive have to write an index of their own.
    QVERIFY(writeFile(
        m_release.filePath("downloads.json"),
        lkTestIndex({lkTestBuild(publishedUuid, publishedTime, "game.zip",
                                 QFileInfo(m_release.filePath("builds/game.zip")).size())})));
}

Result TestCommandLine::run(const QStringList& arguments, const QProcessEnvironment& env)
{
    // The last argument bounds the wait, so a launcher that hangs fails the test instead of
    // blocking it. ownNamesNeverBlock() passes a shorter bound and reads exit code -1 as a hang.
    return lkRunProcess(launcherBinary(), arguments, env, 60000);
}

QStringList TestCommandLine::archiveRequests()
{
    QStringList paths;
    for (const LKHttpRequest& request : m_server.server().requests())
        if (request.path.startsWith("/assets/"))
            paths.append(QString::fromUtf8(request.path));
    return paths;
}

void TestCommandLine::parses_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<Mode>("mode");
    QTest::addColumn<bool>("json");
    QTest::addColumn<bool>("verbose");
    QTest::addColumn<QString>("preview"); // path and state

    QTest::newRow("nothing") << QStringList{} << Mode::window << false << false << "";
    QTest::newRow("verbose window")
        << QStringList{"--verbose"} << Mode::window << false << true << "";
    QTest::newRow("short help") << QStringList{"-h"} << Mode::help << false << false << "";
    // "--check --play" alone would be a usage error for naming two commands, as a row below shows
    // with another pair. Any --help settles the mode before that counts.
    QTest::newRow("help wins over a mistake")
        << QStringList{"--help", "--check", "--play"} << Mode::help << false << false << "";
    QTest::newRow("check as json")
        << QStringList{"--check", "--json"} << Mode::check << true << false << "";
    QTest::newRow("install verbose")
        << QStringList{"--verbose", "--install"} << Mode::install << false << true << "";
    QTest::newRow("play") << QStringList{"--play"} << Mode::play << false << false << "";
    QTest::newRow("version as json")
        << QStringList{"--version", "--json"} << Mode::version << true << false << "";
    // Without a second word the state is "newer", so the expected text joins the path given and a
    // default that was not given.
    QTest::newRow("preview, default state")
        << QStringList{"--preview", "a.png"} << Mode::preview << false << false << "a.png newer";
    // Only --preview tolerates words after it: "fresh" is taken as the state and "x" is dropped.
    // After --check a stray word is an error, as a later row shows.
    QTest::newRow("preview, extra arguments ignored")
        << QStringList{"--preview", "a.png", "fresh", "x"} << Mode::preview << false << false
        << "a.png fresh";
    QTest::newRow("unknown option")
        << QStringList{"--foo"} << Mode::usageError << false << false << "";
    // "-platform xcb" is an option Qt's own GUI applications accept. The launcher's parser treats
    // it like any other unknown option.
    QTest::newRow("single-dash word")
        << QStringList{"-platform", "xcb"} << Mode::usageError << false << false << "";
    QTest::newRow("two commands") << QStringList{"--check", "--install"} << Mode::usageError
                                  << false << false << "";
    QTest::newRow("json without a command")
        << QStringList{"--json"} << Mode::usageError << false << false << "";
    QTest::newRow("preview without a file")
        << QStringList{"--preview"} << Mode::usageError << false << false << "";
    QTest::newRow("stray argument")
        << QStringList{"--check", "now"} << Mode::usageError << false << false << "";
    // A switch takes no value, so the form with "=" must be refused rather than read as plain
    // --check.
    QTest::newRow("value given to a switch")
        << QStringList{"--check=yes"} << Mode::usageError << false << false << "";
}

void TestCommandLine::parses()
{
    QFETCH(QStringList, arguments);
    QFETCH(Mode, mode);
    QFETCH(bool, json);
    QFETCH(bool, verbose);
    QFETCH(QString, preview);
    // The parser expects the program's name as the first element, as in argv, so it is put in
    // front here.
    const LKCommandLine line = lkParseCommandLine(QStringList{"boiskor-launcher"} + arguments);
    QCOMPARE(line.mode, mode);
    // The error text is empty exactly when the mode is not usageError, so callers may rely on
    // either one.
    QCOMPARE(line.error.isEmpty(), mode != Mode::usageError);
    // For a usage error the remaining columns hold only placeholders. What the other fields
    // contain then is left open.
    if (mode == Mode::usageError)
        return;
    QCOMPARE(line.json, json);
    QCOMPARE(line.verbose, verbose);
    // Path and state are joined with a space into one column: "a.png" and "newer" give "a.png
    // newer". Where nothing is expected the space is left out as well, so both fields have to be
    // empty.
    QCOMPARE(line.previewPath + (preview.isEmpty() ? "" : " ") + line.previewState, preview);
}

void TestCommandLine::answersWithoutApplication_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out"); // a pattern; empty: nothing at all
    QTest::addColumn<QString>("err");

    // Dots match line ends in these patterns, so ".*" can run across the whole help text and the
    // options need only appear in this order. "[^\n]*" keeps the log's path on a single line.
    QTest::newRow("help") << QStringList{"--help"} << 0
                          << "^Użycie: boiskor-launcher .*--check .*--install .*--play .*--verify "
                             ".*--repair.*--json.*--verbose.*--preview.*--version.*--help"
                             // the log where this player's XDG_STATE_HOME puts it
                             ".*\n  /[^\n]*/state/Boiskor/launcher\\.log  dziennik\n"
                          << "";
    // Any Qt 6 release fits the pattern. The final "\n$" asks for the line end as the last
    // character, so trailing output would fail the row.
    QTest::newRow("version") << QStringList{"--version"} << 0
                             << "^boiskor-launcher " LK_VERSION " \\(Qt 6\\.[0-9.]+\\)\n$"
                             << "";
    // The pattern spells out the whole object, so the order of the keys (command, version,
    // platform) and the absence of spaces are part of what is checked.
    QTest::newRow("version as json") << QStringList{"--version", "--json"} << 0
                                     << "^\\{\"command\":\"version\",\"version\":\"" LK_VERSION
                                        "\",\"platform\":\"" LK_PLATFORM_KEY "\"\\}\n$"
                                     << "";
    // A usage error exits with 2, keeps standard output empty and prints the reason followed by
    // the usage text on standard error.
    QTest::newRow("unknown option")
        << QStringList{"--foo"} << 2 << ""
        << "^boiskor-launcher: nieznana opcja „--foo”\\.\nUżycie: boiskor-launcher .*--verify "
           ".*--repair.*--preview.*--version";
    QTest::newRow("json in window mode") << QStringList{"--json"} << 2 << ""
                                         << "^boiskor-launcher: --json działa tylko z";
}

void TestCommandLine::answersWithoutApplication()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    Profile profile;
    QProcessEnvironment env = profile.environment(m_server);
    // A window-system application would abort here: no display for the xcb platform.
    env.insert("QT_QPA_PLATFORM", "xcb");
    const Result result = run(arguments, env);
    QCOMPARE(result.exitCode, exitCode);
    // An empty pattern is handled apart because an empty regular expression matches every text.
    // Here it has to mean that the stream stayed empty.
    const auto matches = [](const QString& text, const QString& pattern) {
        return pattern.isEmpty()
                   ? text.isEmpty()
                   : QRegularExpression(pattern, QRegularExpression::DotMatchesEverythingOption)
                         .match(text)
                         .hasMatch();
    };
    QVERIFY2(matches(result.out, out), qPrintable(result.out));
    QVERIFY2(matches(result.err, err), qPrintable(result.err));
    QVERIFY(!QFile::exists(profile.logFile())); // nothing started, nothing logged
}

void TestCommandLine::check_data()
{
    QTest::addColumn<QByteArray>("record"); // empty: no game
    QTest::addColumn<bool>("autoUpdate");
    QTest::addColumn<QByteArray>("index"); // empty: the published build
    // Exit codes of --check in this table: 10 when there is something to install, be it a first or
    // a newer build, 0 when there is not, and 1 when no answer could be given.
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("availability"); // empty: null
    QTest::addColumn<QString>("title");

    // An empty index column leaves in place the index that init() wrote. The name only makes the
    // rows readable.
    const QByteArray published;
    QTest::newRow("nothing installed")
        << QByteArray() << false << published << 10 << "notInstalled" << statusText::notInstalled;
    QTest::newRow("installed is published")
        << recordSame << false << published << 0 << "current" << statusText::upToDate;
    QTest::newRow("newer published, switch on: only checks")
        << recordOlder << true << published << 10 << "newer" << statusText::newerBuild;
    // A local build newer than the published one is not an update: exit code 0, with an
    // availability of its own so that it differs from "current".
    QTest::newRow("installed is newer")
        << recordNewer << false << published << 0 << "localIsNewer" << statusText::noNewer;
    // The server answers, but the JSON breaks off. The player gets the same title as for an
    // unreachable server, and in the JSON report trust stays null because no index was read.
    QTest::newRow("index unreadable")
        << recordSame << false << QByteArray("{\"builds\":") << 1 << "" << statusText::noServer;
    // The index is sound and offers a build for Windows alone. That is a failure with exit code 1,
    // yet the index was read, so trust is reported here, unlike in the row above.
    QTest::newRow("no build for the platform")
        << QByteArray() << false
        << lkTestIndex({lkTestBuild("w", publishedTime, "game.zip", 10, "windows")}) << 1 << ""
        << statusText::noGameFor(lkPlatformInText());
}

// Runs the check twice on one profile, as text and as JSON, and compares both with the row and
// with each other. This works because a check changes nothing that the second run could notice;
// the last lines verify that no archive was asked for and that the record stayed.
void TestCommandLine::check()
{
    QFETCH(QByteArray, record);
    QFETCH(bool, autoUpdate);
    QFETCH(QByteArray, index);
    QFETCH(int, exitCode);
    QFETCH(QString, availability);
    QFETCH(QString, title);
    if (!index.isEmpty())
        QVERIFY(writeFile(m_release.filePath("downloads.json"), index));
    Profile profile;
    profile.setAuto(autoUpdate);
    if (!record.isEmpty())
        profile.installGame(record);
    const QProcessEnvironment env = profile.environment(m_server);
    const qsizetype archivesBefore = archiveRequests().size();

    const Result text = run({"--check"}, env);
    QCOMPARE(text.exitCode, exitCode);
    // Results on standard output, failures on standard error after the progress.
    QString report = text.out;
    if (exitCode == 1) {
        QCOMPARE(text.out, QString());
        report = text.err.mid(text.err.indexOf(title));
    }
    // The report has fixed lines: 0 title, 1 note, 2 installed build, 3 published build. value()
    // gives an empty string for a missing line, so a short report fails a comparison instead of
    // stopping the test program.
    const QStringList lines = report.split('\n');
    QCOMPARE(lines.value(0), title);
    QVERIFY2(lines.value(2).startsWith("Zainstalowana: ") &&
                 lines.value(3).startsWith("Opublikowana: "),
             qPrintable(text.out));
    // "Unknown" for the published build and a null availability go together: the check fails if
    // just one of them occurs.
    QCOMPARE(lines.value(3) == "Opublikowana: nieznana", availability.isEmpty());
    // Words for a terminal, not for the window's button.
    QVERIFY2(!report.contains("Kliknij"), qPrintable(report));
    if (availability == "notInstalled")
        QVERIFY2(lines.value(1).endsWith("Zainstaluj ją poleceniem boiskor-launcher --install."),
                 qPrintable(report));

    const Result json = run({"--json", "--check"}, env);
    QCOMPARE(json.exitCode, exitCode);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json.out.toUtf8(), &error);
    QVERIFY2(error.error == QJsonParseError::NoError && document.isObject(), qPrintable(json.out));
    const QJsonObject object = document.object();
    // keys() comes back sorted, so the list is alphabetical whatever order the launcher writes. It
    // is the complete set: a key added to the report has to be added here too.
    QCOMPARE(object.keys(), QStringList({"availability", "command", "exitCode", "installed", "note",
                                         "ok", "published", "state", "title", "toDownloadBytes",
                                         "trust", "trustReason"}));
    // The offered update's size (the whole archive here: the game has no list of its files).
    const bool offered = availability == "newer";
    // Only an update carries a download size. For "notInstalled" the field is null as well,
    // although there would be something to download.
    QCOMPARE(object["toDownloadBytes"].isNull(), !offered);
    if (offered)
        QVERIFY2(object["toDownloadBytes"].toInteger() > 0 &&
                     lines.value(1).contains("Do pobrania: "),
                 qPrintable(report));
    // No key is trusted here: any index read is taken unsigned; none read, no outcome.
    const bool indexRead = title != statusText::noServer;
    // QJsonValue() is null, and a key that is absent reads as undefined, which does not compare
    // equal to it. The key must therefore be present even when it has nothing to say.
    QCOMPARE(object["trust"], indexRead ? QJsonValue("unsigned") : QJsonValue());
    QCOMPARE(object["trustReason"], QJsonValue());
    QCOMPARE(object["command"].toString(), QString("check"));
    QCOMPARE(object["exitCode"].toInt(), exitCode);
    // Exit code 10 still counts as ok: the check itself succeeded and found something to install.
    // Only 1 makes ok false and state "error".
    QCOMPARE(object["ok"].toBool(), exitCode != 1);
    QCOMPARE(object["state"].toString(), exitCode == 1 ? QString("error") : QString("ok"));
    QCOMPARE(object["title"].toString(), title);
    // The note has to be the second line of the text report word for word, so both forms of output
    // draw on the same wording.
    QCOMPARE(object["note"].toString(), lines.value(1));
    QCOMPARE(object["availability"].isNull(), availability.isEmpty());
    QCOMPARE(object["availability"].toString(), availability);
    QCOMPARE(object["installed"].isNull(), record.isEmpty());
    // A null published value turns into an empty object and then an empty uuid, so this one
    // comparison covers the failing rows too.
    QCOMPARE(object["published"].toObject()["uuid"].toString(),
             availability.isEmpty() ? QString() : publishedUuid);

    // A check never downloads, whatever the switch says.
    QCOMPARE(archiveRequests().size(), archivesBefore);
    QCOMPARE(profile.installedUuid(), record.isEmpty()
                                          ? QString("<none>")
                                          : QJsonDocument::fromJson(record)["uuid"].toString());
}

void TestCommandLine::install_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QString>("archive"); // "ok", "missing" (404) or "cut" (ends halfway)
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("installed");
    // True when an archive was asked for, not when one arrived: the 404 and the cut connection
    // count as well.
    QTest::addColumn<bool>("downloads");

    QTest::newRow("first installation") << QByteArray() << "ok" << 0 << publishedUuid << true;
    QTest::newRow("update") << recordOlder << "ok" << 0 << publishedUuid << true;
    // With the published build already installed the command succeeds without asking for the
    // archive, so repeating --install costs no download.
    QTest::newRow("already current") << recordSame << "ok" << 0 << publishedUuid << false;
    QTest::newRow("archive missing") << QByteArray() << "missing" << 1 << "<none>" << true;
    QTest::newRow("connection cut keeps the old game")
        << recordOlder << "cut" << 1 << "b-old" << true;
}

void TestCommandLine::install()
{
    QFETCH(QByteArray, record);
    QFETCH(QString, archive);
    QFETCH(int, exitCode);
    QFETCH(QString, installed);
    QFETCH(bool, downloads);
    // The index names an archive that is not in builds/. The size of 1000 is announced only; the
    // request ends in the 404 before it could matter.
    if (archive == "missing")
        QVERIFY(writeFile(
            m_release.filePath("downloads.json"),
            lkTestIndex({lkTestBuild(publishedUuid, publishedTime, "missing.zip", 1000)})));
    m_cutArchive = archive == "cut";
    Profile profile;
    // The automatic switch is off in all these rows, so the installation happens because the
    // command asks for it.
    profile.setAuto(false);
    if (!record.isEmpty())
        profile.installGame(record);
    const qsizetype archivesBefore = archiveRequests().size();

    const Result result = run({"--install", "--json"}, profile.environment(m_server));
    QCOMPARE(result.exitCode, exitCode);
    QCOMPARE(profile.installedUuid(), installed);
    // Only growth is compared, not a number, because fetching one archive may take several
    // requests.
    QCOMPARE(archiveRequests().size() > archivesBefore, downloads);
    const QJsonObject object = QJsonDocument::fromJson(result.out.toUtf8()).object();
    QCOMPARE(object["command"].toString(), QString("install"));
    QCOMPARE(object["ok"].toBool(), exitCode == 0);
    // On a failed update this is still "b-old": the report describes what is installed after the
    // run, not what was wanted. With no game the object is empty and so is its uuid.
    QCOMPARE(object["installed"].toObject()["uuid"].toString(),
             installed == "<none>" ? QString() : installed);
    // The game that was there still starts when the new one did not arrive.
    QCOMPARE(QFileInfo(profile.gameDir() + "/Boiskor.app/AppRun").isExecutable(),
             installed != "<none>");
    // The pattern covers complete archives only. After the cut connection, partial data kept for
    // resuming is allowed to remain.
    QVERIFY2(profile.archives("*.zip").isEmpty(), "the download left an archive behind");

    // The first thing sought is the start line: a UTC time with milliseconds, a number, the level
    // and the command. MultilineOption lets "^" match at any line, so lines before it do no harm.
    const QString log = readFile(profile.logFile());
    QVERIFY2(log.contains(QRegularExpression(
                 "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z \\d+ INFO boiskor: Boiskor "
                 "Launcher .* starting: install",
                 QRegularExpression::MultilineOption)),
             qPrintable(log));
    // Comparing with a bool checks both ways: the line must be there when an archive was wanted
    // and must be missing when the build was already current.
    QCOMPARE(log.contains("Download started: " + m_server.baseUrl()), downloads);
    QCOMPARE(log.contains("Installed build " + publishedUuid), downloads && exitCode == 0);
    QCOMPARE(log.contains("WARNING boiskor: Download or installation failed:"), exitCode != 0);
    // Progress goes to standard error even with --json, which is what keeps standard output a
    // single object that can be parsed.
    if (downloads && exitCode == 0)
        QVERIFY2(result.err.contains(statusText::downloadingFiles) && result.err.contains("(100%)"),
                 qPrintable(result.err));
}

void TestCommandLine::failureReasons_data()
{
    QTest::addColumn<QString>("problem");
    QTest::addColumn<QString>("message"); // the beginning of the reason on standard error

    QTest::newRow("base folder is a file")
        << "file"
        << "Nie można zainstalować gry.\nŚcieżka nie wskazuje folderu";
    QTest::newRow("base folder of the kernel")
        << "proc"
        << "Nie można zainstalować gry.\nFolder „/proc” nie może pomieścić gry: należy do "
           "systemowego systemu plików „proc”";
    QTest::newRow("base folder cannot be created")
        << "uncreatable"
        << "Nie można zainstalować gry.\nNazwa pliku jest za długa";
    QTest::newRow("lock held by another process")
        << "locked"
        << "Nie można zainstalować gry.\nInny launcher instaluje teraz grę w tym folderze.";
    QTest::newRow("too little space")
        << "space"
        << "Nie udało się pobrać gry.\nZa mało miejsca na dysku. Potrzeba ";
    QTest::newRow("server down") << "down"
                                 << statusText::noServer + "\n" + statusText::checkInternet;
    QTest::newRow("no build for the platform")
        << "platform" << statusText::noGameFor(lkPlatformInText()) + "\n" + statusText::tryLater;
    QTest::newRow("untrusted certificate")
        << "untrusted"
        << "Certyfikat serwera jest niezaufany.\nSerwer 127.0.0.1 przedstawił nieprawidłowy lub "
           "niezaufany certyfikat.";
}

// Each row sets up one obstacle and runs --install. The result has to be exit code 1, nothing on
// standard output, the Polish reason on standard error and no record of a game in the base folder.
void TestCommandLine::failureReasons()
{
    QFETCH(QString, problem);
    QFETCH(QString, message);
    Profile profile;
    QProcessEnvironment env = profile.environment(m_server);
    // The folder the game would go into. It is written into the settings as baseDir further down,
    // so a row moves the installation just by changing this variable.
    QString base = profile.path("data");
    // Both are declared outside the branches so that they last until the function ends. Inside a
    // branch the lock would be released, or the disk gone, before the launcher starts.
    std::unique_ptr<LKFolderLock> lock;
    std::unique_ptr<LKTmpfs> disk;
    if (problem == "file") {
        base = profile.path("plik");
        QVERIFY(writeFile(base, "x"));
    } else if (problem == "proc") {
        base = "/proc";
    } else if (problem == "uncreatable") {
        // A name no file system takes, so even the superuser cannot create it.
        base = profile.path(QString(300, 'g'));
    } else if (problem == "locked") {
        // The lock is taken by this test process in the launcher folder that belongs to base, so
        // the child finds it held by another process, as with two launchers at work.
        LKError error;
        lock = LKFolderLock::take(lkLocation(base).launcherDir, &error);
        QVERIFY2(lock, qPrintable(error.description));
    } else if (problem == "space") {
        // The disk holds 256 KiB while the index below announces 1 MiB, four times as much. If the
        // small file system cannot be set up, the row ends before the launcher is run.
        disk = std::make_unique<LKTmpfs>(256 * 1024);
        if (!disk->ready())
            return;
        base = disk->path();
        QVERIFY(writeFile(
            m_release.filePath("downloads.json"),
            lkTestIndex({lkTestBuild(publishedUuid, publishedTime, "game.zip", 1024 * 1024)})));
    } else if (problem == "down") {
        // Port 1 on the loopback address, where normally nothing listens: the connection is
        // refused at once and no timeout has to run out.
        env.insert("BOISKOR_LAUNCHER_SERVER", "https://127.0.0.1:1");
    } else if (problem == "untrusted") {
        env.remove("BOISKOR_LAUNCHER_CA_FILE"); // the test server's authority is its own
    } else {
        QVERIFY(
            writeFile(m_release.filePath("downloads.json"),
                      lkTestIndex({lkTestBuild("w", publishedTime, "game.zip", 10, "windows")})));
    }
    // Replaces the settings file with one that names the base folder. XDG_DATA_HOME still points
    // into the profile, so a failure here is due to baseDir.
    QVERIFY(writeFile(profile.path("config/Boiskor/Boiskor Launcher.conf"),
                      "[General]\nauto=false\nbaseDir=" + base.toUtf8() + "\n"));

    const Result result = run({"--install"}, env);
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.out, QString());
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    QVERIFY2(!result.err.contains("Serwer podał adres paczki"), qPrintable(result.err));
    // One error per failed reply, and the log's English line names the host not trusted.
    QVERIFY2(!result.err.contains("must only be called once"), qPrintable(result.err));
    // The log's English line: the operation, the error's domain and code, and the folder.
    if (problem == "proc" || problem == "file")
        QVERIFY2(
            QRegularExpression("Installation not started: NSPOSIXErrorDomain [0-9]+ \\(E[A-Z]+: "
                               "[^)]+\\) - " +
                               QRegularExpression::escape(base))
                .match(result.err)
                .hasMatch(),
            qPrintable(result.err));
    // -1202 is the code Foundation uses for an untrusted server certificate. The line also has to
    // name the request and the host, so that the log alone shows which connection failed.
    if (problem == "untrusted")
        QVERIFY2(result.err.contains("GET " + m_server.baseUrl() + "/v1/downloads - " +
                                     "NSURLErrorDomain -1202") &&
                     result.err.contains("the TLS handshake with host 127.0.0.1 failed"),
                 qPrintable(result.err));
    QVERIFY(!lkLoadInstalled(lkLocation(base)));
}

void TestCommandLine::interruptKeepsEntries_data()
{
    // The exit code is 128 plus the signal's number, as shells report it: SIGTERM 15 gives 143,
    // SIGINT 2 gives 130, SIGHUP 1 gives 129.
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("SIGTERM") << int(SIGTERM) << 143;
    QTest::newRow("Ctrl+C") << int(SIGINT) << 130;
    QTest::newRow("hang-up") << int(SIGHUP) << 129;
}

// Interrupts an installation whose download has stalled halfway, then checks three runs against
// each other: the interrupted one keeps its entries and the old game, a check reports what is
// kept, and the next installation fetches only the rest.
void TestCommandLine::interruptKeepsEntries()
{
    QFETCH(int, signal);
    QFETCH(int, exitCode);
    m_served = std::make_shared<LKServedArchive>();
    m_served->bytes = m_zip;
    // The entity tag identifies this version of the archive. A client needs such a validator to
    // ask for the rest of a file and be sure that it has not changed.
    m_served->etag = "\"v1\"";
    // Half the archive is sent before the silence. The first fault lies at 2^40 bytes, far past
    // the end, so it never strikes and the first reply is complete; the second one stops the
    // entries at this offset.
    const qint64 cut = m_zip.size() / 2;
    // The tail with the directory whole, then the entries until the server falls silent.
    m_served->faults = {{LKServedArchive::FaultKind::close, qint64(1) << 40},
                        {LKServedArchive::FaultKind::stall, cut}};
    Profile profile;
    profile.installGame(recordOlder);
    const QProcessEnvironment env = profile.environment(m_server);
    // run() waits for the end of the process, but here a signal has to arrive in the middle, so
    // the process is driven by hand.
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(launcherBinary(), {"--install"});
    QVERIFY(process.waitForStarted());
    ErrLog err{process, {}};
    // The QTRY macros process events while they wait, and this lets the server in this same thread
    // answer the launcher.
    QTRY_VERIFY_WITH_TIMEOUT(err.contains(statusText::downloadingFiles.toUtf8()), 30000);
    // Signalled once the server has sent what it will before falling silent.
    const QByteArray reached = "(" + QByteArray::number(cut * 100 / m_zip.size()) + "%)";
    // The progress text is computed as the whole percentage of the cut. For 1001 bytes the cut is
    // 500 and 50000 / 1001 gives "(49%)", so a fixed "(50%)" would fail for some sizes.
    QTRY_VERIFY_WITH_TIMEOUT(err.contains(reached), 20000);
    QVERIFY(!profile.archives("*.zip.stream.journal").isEmpty());

    ::kill(pid_t(process.processId()), signal);
    // Waits with events running. The exit is expected to be a normal one: the launcher handles the
    // signal, tidies up and returns the code itself instead of being ended by the signal.
    QVERIFY(QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 30000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
    QCOMPARE(process.readAllStandardOutput(), QByteArray());
    QVERIFY2(err.contains("Przerwano instalację."), err.seen.constData());
    // Stopped like a closing window: the entries written stay, the old game too.
    QCOMPARE(profile.archives("*.zip.stream.journal").size(), 1);
    // The entries already written sit in a folder, which archives() does not list because it
    // returns files only. The journal beside it was checked just above.
    QVERIFY(QDir(profile.path("data/.Boiskor-launcher"))
                .entryList({"*.zip.stream"}, QDir::Dirs | QDir::Hidden)
                .size() == 1);
    QCOMPARE(profile.installedUuid(), QString("b-old"));

    // A check in between says how much is kept.
    const Result check = run({"--check"}, env);
    QCOMPARE(check.exitCode, 10);
    QVERIFY2(check.out.contains("Pobrano już "), qPrintable(check.out));
    // Counted after the check, so the difference below belongs to the next installation alone.
    const qsizetype asked = m_served->requests.size();

    // The next --install asks only for the rest: from the entry the silence cut.
    const Result next = run({"--install"}, env);
    QCOMPARE(next.exitCode, 0);
    QCOMPARE(profile.installedUuid(), publishedUuid);
    // Two requests: the tail with the archive's directory again, then one for the entries that are
    // missing.
    QCOMPARE(m_served->requests.size(), asked + 2);
    // The header reads like "bytes=4096-". Skipping the six characters of "bytes=" and stopping at
    // the dash, found at 10, takes 10 - 6 = 4 characters and gives 4096.
    const QByteArray range = m_served->requests[asked + 1].headers.value("range");
    const qint64 resumed = range.mid(6, range.indexOf('-') - 6).toLongLong();
    // Zero would mean starting over, and a value beyond the cut would leave a gap of bytes that
    // never arrived.
    QVERIFY2(resumed > 0 && resumed <= cut, range.constData());
    QVERIFY(profile.archives("*.zip*").isEmpty());
}

// Noise hardly compresses, so the archive is about as large as dataSize and the time a limited
// download takes can be predicted.
void TestCommandLine::serveLarge(qsizetype dataSize)
{
    m_served = std::make_shared<LKServedArchive>();
    m_served->bytes = LKTestGame{.dataFiles = 1, .dataSize = dataSize, .deflateEvery = 3}.zip();
    m_served->etag = "\"v1\"";
    // builds/game.zip on disk has another size than the archive served here, so the index from
    // init() would not fit and is replaced with the size of m_served.
    QVERIFY(writeFile(m_release.filePath("downloads.json"),
                      lkTestIndex({lkTestBuild(publishedUuid, publishedTime, "game.zip",
                                               m_served->bytes.size())})));
}

void TestCommandLine::limitRate_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<qint64>("rate"); // -1: a usage error
    QTest::addColumn<QString>("error");

    QTest::newRow("bytes") << QStringList{"--install", "--limit-rate", "500"} << qint64(500) << "";
    QTest::newRow("k is KiB") << QStringList{"--repair", "--limit-rate", "128k"}
                              << qint64(128 * 1024) << "";
    // Covers the form with "=", a lower-case suffix and the option standing before the command: 2
    // << 20 is 2097152 bytes per second.
    QTest::newRow("M is MiB, either case")
        << QStringList{"--limit-rate=2m", "--install"} << qint64(2 << 20) << "";
    // 1 << 30 still fits an int; the product is taken as qint64 because that is the type of the
    // column and of the parsed rate.
    QTest::newRow("G is GiB") << QStringList{"--install", "--limit-rate", "1G"}
                              << qint64(1) * (1 << 30) << "";
    // Zero is a valid value and is kept as zero. limitRate() expects an optional that holds 0, not
    // an empty one.
    QTest::newRow("0 is no limit")
        << QStringList{"--install", "--limit-rate", "0"} << qint64(0) << "";
    const QString bad = "błędna prędkość „%1” dla --limit-rate";
    // Signs, fractions, spaces, unknown suffixes and a suffix without digits are refused. The last
    // value is all digits and a valid suffix, but 9999999999 times 2^30 is about 1.07e19, more
    // than the 9.22e18 a qint64 can hold.
    for (const char* value : {"", "abc", "-1", "2X", "1.5M", "M", "2MB", " 2M", "9999999999G"})
        QTest::newRow(qPrintable(QString("bad \"%1\"").arg(value)))
            << QStringList{"--install", "--limit-rate", value} << qint64(-1) << bad.arg(value);
    QTest::newRow("without a value") << QStringList{"--install", "--limit-rate"} << qint64(-1)
                                     << "--limit-rate wymaga wartości.";
    QTest::newRow("with --check") << QStringList{"--check", "--limit-rate", "2M"} << qint64(-1)
                                  << "--limit-rate działa tylko z --install lub --repair.";
}

// Rows with a rate of zero or more end after the comparison with the parser. The others go on to
// check the error text, and those with three arguments are also run as a process.
void TestCommandLine::limitRate()
{
    QFETCH(QStringList, arguments);
    QFETCH(qint64, rate);
    QFETCH(QString, error);
    const LKCommandLine line = lkParseCommandLine(QStringList{"boiskor-launcher"} + arguments);
    if (rate >= 0) {
        QVERIFY2(line.error.isEmpty(), qPrintable(line.error));
        QCOMPARE(line.limitRate, std::optional<qint64>(rate));
        return;
    }
    QCOMPARE(line.mode, LKCommandLine::Mode::usageError);
    QVERIFY2(line.error.contains(error), qPrintable(line.error));
    // As a process: exit 2 with the reason.
    if (arguments.size() == 3) {
        // The bad values and the row with --check have three arguments. "without a value" has two
        // and is checked in the parser only.
        Profile profile;
        const Result result = run(arguments, profile.environment(m_server));
        QCOMPARE(result.exitCode, 2);
        QVERIFY2(result.err.contains(error), qPrintable(result.err));
    }
}

// A bound no load can break: 512 KiB at 128 KiB/s cannot come in under 3 s (4 s due).
void TestCommandLine::limitRateHolds()
{
    serveLarge(512 * 1024);
    Profile profile;
    // The clock also covers starting the process and reading the index. That can only lengthen the
    // time, and the assertion is a lower bound, so it cannot make the test pass wrongly slow or
    // fail on a busy machine.
    QElapsedTimer clock;
    clock.start();
    const Result result = run({"--install", "--limit-rate", "128k"}, profile.environment(m_server));
    const qint64 took = clock.elapsed();
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(profile.installedUuid(), publishedUuid);
    QVERIFY2(took >= 3000, qPrintable(QString("%1 ms").arg(took)));
}

// Ctrl+Z pauses the download and stops the process; fg continues it from the byte received.
void TestCommandLine::stopAndContinue()
{
    // 1 MiB at 256 KiB/s takes about 4 s. Stopping after the first 256 KiB leaves roughly three
    // quarters to come, enough to see whether the transfer really pauses.
    serveLarge(1024 * 1024);
    Profile profile;
    QProcess process;
    process.setProcessEnvironment(profile.environment(m_server));
    // A job of its own, as a shell with job control starts it: the kernel discards a stop
    // sent to an orphaned process group (this test's own may be one, started in the
    // background), and the launcher then rightly goes on without stopping.
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
    process.start(launcherBinary(), {"--install", "--limit-rate", "256k"});
    QVERIFY(process.waitForStarted());
    const pid_t pid = pid_t(process.processId());
    // Progress is measured by the bytes the server has sent, not by the launcher's output, so the
    // stop falls into a running transfer.
    QTRY_VERIFY_WITH_TIMEOUT(m_served->bodyBytesSent >= 256 * 1024, 30000);
    // Returns the state letter from /proc, or '?' when the process is gone or the file has no such
    // field, so that polling simply goes on.
    const auto state = [pid] {
        QFile stat(QString("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return '?';
        const QByteArray line = stat.readAll();
        // The line looks like "42 (a b) T 1". The name in brackets may itself contain spaces or
        // brackets, so the last ')' is sought: it is at 7, and two further on, at 9, stands the
        // state T.
        const qsizetype at = line.lastIndexOf(')') + 2;
        return at < line.size() ? line.at(at) : '?';
    };
    ::kill(pid, SIGTSTP);
    // 'T' is the kernel's letter for a process stopped by a signal. Polling is needed because the
    // launcher pauses its download first and stops after that.
    QTRY_COMPARE_WITH_TIMEOUT(state(), 'T', 10000);
    const qsizetype asked = m_served->requests.size();
    QTest::qWait(500); // the connection's close reaches the server
    const qint64 sent = m_served->bodyBytesSent;
    QTest::qWait(1500);
    // An unpaused download would have moved some 384 KiB in these 1.5 s at 256 KiB/s. Equal counts
    // therefore show that the connection was given up, not just that the process stood still.
    QCOMPARE(m_served->bodyBytesSent, sent);
    QCOMPARE(m_served->requests.size(), asked);

    ::kill(pid, SIGCONT);
    // The server runs in this thread: wait with its events going.
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 60000))
        QFAIL(process.readAllStandardError().right(3000).constData());
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    const QByteArray err = process.readAllStandardError();
    QVERIFY2(process.exitCode() == 0, err.constData());
    QCOMPARE(profile.installedUuid(), publishedUuid);
    // One more request, from a byte already received: nothing came twice but what was in
    // flight, and no retry was spent.
    QCOMPARE(m_served->requests.size(), asked + 1);
    const QByteArray range = m_served->requests.last().headers.value("range");
    const qint64 resumed = range.mid(6, range.indexOf('-') - 6).toLongLong();
    // The new start may not lie past what the server had sent by the pause, and it must not be
    // zero, or the download would have begun again.
    QVERIFY2(resumed > 0 && resumed <= sent, range.constData());
    // If-Range carries the entity tag from the first reply. The server then continues only if the
    // archive is still the same and otherwise sends it from the beginning.
    QCOMPARE(m_served->requests.last().headers.value("if-range"), QByteArray("\"v1\""));
    // A pause must not look like a lost connection to the player, so this message may not appear
    // anywhere in the output.
    QVERIFY2(!err.contains("Połączenie zerwane"), err.constData());
}

void TestCommandLine::interruptInsideDeflatedEntry_data()
{
    // Adds the same columns and rows to this test's table, so both interruption tests cover the
    // same three signals and exit codes.
    interruptKeepsEntries_data();
}

// A signal while a 64 MiB deflated entry still arrives (slowly, from 60 % on): the entry goes
// on to its next block and keeps its place there, so over both runs at most the archive and
// 1 MiB is sent.
void TestCommandLine::interruptInsideDeflatedEntry()
{
    QFETCH(int, signal);
    QFETCH(int, exitCode);
    // Static, so that the large archive is built for the first row and reused by the other two.
    static const QByteArray zip = [] {
        QByteArray packed;
        // 38 characters repeated 900 times make 34200 bytes, just enough for the 32768 that each
        // turn of the loop cuts off.
        const QByteArray words = QByteArray("boisko pilka bramka sedzia rzut rozny ").repeated(900);
        // Each turn adds 64 KiB, half noise and half words, so 1024 turns reach 64 MiB. The noise
        // repeats after 64 turns, or 4 MiB, far outside the 32 KiB window in which deflate finds
        // repetitions, so that half stays incompressible and the archive stays large.
        for (int i = 0; packed.size() < 64 << 20; ++i)
            packed += lkNoise(32 << 10, quint32(i % 64)) + words.left(32 << 10);
        return LKTestGame{
            .files = {{.path = "pack.big", .content = packed, .deflate = true, .level = 1}}}
            .zip();
    }();
    QVERIFY(writeFile(
        m_release.filePath("downloads.json"),
        lkTestIndex({lkTestBuild(publishedUuid, publishedTime, "game.zip", zip.size())})));
    m_served = std::make_shared<LKServedArchive>();
    m_served->bytes = zip;
    m_served->etag = "\"v1\"";
    const qint64 cut = zip.size() * 6 / 10;
    // The part of the archive sent in reply to the first request. It counts towards bodyBytesSent
    // and is therefore added to cut when waiting for the slow stretch to begin.
    const qint64 tail = std::min<qint64>(zip.size(), 65558);
    // The first fault lies beyond the end and leaves the first reply whole. The second slows the
    // sending from 60 % on, so that data still trickles in when the signal comes and the entry can
    // reach the end of a block.
    m_served->faults = {{LKServedArchive::FaultKind::close, qint64(1) << 40},
                        {LKServedArchive::FaultKind::slow, cut}};
    Profile profile;
    profile.installGame(recordOlder);
    const QProcessEnvironment env = profile.environment(m_server);
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(launcherBinary(), {"--install"});
    QVERIFY(process.waitForStarted());
    ErrLog err{process, {}};
    QTRY_VERIFY_WITH_TIMEOUT(m_served->bodyBytesSent >= tail + cut, 60000);
    QTest::qWait(200); // the trickle has begun
    ::kill(pid_t(process.processId()), signal);
    QVERIFY(QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 30000));
    QCOMPARE(process.exitCode(), exitCode);
    QVERIFY2(err.contains("Przerwano instalację."), err.seen.constData());
    const qint64 sentBefore = m_served->bodyBytesSent;

    // Without this the second run could be slowed as well. The archive object itself stays, so its
    // byte count goes on from the first run.
    m_served->faults.clear();
    const Result next = run({"--install"}, env);
    QCOMPARE(next.exitCode, 0);
    QCOMPARE(profile.installedUuid(), publishedUuid);
    const qint64 resumed = m_served->rangeStarts.last();
    const QString seen = QStringLiteral("%1 sent for %2, %3 before the signal, then from %4")
                             .arg(m_served->bodyBytesSent)
                             .arg(zip.size())
                             .arg(sentBefore)
                             .arg(resumed);
    // A start beyond the cut lies inside the one big entry, so its place in the compressed data
    // was kept. Starting the entry again would bring the total to about 1.6 times the archive; the
    // 1 MiB of slack covers the second reading of the tail and what was in flight.
    QVERIFY2(resumed > cut && m_served->bodyBytesSent <= zip.size() + (1 << 20), qPrintable(seen));
}

void TestCommandLine::failureLogNamesTheEntry_data()
{
    QTest::addColumn<quint32>("crcChange"); // of the one entry; 0: the entry is sound
    QTest::addColumn<QString>("published"); // the index's sha256; empty: none
    QTest::addColumn<QString>("line");      // the log's English line, a pattern
    // The size in the directory is right and only the CRC differs, so the entry passes the length
    // check and fails on the checksum, and the line has to show both sides.
    QTest::newRow("an entry that is not its CRC")
        << 0x10u << QString()
        << "\"Boiskor/dane/kibice.bin\" is not the announced data: 200000 bytes with CRC-32 "
           "[0-9a-f]{8}, the directory says 200000 bytes with CRC-32 [0-9a-f]{8}";
    // 64 hexadecimal digits, the length of a SHA-256, so the value is well formed and fails only
    // when compared with the archive's digest.
    const QString other(64, u'0');
    QTest::newRow("an archive that is not the published one")
        << 0u << other
        << "stream: archive of build b-new has SHA-256 [0-9a-f]{64} but the index publishes " +
               other;
}

// A damaged archive: the player reads the usual Polish reason, the log's English line names
// what failed (the entry and its check, or the archive's digest) with both values.
void TestCommandLine::failureLogNamesTheEntry()
{
    QFETCH(quint32, crcChange);
    QFETCH(QString, published);
    QFETCH(QString, line);
    m_served = std::make_shared<LKServedArchive>();
    m_served->bytes = LKTestGame{.files = {{.path = "dane/kibice.bin",
                                            .content = QByteArray(200000, 'k'),
                                            .crcChange = crcChange}}}
                          .zip();
    m_served->etag = "\"v1\"";
    QByteArray index = lkTestIndex(
        {lkTestBuild(publishedUuid, publishedTime, "game.zip", m_served->bytes.size())});
    // The digest is spliced into the index as text in front of "sizeBytes". If that key were
    // written differently nothing would be replaced, the installation would succeed and the exit
    // code below would fail the row.
    if (!published.isEmpty())
        index.replace("\"sizeBytes\":",
                      "\"sha256\":\"" + published.toLatin1() + "\",\"sizeBytes\":");
    QVERIFY(writeFile(m_release.filePath("downloads.json"), index));
    Profile profile;
    const Result result = run({"--install", "--verbose"}, profile.environment(m_server));
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(profile.installedUuid(), QString("<none>"));
    // Only the end of standard error is printed on failure; with --verbose the whole output would
    // bury the line that matters.
    QVERIFY2(QRegularExpression(line).match(result.err).hasMatch(),
             qPrintable(result.err.right(700)));
}

void TestCommandLine::noWindowSystem_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("title");
    // These rows build on each other through the static profile in noWindowSystem(): the check
    // finds nothing, the installation fills the profile, and the last row starts that game. Run
    // alone or in another order they fail.
    QTest::newRow("check") << QStringList{"--check"} << statusText::notInstalled;
    QTest::newRow("install") << QStringList{"--install"} << statusText::upToDate;
    QTest::newRow("play") << QStringList{"--play"} << statusText::started;
}

void TestCommandLine::noWindowSystem()
{
    // A platform that does not exist: a window-system application would abort at once.
    QFETCH(QStringList, arguments);
    QFETCH(QString, title);
    static Profile profile; // one player through check, install and play
    QProcessEnvironment env = profile.environment(m_server);
    env.insert("QT_QPA_PLATFORM", "doesnotexist");
    const Result result = run(arguments, env);
    // The check runs before anything is installed and so answers 10; the other two commands have
    // to succeed.
    QCOMPARE(result.exitCode, arguments.first() == "--check" ? 10 : 0);
    QCOMPARE(result.out.split('\n').value(0), title);
    QVERIFY2(!result.err.contains("platform plugin"), qPrintable(result.err));
}

void TestCommandLine::play_data()
{
    QTest::addColumn<QByteArray>("record");
    // False leaves the program without its execute bit, so the game is on record but cannot be
    // started.
    QTest::addColumn<bool>("executable");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("swapInterrupted"); // the game sits in .Boiskor-old, as after a crash

    QTest::newRow("installed") << recordSame << true << 0 << statusText::started << false;
    QTest::newRow("not installed")
        << QByteArray() << true << 1 << statusText::notInstalled << false;
    QTest::newRow("program not executable")
        << recordSame << false << 1 << statusText::startFailed << false;
    // The game is complete but stands under the name used while builds are swapped. --play has to
    // move it back before it looks for the program.
    QTest::newRow("interrupted swap put back first")
        << recordSame << true << 0 << statusText::started << true;
}

void TestCommandLine::play()
{
    QFETCH(QByteArray, record);
    QFETCH(bool, executable);
    QFETCH(int, exitCode);
    QFETCH(QString, title);
    QFETCH(bool, swapInterrupted);
    Profile profile;
    if (!record.isEmpty())
        profile.installGame(record, executable);
    const QString old = profile.path("data/.Boiskor-old");
    // Renaming leaves nothing at the usual place, as if the swap had stopped after the old game
    // was moved aside and before the new one came in.
    if (swapInterrupted)
        QVERIFY(QDir().rename(profile.gameDir(), old));
    // Counts requests of any kind, the index included, so the comparison below also catches a
    // harmless-looking check for updates.
    const qsizetype requestsBefore = m_server.server().requests().size();

    const Result result = run({"--play"}, profile.environment(m_server));
    if (swapInterrupted) {
        QVERIFY(QFileInfo(profile.gameDir() + "/Boiskor.app/AppRun").isExecutable());
        QVERIFY(!QFileInfo::exists(old));
    }
    QCOMPARE(result.exitCode, exitCode);
    if (exitCode == 0) {
        QCOMPARE(result.out.split('\n').value(0), title);
    } else {
        // A failure goes to standard error, among the log's warnings.
        QCOMPARE(result.out, QString());
        // Splitting into lines asks for the title as a line of its own; a log message that merely
        // contains the same words does not count.
        QVERIFY2(result.err.split('\n').contains(title), qPrintable(result.err));
    }
    QCOMPARE(m_server.server().requests().size(), requestsBefore); // starting needs no server
    // The launcher returns while the game goes on by itself, so the marker may appear a moment
    // later and is polled for. In the failing rows no game was started and its absence can be
    // checked at once.
    if (exitCode == 0)
        QTRY_COMPARE(readFile(profile.path("marker")).trimmed(), QString("started"));
    else
        QVERIFY(!QFile::exists(profile.path("marker")));
}

void TestCommandLine::ownNamesNeverBlock_data()
{
    QTest::addColumn<QString>("name"); // relative to the profile
    QTest::addColumn<QString>("kind");
    // 14 names with 3 kinds each give 42 rows. "b-new" is the published build's uuid, so these are
    // the names an installation of that build uses for its download.
    const QStringList names{
        "data/Boiskor/.launcher.json",
        "data/Boiskor/.launcher-files.json",
        "data/.Boiskor-launcher/lock",
        "data/.Boiskor-launcher/repair.journal",
        "data/.Boiskor-launcher/repair.checkpoint",
        "data/.Boiskor-launcher/repair-needs-install",
        "data/.Boiskor-launcher/b-new.zip",
        "data/.Boiskor-launcher/b-new.zip.part",
        "data/.Boiskor-launcher/b-new.zip.part.json",
        "data/.Boiskor-launcher/b-new.zip.stream",
        "data/.Boiskor-launcher/b-new.zip.stream.journal",
        "state/Boiskor/trust.json",
        "state/Boiskor/launcher.log",
        "config/Boiskor/Boiskor Launcher.conf",
    };
    // A link points at a FIFO: a reader that follows it blocks as at a FIFO.
    for (const QString& name : names)
        for (const char* kind : {"fifo", "link", "folder"})
            QTest::addRow("%s at %s", kind, qPrintable(name)) << name << QString(kind);
}

// Whatever stands at a name the launcher keeps for itself (a FIFO, a link, a folder), every
// command ends on its own, with an answer or an error, and nothing is read or written
// through a link.
void TestCommandLine::ownNamesNeverBlock()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    Profile profile;
    QProcessEnvironment env = profile.environment(m_server);
    // Keys make the launcher read what it remembers of signed indexes.
    QVERIFY(writeFile(profile.path("keys.txt"), QByteArray(32, '\x07').toBase64() + "\n"));
    env.insert("BOISKOR_LAUNCHER_TRUSTED_KEYS", profile.path("keys.txt"));
    // A real installation first, so that the folders, the record and the remembered data exist and
    // just one name is out of order afterwards.
    const Result installed = run({"--install"}, env);
    QVERIFY2(installed.exitCode == 0, qPrintable(installed.out + installed.err));
    // An older build on record, so that --install downloads again and reads what it kept.
    QVERIFY(writeFile(profile.gameDir() + "/.launcher.json", recordOlder));

    const QString planted = profile.path(name);
    // A FIFO that nobody writes to, outside the names the launcher uses. A plain open for reading
    // would wait on it for ever, which makes a followed link show up as a hang.
    const QString fifo = profile.path("outside.fifo");
    QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    QDir().mkpath(QFileInfo(planted).absolutePath());
    // The installation may have left a file at this name, and both mkfifo and a new link refuse a
    // name that is taken.
    QFile::remove(planted);
    if (kind == "fifo")
        QVERIFY(::mkfifo(QFile::encodeName(planted).constData(), 0600) == 0);
    else if (kind == "link")
        QVERIFY(QFile::link(fifo, planted));
    else
        QVERIFY(QDir().mkpath(planted));

    // The planted object is put there once and meets all five commands in turn, so a later command
    // also has to cope with what an earlier one made of it.
    for (const QString& command :
         QStringList{"--check", "--verify", "--repair", "--play", "--install"}) {
        const Result result = lkRunProcess(launcherBinary(), {command}, env, 20000);
        // A negative code is no answer from the launcher: -1 is read as running out of the 20
        // seconds, any other as a crash. Success and failure are both acceptable.
        QVERIFY2(result.exitCode >= 0,
                 qPrintable(command + (result.exitCode == -1 ? " hangs: " : " crashed: ") +
                            result.out + result.err));
        // Any code other than 0, the 10 of --check included, has to come with something on
        // standard error.
        QVERIFY2(result.exitCode == 0 || !result.err.isEmpty(),
                 qPrintable(command + " fails without a word"));
    }
    // lstat looks at the name itself and does not follow links. If something had been written or
    // renamed over the FIFO through the planted link, it would no longer be one.
    struct stat st = {};
    QVERIFY(::lstat(QFile::encodeName(fifo).constData(), &st) == 0 && S_ISFIFO(st.st_mode));
}

void TestCommandLine::playWatchesTheGame_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("title");
    // Null where it does not apply: a game that ended has either a code or a signal, and one still
    // running has neither.
    QTest::addColumn<QJsonValue>("gameCode");
    QTest::addColumn<QJsonValue>("gameSignal");

    // The shell sends the signal to itself, so the game dies from SIGABRT, number 6, instead of
    // returning a code.
    QTest::newRow("crashes at once")
        << QByteArray("kill -ABRT $$\n") << 1
        << "Gra zakończyła się zaraz po uruchomieniu (sygnał 6)." << QJsonValue() << QJsonValue(6);
    // The pause puts the end a little after the start, so the launcher has to keep watching and
    // not just look once.
    QTest::newRow("fails at once")
        << QByteArray("sleep 0.3; exit 3\n") << 1
        << "Gra zakończyła się zaraz po uruchomieniu (kod 3)." << QJsonValue(3) << QJsonValue();
    // Ending at once with code 0 is not a failure: the title is the usual one for a started game,
    // and only the JSON shows that it is over.
    QTest::newRow("ends well at once")
        << QByteArray("exit 0\n") << 0 << statusText::started << QJsonValue(0) << QJsonValue();
    // Three seconds outlast the time the launcher watches, so it reports a running game and
    // returns while the script is still asleep.
    QTest::newRow("runs on") << QByteArray("sleep 3\n") << 0 << statusText::started << QJsonValue()
                             << QJsonValue();
}

void TestCommandLine::playWatchesTheGame()
{
    QFETCH(QByteArray, script);
    QFETCH(int, exitCode);
    QFETCH(QString, title);
    QFETCH(QJsonValue, gameCode);
    QFETCH(QJsonValue, gameSignal);
    Profile profile;
    profile.installGame(recordSame, true, script);

    const Result result = run({"--play", "--json"}, profile.environment(m_server));
    QCOMPARE(result.exitCode, exitCode);
    const QJsonObject json = QJsonDocument::fromJson(result.out.toUtf8()).object();
    QCOMPARE(json.value("ok").toBool(), exitCode == 0);
    QCOMPARE(json.value("title").toString(), title);
    const QJsonObject game = json.value("game").toObject();
    // Derived from the two columns instead of a third one: both null means that the game had not
    // ended when the launcher reported.
    const bool running = gameCode.isNull() && gameSignal.isNull();
    QCOMPARE(game.value("running").toBool(), running);
    QCOMPARE(game.value("alreadyRunning").toBool(), false);
    // A missing key reads as undefined and would not equal the null expected in some rows, so both
    // keys have to be present in every report.
    QCOMPARE(game.value("exitCode"), gameCode);
    QCOMPARE(game.value("signal"), gameSignal);
    if (running) {
        QVERIFY(game.value("pid").isNull()); // not learnt before the game ends
        return;
    }
    QVERIFY(game.value("pid").toInteger() > 0);
}

void TestCommandLine::playLeavesARunningGameAlone()
{
    // A real program as the game, so its process shows the game's path as its executable.
    Profile profile;
    profile.installGame(recordSame);
    const QString program = profile.gameDir() + "/Boiskor.app/AppRun";
    // QFile::copy does not overwrite, so the script has to go first. The copy takes over the
    // permissions of /bin/sleep and is executable without further ado.
    QVERIFY(QFile::remove(program));
    QVERIFY(QFile::copy("/bin/sleep", program));
    QProcess game;
    // Thirty seconds are only an upper limit in case the test ends early; normally the game is
    // killed below.
    game.start(program, {"30"});
    QVERIFY(game.waitForStarted());
    // Counts processes whose executable link leads to the game's program. Entries of /proc that
    // are not processes, and links that may not be read, give an empty target and add 0.
    const auto copies = [&] {
        int count = 0;
        for (const QString& pid : QDir("/proc").entryList(QDir::Dirs))
            count += QFileInfo("/proc/" + pid + "/exe").symLinkTarget() == program;
        return count;
    };
    QCOMPARE(copies(), 1);

    const Result result = run({"--play", "--json"}, profile.environment(m_server));
    QCOMPARE(result.exitCode, 0);
    const QJsonObject json = QJsonDocument::fromJson(result.out.toUtf8()).object();
    QCOMPARE(json.value("title").toString(), QString("Gra już działa."));
    QCOMPARE(json.value("ok").toBool(), true);
    const QJsonObject running = json.value("game").toObject();
    QCOMPARE(running.value("alreadyRunning").toBool(), true);
    // The reported process is the one started here, so the launcher found it by looking at the
    // system and not from a note of its own, since it did not start this game.
    QCOMPARE(running.value("pid").toInteger(), game.processId());
    QCOMPARE(copies(), 1); // no second copy was started
    game.kill();
    // Waiting also collects the ended process. Until then it would remain in the process table.
    QVERIFY(game.waitForFinished(10000));

    // Once it has ended, the game starts again: sleep without its argument fails at once.
    const Result again = run({"--play"}, profile.environment(m_server));
    // sleep without an operand exits with 1. The launcher's own exit code is 1 as well, but for
    // its failure; the game's code is the one in the message.
    QCOMPARE(again.exitCode, 1);
    QVERIFY2(again.err.contains("Gra zakończyła się zaraz po uruchomieniu (kod 1)."),
             qPrintable(again.err));
}

void TestCommandLine::secondStartRaisesFirstWindow()
{
    Profile profile;
    profile.setAuto(false);
    QProcessEnvironment env = profile.environment(m_server);
    // The offscreen plugin lets the launcher create its window without a display, which window
    // mode needs here.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // Started together; whichever takes the profile first keeps the window.
    QProcess first, second;
    for (QProcess* process : {&first, &second}) {
        process->setProcessEnvironment(env);
        process->start(launcherBinary(), {"--verbose"});
    }
    QVERIFY(first.waitForStarted() && second.waitForStarted());
    QVERIFY(QTest::qWaitFor(
        [&] {
            return first.state() == QProcess::NotRunning || second.state() == QProcess::NotRunning;
        },
        30000));
    // Which of the two gives way is left open, so the roles are assigned by looking at who ended.
    // If both had ended, running would be the second one and the check for QProcess::Running below
    // would fail.
    QProcess& ended = first.state() == QProcess::NotRunning ? first : second;
    // Compares addresses to pick the other process; comparing states again could give a different
    // answer if something changed in between.
    QProcess& running = &ended == &first ? second : first;
    QCOMPARE(ended.exitStatus(), QProcess::NormalExit);
    QCOMPARE(ended.exitCode(), 0);
    QVERIFY2(ended.readAllStandardError().contains("A launcher already runs for this profile"),
             "the second start must say that it handed over");
    ErrLog window{running, {}};
    QTRY_VERIFY(window.contains("Another start of the launcher: bringing the window to the front"));
    QCOMPARE(running.state(), QProcess::Running);

    // A third start hands over just the same.
    window.seen.clear();
    // Started without --verbose and through run(), which returns only when the process has ended
    // by itself, as a start that hands over should.
    const Result third = run({}, env);
    QCOMPARE(third.exitCode, 0);
    // The log was cleared before the third start. Otherwise the line written for the second one
    // would satisfy this wait.
    QTRY_VERIFY(window.contains("bringing the window to the front"));
    running.terminate();
    QVERIFY(running.waitForFinished(10000));
}

void TestCommandLine::separateProfilesRunSeparately()
{
    // Another settings file is another instance, even with the runtime folder shared.
    Profile one, two;
    // QProcess cannot be copied, so the list holds shared pointers, which also end the processes
    // if a check returns early.
    QList<std::shared_ptr<QProcess>> launchers;
    for (Profile* profile : {&one, &two}) {
        QProcessEnvironment env = profile->environment(m_server);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        // Both use the first profile's runtime folder, so their sockets would collide if the name
        // did not depend on the profile.
        env.insert("XDG_RUNTIME_DIR", one.path("run"));
        launchers.append(std::make_shared<QProcess>());
        launchers.last()->setProcessEnvironment(env);
        launchers.last()->start(launcherBinary(), {"--verbose"});
        QVERIFY(launchers.last()->waitForStarted());
    }
    for (const auto& launcher : launchers) {
        // Each launcher gets a log of its own, which starts with what that process has written
        // since its start, so the order in which they get ready does not matter.
        ErrLog log{*launcher, {}};
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("Later starts hand over at"), 30000);
        QCOMPARE(launcher->state(), QProcess::Running);
    }
    // Sockets are listed only with QDir::System; QDir::Files would leave them out. Two of them
    // show that each launcher took a claim of its own.
    QCOMPARE(QDir(one.path("run")).entryList({"*.socket"}, QDir::System).size(), 2);
    for (const auto& launcher : launchers) {
        launcher->terminate();
        QVERIFY(launcher->waitForFinished(10000));
    }
}

void TestCommandLine::killedLauncherLeavesNoClaim()
{
    Profile profile;
    QProcessEnvironment env = profile.environment(m_server);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // Both rounds use the same profile: the first leaves its remains in the runtime folder and the
    // second has to start in spite of them.
    for (int start = 0; start < 2; ++start) {
        // The first is killed outright: its lock and socket stay behind, and the next start
        // must still take the window instead of handing over to nobody.
        QProcess launcher;
        launcher.setProcessEnvironment(env);
        launcher.start(launcherBinary(), {"--verbose"});
        QVERIFY(launcher.waitForStarted());
        ErrLog log{launcher, {}};
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("Later starts hand over at"), 30000);
        QVERIFY(!log.seen.contains("already runs"));
        // In the second round this also shows that the socket left behind was replaced and no
        // other was put beside it.
        QCOMPARE(QDir(profile.path("run")).entryList({"*.socket"}, QDir::System).size(), 1);
        // kill() sends SIGKILL, which a process cannot handle, so the launcher has no chance to
        // clean up.
        launcher.kill();
        QVERIFY(launcher.waitForFinished(10000));
    }
}

void TestCommandLine::applicationIcon()
{
    const QIcon icon = lkApplicationIcon();
    // The list is compared in order, so the sizes have to be reported from small to large and none
    // may be missing or added.
    QCOMPARE(
        icon.availableSizes(),
        QList<QSize>({{16, 16}, {24, 24}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}}));
    const QImage image = lkRenderApplicationIcon(64);
    QCOMPARE(image.size(), QSize(64, 64));
    QCOMPARE(image.pixelColor(0, 0).alpha(), 0);        // rounded corner
    QCOMPARE(image.pixelColor(32, 32).alpha(), 255);    // the ball
    QVERIFY(image.pixelColor(32, 32).lightness() < 80); // the ball's dark patch
    // A point near the left edge and away from the ball. Green has to lead by a clear margin
    // instead of matching one exact colour, so the shade may change a little: (40, 140, 60) would
    // pass, (90, 140, 60) would not.
    const QColor pitch = image.pixelColor(6, 20);
    QVERIFY(pitch.green() > pitch.red() + 60 && pitch.green() > pitch.blue() + 40);
}

// Creates the application object before the first slot runs. The server and the QTRY waits need
// its event loop, and the icon test needs Qt's GUI part.
QTEST_MAIN(TestCommandLine)
#include "tst_commandline.moc"
