/*
 * Runs the launcher against a local test server, first as a Launcher object inside the test
 * process, then as the built program in a child process. The two tests share one temporary folder
 * and depend on their order: the second updates the installation that the first leaves in base.
 * Settings for the launcher and the game travel through environment variables, which child
 * processes inherit. The first test follows the launcher through its labels and signals, the
 * second only through the files it leaves on disk.
 */
#include "app/launcher.h"
#include "install/place/record.h"
#include "sample_release.h"
#include "statustexts.h"
#include "testserver.h"
#include "ui/button.h"
#include "ui/label.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

// The whole journey against the published sample game: a first start that installs and
// starts it with one click, then a second run of the real program that updates by itself.
class TestEndToEnd : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void firstStartPlayInstallsAndStartsGame();
    void secondRunUpdatesByItselfWithoutStartingGame();

private:
    QString label(Launcher& launcher, const char* name)
    {
        return launcher.window()->findChild<LKLabel*>(name)->text();
    }

    QTemporaryDir m_dir;
    LKTestServer m_server;
};

void TestEndToEnd::initTestCase()
{
    QVERIFY2(m_server.ok(), qPrintable(m_server.error()));
    m_server.setHandler(LKHttpsServer::folderHandler(QStringLiteral(LK_SAMPLE_RELEASE_ROOT)));
    // Set before any Launcher exists. The second test starts from a copy of this environment and
    // replaces the server address with its own.
    qputenv("BOISKOR_LAUNCHER_SERVER", m_server.baseUrl().toLatin1());
    // Moves temporary files into m_dir, so that both tests can look there for leftover
    // bk-launcher-* files.
    qputenv("TMPDIR", m_dir.path().toLocal8Bit());
    qputenv("BOISKOR_SAMPLE_GAME_QUIT_MS", "3000");
}

void TestEndToEnd::firstStartPlayInstallsAndStartsGame()
{
    const QString marker = m_dir.filePath("first-run-marker");
    qputenv("BOISKOR_SAMPLE_GAME_MARKER", marker.toLocal8Bit());
    LKSettings settings(m_dir.filePath("settings.ini"));
    settings.setBaseDir(m_dir.filePath("base"));
    Launcher launcher(settings);
    QSignalSpy terminate(&launcher, &Launcher::terminateRequested);
    launcher.applicationDidFinishLaunching({"boiskor-launcher"});
    QTRY_COMPARE(label(launcher, "statusTitle"), statusText::notInstalled);

    auto* play = launcher.window()->findChild<LKButton*>("play");
    QCOMPARE(play->title(), QString("Pobierz i graj"));
    QTest::mouseClick(play, Qt::LeftButton);
    // The click must make the launcher busy at once, or the wait below would end before any work
    // began.
    QVERIFY(launcher.busy());
    QVERIFY(QTest::qWaitFor([&] { return !launcher.busy(); }, 30000));
    // The clock starts when polling notices the end of the installation, a little late, so the
    // check below asks for 700 ms and not the full 800.
    QElapsedTimer sinceInstalled;
    sinceInstalled.start();
    QCOMPARE(label(launcher, "progressText"), statusText::installed);
    QCOMPARE(launcher.installed()->uuid, QString(LK_SAMPLE_BUILD_UUID));

    // The sample game runs from the game folder; the launcher ends 0.8 s after starting it.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 15000);
    QFile written(marker);
    QVERIFY(written.open(QIODevice::ReadOnly));
    // The marker holds the folder the game ran in. Canonical paths keep a symbolic link in the
    // temporary path from failing the comparison.
    QCOMPARE(QDir(QString::fromLocal8Bit(written.readAll()).trimmed()).canonicalPath(),
             QDir(m_dir.filePath("base/Boiskor")).canonicalPath());
    QVERIFY(QTest::qWaitFor([&] { return !terminate.isEmpty(); }, 5000));
    QVERIFY(sinceInstalled.elapsed() >= 700);
    QVERIFY(QDir(m_dir.path()).entryList({"bk-launcher-*"}, QDir::Files).isEmpty());
}

void TestEndToEnd::secondRunUpdatesByItselfWithoutStartingGame()
{
    const QString gameDir = m_dir.filePath("base/Boiskor");
    QVERIFY2(QFile::exists(gameDir + "/.launcher.json"), "needs the first run's installation");

    // A newer build is published, the way the development server's release is made.
    const QString root = m_dir.filePath("newer-release");
    const QString uuid = QStringLiteral("0f6c2a9e-4b1d-4f57-9a83-2d5e7b1c6a40");
    // One day ahead, so the build counts as newer whenever the sample was built.
    const QString time =
        QDateTime::currentDateTimeUtc().addDays(1).toString("yyyy-MM-ddTHH:mm:ssZ");
    QProcess publish;
    publish.start(LK_CMAKE_COMMAND,
                  {"-D", "ZIP=" LK_SAMPLE_GAME_ZIP, "-D", "ROOT=" + root, "-D", "UUID=" + uuid,
                   "-D", "BUILD_TIME=" + time, "-D", "PLATFORM=" LK_SAMPLE_PLATFORM, "-P",
                   LK_PUBLISH_RELEASE_SCRIPT});
    QVERIFY(publish.waitForFinished(30000));
    QCOMPARE(publish.exitCode(), 0);
    LKTestServer server(false);
    QVERIFY2(server.ok(), qPrintable(server.error()));
    server.setHandler(LKHttpsServer::folderHandler(root));

    // The real program, off-screen, with its own settings: the switch on.
    const QString config = m_dir.filePath("config");
    QVERIFY(QDir().mkpath(config + "/Boiskor"));
    // This is where QSettings looks on Linux, below XDG_CONFIG_HOME, for organization and
    // application.
    QFile ini(config + "/Boiskor/Boiskor Launcher.conf");
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write("[General]\nauto=true\nbaseDir=" + m_dir.filePath("base").toUtf8() + "\n");
    ini.close();
    const QString marker = m_dir.filePath("second-run-marker");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_CONFIG_HOME", config);
    env.insert("BOISKOR_LAUNCHER_SERVER", server.baseUrl());
    env.insert("BOISKOR_LAUNCHER_CA_FILE", server.certificates().caFile);
    env.insert("BOISKOR_SAMPLE_GAME_MARKER", marker);
    // Declared after the server, so on an early return it is destroyed first, which kills the
    // program while the server still exists.
    QProcess launcher;
    launcher.setProcessEnvironment(env);
    launcher.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    launcher.start(qEnvironmentVariable("LK_TEST_BINARY_DIR") + "/src/app/boiskor-launcher");
    QVERIFY(launcher.waitForStarted());

    // Reads the record from disk on each poll. A record that cannot be loaded gives an empty
    // string, and polling goes on.
    const auto installedUuid = [&] {
        const auto record = lkLoadInstalled(lkLocation(m_dir.filePath("base")));
        return record ? record->uuid : QString();
    };
    QTRY_COMPARE_WITH_TIMEOUT(installedUuid(), uuid, 30000);
    // Longer than the 0.8 s after which a started game would make the launcher quit.
    QTest::qWait(1500);
    QCOMPARE(launcher.state(), QProcess::Running); // no game start, so no quitting
    QVERIFY(!QFile::exists(marker));
    QVERIFY(QDir(m_dir.path()).entryList({"bk-launcher-*"}, QDir::Files).isEmpty());
    launcher.terminate();
    QVERIFY(launcher.waitForFinished(10000));
}

QTEST_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
