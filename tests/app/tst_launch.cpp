/*
 * Plays two user stories against a Launcher built by the shared AppFixture: an update fetched with
 * the check button, and a press of Play after the game's bundle has vanished. Both listen to
 * terminateRequested and expect it to stay silent. Index and status live on the fixture and
 * outlast a test, so the second test puts the status back to 200.
 */
#include "appfixture.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

using State = LKStateIcon::State;

class TestLaunch : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void updateFromCheckButtonDoesNotStartGame();
    void missingGameReportsErrorAndStaysOpen();

private:
    std::unique_ptr<AppFixture> m_fixture;
    // A fresh directory for each run, so a marker file left by an earlier run cannot be mistaken
    // for a started game.
    QTemporaryDir m_markers;
};

void TestLaunch::initTestCase()
{
    m_fixture = std::make_unique<AppFixture>();
    QVERIFY2(m_fixture->ok(), qPrintable(m_fixture->error()));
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
    // An absence cannot be waited for, so a fixed pause gives a late start or quit request time to
    // show.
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
    // The start-up check must have failed first, or its late answer could replace the title that
    // Play sets.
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
