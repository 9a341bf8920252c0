/*
 * Serves a release list with an expired signature and follows the refusal through both ways in,
 * the window and the command-line check. initTestCase() makes a key, hands its public half to the
 * launcher through the environment and signs the list; both tests then reuse that fixture. Each
 * installs an older game first, so that a newer build would be on offer if the list were accepted.
 */
#include "app/cli/check.h"
#include "appfixture.h"
#include "signer.h"

#include <QBuffer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

namespace {
const QByteArray oldRecord = R"({"uuid":"old","buildTime":"2026-10-01T08:24:00Z"})";
} // namespace

// A release check the publisher's signature does not confirm: nothing is downloaded, the
// status says why, and the installed game still starts.
class TestTrustCheck : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void expiredIndexStillPlays();
    void commandLineReportsRefusal();

private:
    std::unique_ptr<AppFixture> m_fixture;
    QTemporaryDir m_dir;
};

void TestTrustCheck::initTestCase()
{
    // State and keys are kept in the test's own folder, and the variables are set before a
    // launcher is made.
    qputenv("XDG_STATE_HOME", m_dir.filePath("state").toLocal8Bit());
    m_fixture = std::make_unique<AppFixture>();
    QVERIFY2(m_fixture->ok(), qPrintable(m_fixture->error()));

    const auto key = LKSigningKey::generate();
    QVERIFY(key);
    QFile keys(m_dir.filePath("keys.txt"));
    QVERIFY(keys.open(QIODevice::WriteOnly));
    keys.write(lkPublicKeyLine(key->publicKey()) + "\n");
    keys.close();
    qputenv("BOISKOR_LAUNCHER_TRUSTED_KEYS", keys.fileName().toLocal8Bit());

    // A newer build whose signed statement expired yesterday.
    const QByteArray zip = lkTestGameZip();
    m_fixture->archives.insert("game.zip", {zip});
    m_fixture->index =
        lkTestIndex({lkTestBuild("new", "2026-10-18T08:24:00Z", "game.zip", zip.size())});
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Valid from fifteen days ago until yesterday, so the signature itself matches and only the
    // date fails. The statement is made from the fixture's index, which has to be set first.
    m_fixture->indexEnvelope = lkSignedEnvelope(
        *key, lkIndexStatementJson(5, now.addDays(-15), now.addDays(-1), m_fixture->index));
}

void TestTrustCheck::expiredIndexStillPlays()
{
    const QString marker = m_dir.filePath("started");
    qputenv("BOISKOR_TEST_MARKER", marker.toLocal8Bit());
    auto launcher = m_fixture->make(true); // automatic updates on
    m_fixture->installGame(oldRecord);
    const qsizetype before = m_fixture->requestCount();
    launcher->applicationDidFinishLaunching({"boiskor-launcher"});
    QTRY_COMPARE_WITH_TIMEOUT(lkText(*launcher, "statusTitle"), "Podpis listy wydań wygasł.",
                              15000);
    QCOMPARE(lkText(*launcher, "statusNote"), "Sprawdź datę i godzinę w systemie.");
    QCOMPARE(lkControl<LKStateIcon>(*launcher, "statusIcon")->state(), LKStateIcon::State::error);
    QCOMPARE(launcher->session().trust(), LKTrust::refused);
    QVERIFY(!launcher->build());
    // Automatic updates are on, so an update begun by mistake gets 300 ms to show itself before
    // busy() and the request count are read.
    QTest::qWait(300);
    QVERIFY(!launcher->busy());
    QCOMPARE(m_fixture->requestCount() - before, 2); // the index and its envelope, no archive

    QSignalSpy terminate(launcher.get(), &Launcher::terminateRequested);
    // Playing needs no accepted list: the marker shows that the game ran, and the uuid that it is
    // still the old one.
    launcher->playTapped();
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 15000);
    QCOMPARE(launcher->installed()->uuid, "old");
    QTRY_COMPARE(terminate.size(), 1);
}

void TestTrustCheck::commandLineReportsRefusal()
{
    auto launcher = m_fixture->make(false);
    m_fixture->installGame(oldRecord);
    QBuffer out, err;
    out.open(QIODevice::WriteOnly);
    err.open(QIODevice::WriteOnly);
    LKCommandLine command;
    command.mode = LKCommandLine::Mode::check;
    command.json = true;
    // The buffers are declared before the runner and so outlive it. The runner works on the
    // session of a launcher that is not started here.
    LKCheckCommand runner(launcher->session(), command, out, err);
    QSignalSpy finished(&runner, &LKCliCommand::finished);
    runner.start();
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 15000);
    QCOMPARE(finished.first().first().toInt(), 1);
    const QJsonObject report = QJsonDocument::fromJson(out.data()).object();
    QCOMPARE(report.value("trust").toString(), "refused");
    QCOMPARE(report.value("trustReason").toString(), "expired");
    QCOMPARE(report.value("title").toString(), "Podpis listy wydań wygasł.");
    QCOMPARE(report.value("exitCode").toInt(), 1);
    QCOMPARE(report.value("ok").toBool(), false);
}

QTEST_MAIN(TestTrustCheck)
#include "tst_trustcheck.moc"
