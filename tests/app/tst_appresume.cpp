/*
 * Breaks a game download partway, by a dropped connection, a stalled server, a quit or a pause,
 * and checks that the launcher fetches just the missing bytes and still installs an archive with
 * the right hash. The fixture and the 3 MiB zip are made once and shared by the tests; a fresh
 * LKServedArchive per test scripts the fault and records requests and bytes sent. The archive and
 * index go into the fixture before the release check, and a download starts after build() has a
 * value. The streamed install is switched off throughout, so that a partial file exists to be
 * resumed.
 */
#include "appfixture.h"
#include "install/archive/download.h"
#include "statustexts.h"
#include "testzip.h"
#include "ui/segments.h"

#include <QAction>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

using State = LKStateIcon::State;
using Fault = LKServedArchive::Fault;
using FaultKind = LKServedArchive::FaultKind;

namespace {
const QString uuid = QStringLiteral("8510a4a7-0f91-4307-9542-1219f42e6cda");
const QString buildTime = QStringLiteral("2026-10-18T08:24:00Z");

QString sha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A real game zip with a large incompressible file, so a transfer takes many chunks.
QByteArray bigGameZip()
{
    // Noise does not shrink when zipped, so the archive stays above 3 MiB and the cuts at 1 and 2
    // MiB fall inside its body.
    return LKTestGame{
        .files = {{.path = "data.bin", .content = lkNoise(3 * 1024 * 1024, 2463534242u)}}}
        .zip();
}

} // namespace

class TestAppResume : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void connectionLostNoteThenInstalled();
    void notEnoughSpace();
    void stoppedMidway_data();
    void stoppedMidway();
    void pausedFromTheMenu();

private:
    // published is the size the index announces. It is separate from the bytes served, so a test
    // can announce a huge archive while serving a small one.
    std::unique_ptr<Launcher> ready(std::shared_ptr<LKServedArchive> served, qint64 published,
                                    Launcher::Options options = {});
    std::unique_ptr<AppFixture> m_fixture;
    QByteArray m_zip;
};

void TestAppResume::initTestCase()
{
    // Set before the fixture is made, so that local times come out the same on any machine.
    qputenv("TZ", "UTC");
    m_fixture = std::make_unique<AppFixture>();
    // A failure in initTestCase makes Qt Test skip the test functions, so they can rely on
    // m_fixture and m_zip.
    QVERIFY2(m_fixture->ok(), qPrintable(m_fixture->error()));
    m_zip = bigGameZip();
    QVERIFY(m_zip.size() > 3 * 1024 * 1024);
}

// Returns null when no build turns up within 10 seconds. QVERIFY cannot be used here because it
// returns without a value, so the callers check the pointer instead.
std::unique_ptr<Launcher> TestAppResume::ready(std::shared_ptr<LKServedArchive> served,
                                               qint64 published, Launcher::Options options)
{
    auto launcher = m_fixture->make(false, options);
    launcher->loadInstalled();
    AppFixture::Archive archive;
    archive.served = served;
    // The key has to equal the file name given to lkTestBuild below, which is how the announced
    // build leads to this archive.
    m_fixture->archives.insert("game.zip", archive);
    m_fixture->index = lkTestIndex({lkTestBuild(uuid, buildTime, "game.zip", published)});
    m_fixture->indexStatus = 200;
    launcher->checkRelease();
    // qWaitFor keeps the event loop running, which the reply to the release check needs.
    if (!QTest::qWaitFor([&] { return launcher->build().has_value(); }, 10000))
        return nullptr;
    return launcher;
}

void TestAppResume::connectionLostNoteThenInstalled()
{
    auto served = std::make_shared<LKServedArchive>();
    served->bytes = m_zip;
    served->etag = "\"v1\"";
    // The first response ends after 1048576 bytes, about a third of the archive.
    served->faults = {{FaultKind::close, 1024 * 1024}};
    Launcher::Options options;
    // The pause before the retry keeps the note on screen for 1.5 seconds, long enough for the
    // polling check below to catch it.
    options.downloadRetryDelaysMs = {1500};
    options.streamedInstall = false; // the partial download resumed
    auto launcher = ready(served, m_zip.size(), options);
    QVERIFY(launcher);
    launcher->startDownload(false);

    QTRY_COMPARE(lkText(*launcher, "statusNote"), "Połączenie zerwane. Wznawiam pobieranie…");
    // Between two attempts the launcher still counts as downloading: same title, working icon, the
    // megabyte already received, and busy.
    QCOMPARE(lkText(*launcher, "statusTitle"), statusText::downloading);
    QCOMPARE(lkControl<LKStateIcon>(*launcher, "statusIcon")->state(), State::working);
    QCOMPARE(lkText(*launcher, "progressText"), statusText::downloadingFiles + "1 MB z 3 MB");
    QVERIFY(launcher->busy());

    QTRY_VERIFY_WITH_TIMEOUT(!launcher->busy(), 20000);
    QCOMPARE(lkText(*launcher, "statusTitle"), statusText::upToDate);
    QVERIFY(launcher->installed());
    QCOMPARE(launcher->installed()->sha256, sha256(m_zip));
    QCOMPARE(served->requests.size(), 2);
    // Offsets count from zero, so after 1048576 bytes (0 to 1048575) the first missing one is
    // 1048576.
    QCOMPARE(served->requests[1].headers.value("range"), QByteArray("bytes=1048576-"));
    // Both responses together add up to one archive, so no byte was sent twice.
    QCOMPARE(served->bodyBytesSent, qint64(m_zip.size()));
    // No archive is left behind once installed.
    QCOMPARE(m_fixture->launcherFiles(), QStringList());
}

void TestAppResume::notEnoughSpace()
{
    auto served = std::make_shared<LKServedArchive>();
    served->bytes = m_zip;
    Launcher::Options options;
    options.streamedInstall = false; // the download's own check, before any request
    // 2^50 bytes are 2^30 = 1073741824 MB, the figure in the note below. The cast comes before the
    // shift, which would overflow an int.
    auto launcher = ready(served, qint64(1) << 50, options);
    QVERIFY(launcher);
    launcher->playTapped();
    QTRY_VERIFY(!launcher->busy());
    QCOMPARE(lkControl<LKStateIcon>(*launcher, "statusIcon")->state(), State::error);
    QCOMPARE(lkText(*launcher, "statusTitle"), statusText::downloadFailed);
    const QString note = lkText(*launcher, "statusNote");
    // The free space differs between machines, so the comparison stops just before that number.
    QVERIFY2(note.startsWith("Za mało miejsca na dysku. Potrzeba 1073741824 MB, wolne "),
             qPrintable(note));
    QCOMPARE(lkText(*launcher, "progressText"), statusText::downloadError);
    QVERIFY(served->requests.isEmpty());
    QVERIFY(!launcher->installed());
}

void TestAppResume::stoppedMidway_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::newRow("Cancel deletes the partial") << true;
    QTest::newRow("quitting keeps it for the next start") << false;
}

void TestAppResume::stoppedMidway()
{
    QFETCH(bool, cancel);
    const qint64 cut = 2 * 1024 * 1024;
    auto served = std::make_shared<LKServedArchive>();
    served->bytes = m_zip;
    served->etag = "\"v1\"";
    // The stall holds the transfer at 2 MB, so that both rows stop it at a known byte.
    served->faults = {{FaultKind::stall, cut}};
    Launcher::Options options;
    options.streamedInstall = false; // the partial download; the next start resumes it
    auto launcher = ready(served, m_zip.size(), options);
    QVERIFY(launcher);
    launcher->playTapped();
    // Stopping any earlier would leave a partial shorter than cut.
    QTRY_COMPARE(lkText(*launcher, "progressText"), statusText::downloadingFiles + "2 MB z 3 MB");
    const QString partial = LKDownload::partialPath(m_fixture->launcherDir(), uuid);
    QVERIFY(QFile::exists(partial));
    const QString baseDir = m_fixture->baseDir();

    if (cancel) {
        launcher->cancelTapped();
        // The cancelled download winds down in the event loop, so its files are looked at once the
        // launcher is idle.
        QTRY_VERIFY(!launcher->busy());
        QCOMPARE(lkText(*launcher, "statusTitle"), statusText::downloadCancelled);
        QCOMPARE(m_fixture->launcherFiles(), QStringList());
        return;
    }

    // Closing the window and ending the launcher is not Cancel.
    QVERIFY(launcher->windowShouldClose());
    // The first launcher has to be gone before the file is measured and before the second one
    // works in the same folder.
    launcher.reset();
    QCOMPARE(QFileInfo(partial).size(), cut);

    // The next start, with the same base folder, resumes where the first one stopped.
    Launcher next(m_fixture->settings());
    next.loadInstalled();
    next.checkRelease();
    QTRY_VERIFY(next.build().has_value());
    next.startDownload(false);
    QTRY_VERIFY_WITH_TIMEOUT(!next.busy(), 20000);
    QVERIFY(next.installed());
    QCOMPARE(next.installed()->sha256, sha256(m_zip));
    // served outlives both launchers, so its counts cover the two starts together: one request
    // from each.
    QCOMPARE(served->requests.size(), 2);
    QCOMPARE(served->requests[1].headers.value("range"), "bytes=" + QByteArray::number(cut) + '-');
    // If-Range asks for the rest only if the archive still has this ETag, so the tag has to
    // survive the restart along with the partial.
    QCOMPARE(served->requests[1].headers.value("if-range"), QByteArray("\"v1\""));
    QCOMPARE(served->bodyBytesSent, qint64(m_zip.size()));
    QVERIFY(QDir(baseDir).exists(QStringLiteral("Boiskor/Boiskor.app/AppRun")));
}

// The menu's actions as the player chooses them: a limit that keeps the download running long
// enough, the pause item, then Ctrl+P; the server sees nothing while paused, then the rest.
void TestAppResume::pausedFromTheMenu()
{
    auto served = std::make_shared<LKServedArchive>();
    served->bytes = m_zip;
    served->etag = "\"v1\"";
    Launcher::Options options;
    options.streamedInstall = false; // one request, then the resumed one
    auto launcher = m_fixture->make(false, options);
    AppFixture::Archive archive;
    archive.served = served;
    m_fixture->archives.insert("game.zip", archive);
    m_fixture->index = lkTestIndex({lkTestBuild(uuid, buildTime, "game.zip", m_zip.size())});
    m_fixture->indexStatus = 200;
    // The whole window with its menu.
    launcher->applicationDidFinishLaunching({"l"});
    // No explicit checkRelease() is needed here: the launch itself leads to the release check, so
    // the index had to be set before it.
    QTRY_VERIFY(launcher->build().has_value());
    // The Ctrl+P shortcut further down works only in an active window.
    QVERIFY(QTest::qWaitForWindowActive(launcher->window()));
    auto* pause = launcher->appMenu()->findChild<QAction*>("pauseAction");
    auto* limit = launcher->appMenu()->findChild<QAction*>("limitRate1");
    QVERIFY(pause && limit);
    limit->trigger();
    QCOMPARE(launcher->session().limitRate(), 1024 * 1024);
    QVERIFY(!pause->isEnabled());

    // Connected before the download starts, so that no signal is missed. The first argument is the
    // count of bytes received.
    QSignalSpy progress(&launcher->session(), &LKSession::downloadProgress);
    launcher->startDownload(false);
    // isEmpty() is tested first because last() must not be called on an empty list.
    QTRY_VERIFY_WITH_TIMEOUT(
        !progress.isEmpty() && progress.last().at(0).toLongLong() >= 1024 * 1024, 20000);
    QVERIFY(pause->isEnabled());
    QCOMPARE(pause->text(), QStringLiteral("Wstrzymaj pobieranie"));
    pause->trigger();
    QTRY_COMPARE(pause->text(), QStringLiteral("Wznów pobieranie"));
    QVERIFY(pause->isEnabled());
    // The connection closes within moments; from then on nothing reaches the server.
    QTest::qWait(1000);
    // The first second lets data already under way drain; the count taken then must not move
    // during the next one.
    const qint64 sent = served->bodyBytesSent;
    QTest::qWait(1000);
    QCOMPARE(served->bodyBytesSent, sent);
    QCOMPARE(served->requests.size(), 1);
    QVERIFY(launcher->busy());
    const qint64 written = progress.last().at(0).toLongLong();
    // Some of the archive has to be left, or resuming would have nothing to ask for.
    QVERIFY2(written < m_zip.size(), qPrintable(QString::number(written)));
    // The usual figures, those received so far.
    QCOMPARE(lkText(*launcher, "progressText"),
             QStringLiteral("Wstrzymano — %1 MB z 3 MB").arg(qRound(double(written) / (1 << 20))));

    // Resumed by its shortcut, as a player presses it.
    QTest::keyClick(launcher->window(), Qt::Key_P, Qt::ControlModifier);
    QTRY_COMPARE(pause->text(), QStringLiteral("Wstrzymaj pobieranie"));
    // The limit chosen above still applies to the rest, hence the longer wait.
    QTRY_VERIFY_WITH_TIMEOUT(!launcher->busy(), 30000);
    QCOMPARE(lkText(*launcher, "statusTitle"), statusText::upToDate);
    QVERIFY(launcher->installed());
    QCOMPARE(launcher->installed()->sha256, sha256(m_zip));
    // The one request after the pause starts at the byte received.
    QCOMPARE(served->requests.size(), 2);
    // The first request asked for no range and left no entry. The start is compared with the
    // launcher's own count of bytes, not with what the server sent.
    QCOMPARE(served->rangeStarts, QList<qint64>{written});
    QCOMPARE(served->requests[1].headers.value("range"),
             "bytes=" + QByteArray::number(written) + '-');
    QCOMPARE(served->requests[1].headers.value("if-range"), QByteArray("\"v1\""));
    QVERIFY(!pause->isEnabled());
}

QTEST_MAIN(TestAppResume)
#include "tst_appresume.moc"
