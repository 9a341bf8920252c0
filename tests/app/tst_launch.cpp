#include "appfixture.h"
#include "sample_release.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

using State = LKStateIcon::State;

class TestLaunch : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void playOnFirstStartInstallsAndStartsSampleGame();
    void updateFromCheckButtonDoesNotStartGame();
    void missingGameReportsErrorAndStaysOpen();

private:
    QByteArray sampleZip() const;
    std::unique_ptr<AppFixture> m_fixture;
    QTemporaryDir m_markers;
};

void TestLaunch::initTestCase()
{
    m_fixture = std::make_unique<AppFixture>();
    QVERIFY2(m_fixture->ok(), qPrintable(m_fixture->error()));
    qputenv("BOISKOR_SAMPLE_GAME_QUIT_MS", "3000"); // the started game ends by itself
}

QByteArray TestLaunch::sampleZip() const
{
    QFile file(QStringLiteral(LK_SAMPLE_GAME_ZIP));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void TestLaunch::playOnFirstStartInstallsAndStartsSampleGame()
{
    const QByteArray zip = sampleZip();
    QVERIFY(!zip.isEmpty());
    const QString marker = m_markers.filePath("sample-game");
    qputenv("BOISKOR_SAMPLE_GAME_MARKER", marker.toLocal8Bit());
    m_fixture->archives.insert("sample.zip", {zip});
    m_fixture->index =
        lkTestIndex({lkTestBuild("5d2b8f4e", "2026-10-18T08:24:00Z", "sample.zip", zip.size())});

    auto launcher = m_fixture->make();
    QSignalSpy terminate(launcher.get(), &Launcher::terminateRequested);
    launcher->applicationDidFinishLaunching({"boiskor-launcher"});
    QTRY_COMPARE(lkText(*launcher, "statusTitle"), QString("Gra nie jest zainstalowana."));

    launcher->playTapped();
    QVERIFY(launcher->busy());
    QVERIFY(launcher->playAfterInstall());
    // The game is started as the installation completes; the launcher ends 0.8 s later.
    QVERIFY(QTest::qWaitFor([&] { return !launcher->busy(); }, 20000));
    QElapsedTimer sinceStart;
    sinceStart.start();
    QCOMPARE(lkText(*launcher, "progressText"), "Gotowe. Gra jest zainstalowana.");
    QVERIFY(QTest::qWaitFor([&] { return !terminate.isEmpty(); }, 5000));
    QVERIFY2(sinceStart.elapsed() >= 700, "the launcher must not end at once");

    // The sample game really runs, in the game folder.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 10000);
    QFile written(marker);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(QDir(QString::fromLocal8Bit(written.readAll()).trimmed()).canonicalPath(),
             QDir(m_fixture->gameDir()).canonicalPath());
    QCOMPARE(terminate.size(), 1);
}

void TestLaunch::updateFromCheckButtonDoesNotStartGame()
{
    const QString marker = m_markers.filePath("update");
    qputenv("BOISKOR_TEST_MARKER", marker.toLocal8Bit());
    const QByteArray zip = lkTestGameZip();
    m_fixture->archives.insert("game.zip", {zip});
    m_fixture->index =
        lkTestIndex({lkTestBuild("new", "2026-10-18T08:24:00Z", "game.zip", zip.size())});

    auto launcher = m_fixture->make();
    m_fixture->installGame(R"({"uuid":"old","buildTime":"2026-10-01T08:24:00Z"})");
    QSignalSpy terminate(launcher.get(), &Launcher::terminateRequested);
    launcher->applicationDidFinishLaunching({"boiskor-launcher"});
    QTRY_COMPARE(launcher->availability(), LKAvailability::newer);
    launcher->checkTapped();
    QVERIFY(launcher->busy());
    QTRY_VERIFY_WITH_TIMEOUT(!launcher->busy(), 20000);
    QCOMPARE(launcher->installed()->uuid, "new");
    QTest::qWait(1200);
    QVERIFY(!QFile::exists(marker));
    QVERIFY(terminate.isEmpty());
}

void TestLaunch::missingGameReportsErrorAndStaysOpen()
{
    m_fixture->indexStatus = 500;
    auto launcher = m_fixture->make();
    m_fixture->installGame(R"({"uuid":"old","buildTime":"2026-10-01T08:24:00Z"})");
    QSignalSpy terminate(launcher.get(), &Launcher::terminateRequested);
    launcher->applicationDidFinishLaunching({"boiskor-launcher"});
    QVERIFY(launcher->installed());
    QVERIFY(QDir(m_fixture->gameDir() + "/Boiskor.app").removeRecursively()); // deleted outside
    QTRY_COMPARE(lkText(*launcher, "statusTitle"), QString("Brak połączenia z serwerem."));

    launcher->playTapped();
    QTRY_COMPARE(lkText(*launcher, "statusTitle"), QString("Nie udało się uruchomić gry."));
    QCOMPARE(lkControl<LKStateIcon>(*launcher, "statusIcon")->state(), State::error);
    QVERIFY(lkText(*launcher, "statusNote").contains("nie istnieje"));
    QCOMPARE(lkText(*launcher, "progressText"), "Brak połączenia z serwerem."); // untouched
    QTest::qWait(1200);
    QVERIFY(terminate.isEmpty());
    m_fixture->indexStatus = 200;
}

QTEST_MAIN(TestLaunch)
#include "tst_launch.moc"
