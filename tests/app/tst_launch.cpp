/*
 * Checks what the launcher does around starting a game: not at all after an update from the check
 * button, with an error when the game is missing or fails at once, and by quitting when it ends
 * well. Each test makes a launcher, installs an old record, attaches its spies and only then calls
 * applicationDidFinishLaunching. One fixture serves them all, so a test that sets indexStatus to
 * 500 puts 200 back at its end.
 */
#include "appfixture.h"
#include "statustexts.h"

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
    void gameFailingAtOnceStaysOnStatus_data();
    void gameFailingAtOnceStaysOnStatus();

private:
    std::unique_ptr<AppFixture> m_fixture;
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
    // Dated 18 October against the installed 1 October, so the launcher reports a newer build.
    // Archive name and size must match the entry above.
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
    // Time for a wrongly started game to write its marker and for the launcher to ask to quit.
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
    // The record is already loaded here, so the removal below happens behind the launcher's back.
    QVERIFY(launcher->installed());
    QVERIFY(QDir(m_fixture->gameDir() + "/Boiskor.app").removeRecursively()); // deleted outside
    // Waits for the failed index request to settle, so its message cannot later replace the start
    // error.
    QTRY_COMPARE(lkText(*launcher, "statusTitle"), statusText::noServer);

    launcher->playTapped();
    QTRY_COMPARE(lkText(*launcher, "statusTitle"), statusText::startFailed);
    QCOMPARE(lkControl<LKStateIcon>(*launcher, "statusIcon")->state(), State::error);
    QVERIFY(lkText(*launcher, "statusNote").contains("nie istnieje"));
    QCOMPARE(lkText(*launcher, "progressText"), statusText::noServer); // untouched
    QTest::qWait(1200);
    QVERIFY(terminate.isEmpty());
    m_fixture->indexStatus = 200;
}

void TestLaunch::gameFailingAtOnceStaysOnStatus_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("title"); // empty: the window leaves the stage to the game
    // The shell sends the signal to itself, so the process ends by signal 11 and not with an exit
    // code.
    QTest::newRow("crash") << QByteArray("kill -SEGV $$\n")
                           << "Gra zakończyła się zaraz po uruchomieniu (sygnał 11).";
    QTest::newRow("exit code") << QByteArray("exit 4\n")
                               << "Gra zakończyła się zaraz po uruchomieniu (kod 4).";
    QTest::newRow("ends well") << QByteArray("exit 0\n") << QString();
}

void TestLaunch::gameFailingAtOnceStaysOnStatus()
{
    QFETCH(QByteArray, script);
    QFETCH(QString, title);
    m_fixture->indexStatus = 500;
    auto launcher = m_fixture->make();
    m_fixture->installGame(R"({"uuid":"old","buildTime":"2026-10-01T08:24:00Z"})");
    QFile run(m_fixture->gameDir() + "/Boiskor.app/AppRun");
    // Truncating keeps the file's permissions, so the script stays as executable as the installed
    // one.
    QVERIFY(run.open(QIODevice::WriteOnly | QIODevice::Truncate));
    run.write("#!/bin/sh\n" + script);
    // Linux refuses to run a file that is still open for writing.
    run.close();
    QSignalSpy terminate(launcher.get(), &Launcher::terminateRequested);
    QSignalSpy finished(launcher.get(), &Launcher::operationFinished);
    launcher->applicationDidFinishLaunching({"boiskor-launcher"});
    QTRY_COMPARE(lkText(*launcher, "statusTitle"), statusText::noServer);
    // Drops whatever was reported during start-up, so the first entry below belongs to playTapped.
    finished.clear();

    launcher->playTapped();
    QTRY_COMPARE(finished.size(), 1);
    // The second argument is the success flag: true for "ends well", whose title is empty, and
    // false for the other two rows.
    QCOMPARE(finished.first().at(1).toBool(), title.isEmpty());
    if (title.isEmpty()) {
        QTRY_COMPARE(terminate.size(), 1);
    } else {
        QCOMPARE(lkText(*launcher, "statusTitle"), title);
        QCOMPARE(lkControl<LKStateIcon>(*launcher, "statusIcon")->state(), State::error);
        // The failure is already reported by now; this short wait would catch a quit request that
        // follows it.
        QTest::qWait(300);
        QVERIFY(terminate.isEmpty());
    }
    m_fixture->indexStatus = 200;
}

QTEST_MAIN(TestLaunch)
#include "tst_launch.moc"
