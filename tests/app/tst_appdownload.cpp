/*
 * Tests downloading and installing with real Launcher objects against the fixture's local server.
 * A typical test calls ready(), which publishes one build and waits until the launcher's check has
 * found it, then starts the download, waits until busy() falls, and compares the texts shown, the
 * installed record and the files on disk. Tests that need hooks or automatic updates go through
 * the same steps themselves. One fixture serves the whole class, so an index or archive set by one
 * test stays published until another replaces it, while each make() brings a new base folder.
 */
#include "appfixture.h"
#include "archiveserver.h"
#include "install/archive/partial.h"
#include "install/place/lock.h"
#include "install/place/record.h"
#include "platform/disk.h"
#include "statustexts.h"
#include "ui/segments.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QTest>
#include <QThreadPool>

using State = LKStateIcon::State;

namespace {
const QString uuid = QStringLiteral("8510a4a7-0f91-4307-9542-1219f42e6cda");
const QString buildTime = QStringLiteral("2026-10-18T08:24:00Z");
// The identity of the game that installGame() puts in place before an update. Its uuid differs
// from the published one, so finding it again at the end shows that the earlier game is still
// there.
const QByteArray oldRecord =
    R"({"uuid":"76cb15d3-362e-4250-aa6c-f243b541e8ad","buildTime":"2026-10-12T12:32:00Z"})";
} // namespace

class TestAppDownload : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void firstInstallation();
    void updateReplacesPreviousGame();
    void failures_data();
    void failures();
    void cancelDuringTransfer();
    void installationKeepsBuildItStartedWith();
    void stopDuringInstallation_data();
    void stopDuringInstallation();
    void emptyIdentityNotReplacedAutomatically();
    void startUpRepairsInterruptedSwap();
    void secondControllerWaitsItsTurn();
    void baseFolderRefused_data();
    void baseFolderRefused();

private:
    // Publishes the archive as the one build and runs a check, so the launcher knows it.
    // streamed false: always the whole archive first, for what the partial download does.
    std::unique_ptr<Launcher> ready(const AppFixture::Archive& archive, qint64 publishedSize = -1,
                                    bool installed = false, bool streamed = true);
    bool waitIdle(Launcher& launcher);
    QStringList leftovers() const;
    std::unique_ptr<AppFixture> m_fixture;
};

void TestAppDownload::initTestCase()
{
    // The expected texts show build times as the index gives them, "2026-10-18T08:24:00Z" as
    // "2026-10-18 08:24". In another time zone the local time would differ.
    qputenv("TZ", "UTC");
    m_fixture = std::make_unique<AppFixture>();
    QVERIFY2(m_fixture->ok(), qPrintable(m_fixture->error()));
}

std::unique_ptr<Launcher> TestAppDownload::ready(const AppFixture::Archive& archive,
                                                 qint64 publishedSize, bool installed,
                                                 bool streamed)
{
    Launcher::Options options;
    options.streamedInstall = streamed;
    // Short pauses between attempts keep the failure cases well within the 20 seconds that
    // waitIdle() allows.
    options.downloadRetryDelaysMs = {10, 10, 10};
    auto launcher = m_fixture->make(false, options);
    // The game goes in after make(), which chooses the base folder, and before loadInstalled(),
    // which reads the record.
    if (installed)
        m_fixture->installGame(oldRecord);
    launcher->loadInstalled();
    m_fixture->archives.insert("game.zip", archive);
    // A negative publishedSize stands for the real length; any other value can make the index
    // disagree with what the server sends. An archive answered through its served member has empty
    // bytes, so its size has to be passed in.
    m_fixture->index = lkTestIndex({lkTestBuild(
        uuid, buildTime, "game.zip", publishedSize >= 0 ? publishedSize : archive.bytes.size())});
    m_fixture->indexStatus = 200;
    launcher->checkRelease();
    // The caller checks for null. QVERIFY cannot be used here, since it leaves with a plain return
    // and this function has a result.
    if (!QTest::qWaitFor([&] { return launcher->build().has_value(); }, 10000))
        return nullptr;
    return launcher;
}

// Runs the event loop until the operation ends, and gives false after 20 seconds. It returns true
// at once when nothing is running, so tests check busy() first, and it says nothing about success,
// which they read from the texts and files.
bool TestAppDownload::waitIdle(Launcher& launcher)
{
    return QTest::qWaitFor([&] { return !launcher.busy(); }, 20000);
}

QStringList TestAppDownload::leftovers() const
{
    // Archives anywhere the launcher keeps them; a partial kept for resuming is not one.
    QStringList found = QDir(m_fixture->tempDir()).entryList({"bk-launcher-*"}, QDir::Files);
    // launcherFiles() has already left out the lock. Here "x.zip" counts as left behind and
    // "x.zip.part" does not.
    for (const QString& name : m_fixture->launcherFiles())
        if (!name.contains(QStringLiteral(".zip.part")))
            found.append(name);
    return found;
}

void TestAppDownload::firstInstallation()
{
    const QByteArray zip = lkTestGameZip();
    auto launcher = ready({zip});
    QVERIFY(launcher);
    launcher->startDownload(false);
    QVERIFY(launcher->busy());
    // The test has not gone back to the event loop since startDownload(), so these are the texts
    // set at the very start.
    QCOMPARE(lkText(*launcher, "statusTitle"), statusText::downloading);
    QCOMPARE(lkText(*launcher, "statusNote"), statusText::keepOpen);
    // The zip is so small that both figures come out as 0 MB.
    QCOMPARE(lkText(*launcher, "progressText"), statusText::downloadingFiles + "0 MB z 0 MB");
    // With no game installed there is no date to show on the left, and "brak" takes its place.
    QCOMPARE(lkText(*launcher, "progressVersion"), "Wersja brak → 2026-10-18 08:24");
    QVERIFY(waitIdle(*launcher));

    QCOMPARE(lkText(*launcher, "statusTitle"), statusText::upToDate);
    QCOMPARE(lkText(*launcher, "progressText"), statusText::installed);
    QCOMPARE(lkControl<LKSegments>(*launcher, "segments")->fraction(), 1.0);
    QVERIFY(launcher->installed());
    // Worked out from the bytes that were served, so the digest the launcher records is compared
    // with an independent one.
    const QString digest =
        QString::fromLatin1(QCryptographicHash::hash(zip, QCryptographicHash::Sha256).toHex());
    QCOMPARE(launcher->installed()->sha256, digest);
    QCOMPARE(launcher->availability(), LKAvailability::current);

    QFile record(m_fixture->gameDir() + "/.launcher.json");
    QVERIFY(record.open(QIODevice::ReadOnly));
    // Compared byte for byte, so the order of the keys and the lack of spaces are fixed as well.
    QCOMPARE(record.readAll(), QByteArray(R"({"uuid":")") + uuid.toLatin1() + R"(","buildTime":")" +
                                   buildTime.toLatin1() + R"(","sha256":")" + digest.toLatin1() +
                                   "\"}");
    // Unpacking has to bring back the execute permission stored in the zip, or the game could not
    // be started.
    QVERIFY(QFileInfo(m_fixture->gameDir() + "/Boiskor.app/AppRun").isExecutable());
    QVERIFY(leftovers().isEmpty());
}

void TestAppDownload::updateReplacesPreviousGame()
{
    auto launcher = ready({lkTestGameZip("nowa-mapa.dat")}, -1, true);
    QVERIFY(launcher);
    // A file that the new zip does not hold. The update replaces the game folder as a whole
    // instead of unpacking over it, so this file has to be gone afterwards.
    QFile added(m_fixture->gameDir() + "/zapis-gracza.txt");
    QVERIFY(added.open(QIODevice::WriteOnly));
    added.close();
    QCOMPARE(launcher->availability(), LKAvailability::newer);

    // With a newer build known, this button starts the download rather than another check.
    launcher->checkTapped(); // "Pobierz aktualizację"
    QVERIFY(launcher->busy());
    QCOMPARE(lkText(*launcher, "progressVersion"), "Wersja 2026-10-12 12:32 → 2026-10-18 08:24");
    QVERIFY(waitIdle(*launcher));
    QCOMPARE(launcher->installed()->uuid, uuid);
    QVERIFY(QFile::exists(m_fixture->gameDir() + "/nowa-mapa.dat"));
    QVERIFY(!QFile::exists(m_fixture->gameDir() + "/zapis-gracza.txt"));
    // Hidden entries are listed too, so a staging or swap folder left beside the game would show
    // up here.
    QCOMPARE(QDir(m_fixture->baseDir())
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList({".Boiskor-launcher", "Boiskor"}));
    QVERIFY(leftovers().isEmpty());
}

void TestAppDownload::failures_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("mode");
    QTest::addColumn<qint64>("publishedSize"); // -1: the real size
    QTest::addColumn<QString>("note");

    const QByteArray zip = lkTestGameZip();
    const QString network = "Błąd sieci. Sprawdź połączenie i spróbuj ponownie.";
    QTest::newRow("status 404") << zip << 404 << int(AppFixture::Archive::normal) << qint64(-1)
                                << "Serwer odpowiedział kodem 404.";
    QTest::newRow("status 500") << zip << 500 << int(AppFixture::Archive::normal) << qint64(-1)
                                << "Serwer odpowiedział kodem 500.";
    QTest::newRow("connection closed mid-transfer")
        << zip << 200 << int(AppFixture::Archive::closeMidway) << qint64(-1) << network;
    // The archive arrives whole, but the index promises one byte more, so only the comparison with
    // the index can fail.
    QTest::newRow("size mismatch")
        << zip << 200 << int(AppFixture::Archive::normal) << qint64(zip.size() + 1)
        << "Pobrany plik ma zły rozmiar. Spróbuj ponownie.";
    // These 4096 bytes match the published size, so the file passes the size check and fails only
    // at unpacking.
    QTest::newRow("not a zip") << QByteArray(4096, 'z') << 200 << int(AppFixture::Archive::normal)
                               << qint64(-1) << "Nie udało się rozpakować paczki z grą.";
    // Without a Content-Length the transfer of half the zip looks complete. Only the size from the
    // index shows that bytes are missing.
    QTest::newRow("truncated without length (size check)")
        << zip.left(zip.size() / 2) << 200 << int(AppFixture::Archive::noLength)
        << qint64(zip.size()) << "Pobrany plik ma zły rozmiar. Spróbuj ponownie.";
}

void TestAppDownload::failures()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, status);
    QFETCH(int, mode);
    QFETCH(qint64, publishedSize);
    QFETCH(QString, note);

    // Installed is true, so there is an earlier game whose survival can be checked after the
    // failure.
    auto launcher = ready({bytes, status, AppFixture::Archive::Mode(mode)}, publishedSize, true);
    QVERIFY(launcher);
    launcher->checkTapped();
    QVERIFY(launcher->busy());
    QVERIFY(waitIdle(*launcher));
    QCOMPARE(lkControl<LKStateIcon>(*launcher, "statusIcon")->state(), State::error);
    QCOMPARE(lkText(*launcher, "statusTitle"), statusText::downloadFailed);
    QCOMPARE(lkText(*launcher, "statusNote"), note);
    QCOMPARE(lkText(*launcher, "progressText"), statusText::downloadError);
    // The bar returns to empty instead of staying at the share it had reached.
    QCOMPARE(lkControl<LKSegments>(*launcher, "segments")->fraction(), 0.0);
    // The installed game is untouched and nothing is left behind.
    QCOMPARE(lkLoadInstalled(lkLocation(m_fixture->baseDir()))->uuid,
             "76cb15d3-362e-4250-aa6c-f243b541e8ad");
    QVERIFY(leftovers().isEmpty());
}

void TestAppDownload::cancelDuringTransfer()
{
    // Half the archive arrives, with what resuming it needs, and then the server falls silent.
    auto served = std::make_shared<LKServedArchive>();
    // The test cancels before the transfer ends and nothing is unpacked, so the content need not
    // be a zip.
    served->bytes = QByteArray(200000, 'x');
    served->etag = "\"v1\"";
    served->faults = {{LKServedArchive::FaultKind::stall, 100000}};
    AppFixture::Archive archive;
    archive.served = served;
    // With streaming off the archive is stored first, which gives a partial file to measure. The
    // size is passed because archive.bytes is empty here.
    auto launcher = ready(archive, served->bytes.size(), false, false);
    QVERIFY(launcher);
    // With no game installed, Play starts the installation and remembers that the game is to be
    // started afterwards.
    launcher->playTapped();
    QVERIFY(launcher->busy());
    QVERIFY(launcher->playAfterInstall());
    const QString partial = lkPartialPath(m_fixture->launcherDir(), uuid);
    const QString resumeRecord = lkResumeRecordPath(partial);
    // Cancelling has to wait until both files exist. Earlier, the checks at the end could pass
    // merely because nothing had been written yet.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(partial).size() == 100000 && QFileInfo::exists(resumeRecord),
                             20000);
    launcher->cancelTapped();
    QVERIFY(waitIdle(*launcher));
    // A cancelled download counts as a normal outcome, so the icon shows ok and not error.
    QCOMPARE(lkControl<LKStateIcon>(*launcher, "statusIcon")->state(), State::ok);
    QCOMPARE(lkText(*launcher, "statusTitle"), statusText::downloadCancelled);
    QCOMPARE(lkText(*launcher, "statusNote"), statusText::gameUnchanged);
    QCOMPARE(lkText(*launcher, "progressText"), statusText::cancelled);
    QCOMPARE(lkControl<LKSegments>(*launcher, "segments")->fraction(), 0.0);
    QVERIFY(!launcher->installed());
    QVERIFY(leftovers().isEmpty());
    // Cancel, unlike closing, leaves nothing to resume.
    QVERIFY(!QFileInfo::exists(partial));
    QVERIFY(!QFileInfo::exists(resumeRecord));
    // leftovers() passes over names with ".zip.part", while launcherFiles() lists them, so this
    // also catches a partial under another name.
    QCOMPARE(m_fixture->launcherFiles(), QStringList());
}

void TestAppDownload::installationKeepsBuildItStartedWith()
{
    // The 700 ms delay leaves time for the second index to arrive before the archive does.
    auto launcher = ready({lkTestGameZip(), 200, AppFixture::Archive::delayed});
    QVERIFY(launcher);
    // A check started before the download answers while the archive is still on its way
    // and publishes another build; the running download still installs its own.
    m_fixture->index = lkTestIndex({lkTestBuild("other", buildTime, "other.zip", 5)});
    launcher->checkRelease();
    launcher->startDownload(false);
    // The launcher now knows "other" while the first download is still running. No "other.zip" is
    // published, so going over to that build would end in a 404 instead of an installation.
    QTRY_COMPARE(launcher->build()->uuid, QString("other"));
    QVERIFY(launcher->busy());
    QVERIFY(waitIdle(*launcher));
    QCOMPARE(launcher->installed()->uuid, uuid);
}

void TestAppDownload::stopDuringInstallation_data()
{
    QTest::addColumn<QByteArray>("point"); // where the installation waits for the test
    QTest::addColumn<bool>("quit");        // the controller goes away instead of Cancel
    QTest::addColumn<bool>("completes");
    QTest::newRow("cancel while unpacking") << QByteArray("entry") << false << false;
    QTest::newRow("cancel before syncing") << QByteArray("before-sync") << false << false;
    // After the swap the new game is already in place, so Cancel comes too late and the
    // installation counts as done.
    QTest::newRow("cancel after the swap") << QByteArray("after-swap") << false << true;
    QTest::newRow("quit while unpacking") << QByteArray("entry") << true << false;
    QTest::newRow("quit after the swap") << QByteArray("after-swap") << true << true;
}

void TestAppDownload::stopDuringInstallation()
{
    QFETCH(QByteArray, point);
    QFETCH(bool, quit);
    QFETCH(bool, completes);
    // The installation runs on a thread of the global pool. It releases reached when it stops in
    // the hook and then blocks on resume, so the test decides what happens during that pause.
    QSemaphore reached, resume;
    Launcher::Options options;
    // Stops only the first time the named moment comes; when it comes again, the installation
    // passes through. The flag is set only for a matching name, and it is shared so that copies of
    // the hook agree on it. The semaphores are captured by reference, so the installation must be
    // over before this test returns.
    options.installHooks.testStop = [&, done = std::make_shared<bool>(false)](const char* name) {
        if (point != name || std::exchange(*done, true))
            return;
        reached.release();
        resume.acquire();
    };
    auto launcher = m_fixture->make(false, options);
    m_fixture->installGame(oldRecord);
    launcher->loadInstalled();
    m_fixture->archives.insert("game.zip", {lkTestGameZip("nowa-mapa.dat")});
    m_fixture->index = lkTestIndex(
        {lkTestBuild(uuid, buildTime, "game.zip", m_fixture->archives["game.zip"].bytes.size())});
    launcher->checkRelease();
    QTRY_VERIFY_WITH_TIMEOUT(launcher->build().has_value(), 10000);
    launcher->checkTapped();
    // Polled with tryAcquire() because a plain acquire() would block this thread, whose event loop
    // the launcher needs to get as far as the hook.
    QVERIFY(QTest::qWaitFor([&] { return reached.tryAcquire(); }, 20000));
    QCOMPARE(lkText(*launcher, "statusTitle"), "Instalowanie gry…");

    // The stop is requested while the installation is still held in the hook, so it takes effect
    // at exactly the named point. Destroying the launcher must not wait for the installation,
    // which cannot go on until resume is released below.
    if (quit)
        launcher.reset();
    else
        launcher->cancelTapped();
    resume.release();
    // With the launcher gone there is no busy() to ask. An empty pool shows that the installation
    // has ended and that the hook no longer uses the local semaphores.
    if (quit)
        QThreadPool::globalInstance()->waitForDone();
    else
        QVERIFY(waitIdle(*launcher));

    const LKLocation where = lkLocation(m_fixture->baseDir());
    // The extra file exists only in the new zip, so its presence tells which of the two games is
    // in place; the record has to agree with it.
    QCOMPARE(QFile::exists(where.gameDir + "/nowa-mapa.dat"), completes);
    QCOMPARE(lkLoadInstalled(where)->uuid,
             completes ? uuid : QString("76cb15d3-362e-4250-aa6c-f243b541e8ad"));
    // Holds for both outcomes: neither a cancelled nor a finished installation may leave its
    // working folders.
    QVERIFY(!lkEntryExists(where.stagingDir));
    QVERIFY(!lkEntryExists(where.newDir));
    // The remaining checks read the launcher's texts, and in the quit cases it no longer exists.
    if (quit)
        return;
    if (completes) {
        QCOMPARE(lkText(*launcher, "progressText"), statusText::installed);
    } else {
        QCOMPARE(lkText(*launcher, "statusTitle"), statusText::downloadCancelled);
        QCOMPARE(lkText(*launcher, "statusNote"), statusText::gameUnchanged);
    }
    // The lock is free again for the next installation.
    LKError error;
    QVERIFY2(LKFolderLock::take(where.launcherDir, &error), qPrintable(error.description));
}

void TestAppDownload::emptyIdentityNotReplacedAutomatically()
{
    auto launcher = m_fixture->make(true);
    // The time lies well before the published build, yet without a uuid the launcher cannot tell
    // which build this is. It has to answer unknown rather than newer, and so leave the game alone
    // although automatic updates are on.
    const QByteArray record = R"({"uuid":"","buildTime":"2020-01-01T00:00:00Z"})";
    m_fixture->installGame(record);
    launcher->loadInstalled();
    m_fixture->archives.insert("game.zip", {lkTestGameZip("nowa-mapa.dat")});
    m_fixture->index = lkTestIndex(
        {lkTestBuild(uuid, buildTime, "game.zip", m_fixture->archives["game.zip"].bytes.size())});
    launcher->checkRelease();
    QTRY_VERIFY_WITH_TIMEOUT(launcher->build().has_value(), 10000);
    QCOMPARE(launcher->availability(), LKAvailability::unknown);
    QVERIFY(!launcher->busy()); // an automatic update would have started right here
    QCOMPARE(lkText(*launcher, "statusTitle"), statusText::unknownBuild);
    QFile state(m_fixture->gameDir() + "/.launcher.json");
    QVERIFY(state.open(QIODevice::ReadOnly));
    // An installation would have written its own record, so the same bytes show that none took
    // place.
    QCOMPARE(state.readAll(), record);
}

void TestAppDownload::startUpRepairsInterruptedSwap()
{
    // A launcher killed between the two moves of a swap: the whole previous game waits in
    // ".Boiskor-old", the new one in ".Boiskor-new", the archive in the launcher's folder.
    auto launcher = m_fixture->make();
    m_fixture->installGame(oldRecord);
    const LKLocation where = lkLocation(m_fixture->baseDir());
    // The rename takes the record along, so the folder set aside is a complete game that can be
    // put back.
    QVERIFY(QDir().rename(where.gameDir, where.oldDir));
    // This folder holds no record. The repair has to drop it and bring back the previous game, as
    // the checks below show.
    QVERIFY(QDir().mkpath(where.newDir + "/Boiskor.app"));
    QVERIFY(QDir().mkpath(where.launcherDir));
    // The temporary QFile closes at the end of the statement and leaves an empty file.
    QVERIFY(QFile(where.launcherDir + "/" + uuid + ".zip").open(QIODevice::WriteOnly));
    // With no build on offer, the check made at start-up cannot install anything and hide what the
    // repair did.
    m_fixture->index = lkTestIndex({});

    launcher->applicationDidFinishLaunching({"boiskor-launcher"});

    // Checked without waiting: the repair has to be finished when applicationDidFinishLaunching()
    // returns.
    QVERIFY(launcher->installed());
    QCOMPARE(launcher->installed()->uuid, QString("76cb15d3-362e-4250-aa6c-f243b541e8ad"));
    QCOMPARE(QDir(m_fixture->baseDir())
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList({".Boiskor-launcher", "Boiskor"}));
    // Listed directly and not through launcherFiles(), so that the lock file itself is part of the
    // comparison.
    QCOMPARE(QDir(where.launcherDir).entryList(QDir::Files | QDir::Hidden), QStringList({"lock"}));
    launcher->window()->close();
}

void TestAppDownload::secondControllerWaitsItsTurn()
{
    // Two launchers on one base folder with automatic updates on: one installs, the other
    // says so and leaves everything alone.
    auto first = m_fixture->make(true);
    // Made from the same settings object, so it shares the base folder and the automatic updates
    // with the first. Another make() would give it a folder of its own and there would be no
    // conflict.
    Launcher second(m_fixture->settings());
    m_fixture->installGame(oldRecord);
    first->loadInstalled();
    second.loadInstalled();
    // The delay keeps the first launcher busy while the second makes its own check.
    m_fixture->archives.insert("game.zip",
                               {lkTestGameZip("nowa-mapa.dat"), 200, AppFixture::Archive::delayed});
    m_fixture->index = lkTestIndex(
        {lkTestBuild(uuid, buildTime, "game.zip", m_fixture->archives["game.zip"].bytes.size())});
    first->checkRelease();
    // Nothing is tapped: finding a newer build is enough to start the update when automatic
    // updates are on.
    QTRY_VERIFY_WITH_TIMEOUT(first->busy(), 10000);
    second.checkRelease();
    QTRY_VERIFY_WITH_TIMEOUT(second.build().has_value(), 10000);

    // The second launcher tried to update by itself when its check was answered. It was refused
    // before becoming busy, while the first still held the folder.
    QVERIFY(!second.busy());
    QCOMPARE(lkText(second, "statusTitle"), statusText::cannotInstall);
    QCOMPARE(lkText(second, "statusNote"),
             "Inny launcher instaluje teraz grę w tym folderze. Spróbuj ponownie, gdy skończy.");
    QVERIFY(waitIdle(*first));
    QCOMPARE(first->installed()->uuid, uuid);
    QVERIFY(QFile::exists(m_fixture->gameDir() + "/nowa-mapa.dat"));
    QCOMPARE(QDir(m_fixture->baseDir())
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList({".Boiskor-launcher", "Boiskor"}));
}

void TestAppDownload::baseFolderRefused_data()
{
    QTest::addColumn<QString>("problem");
    QTest::newRow("a file as base folder") << "file";
    QTest::newRow("base folder below a file") << "below file";
    QTest::newRow("a foreign Boiskor folder") << "foreign";
    QTest::newRow("another launcher installing") << "locked";
}

void TestAppDownload::baseFolderRefused()
{
    QFETCH(QString, problem);
    // The check runs while the base folder is still in order. The obstacle is put in place
    // afterwards, so it is startDownload() that meets it.
    auto launcher = ready({lkTestGameZip()});
    QVERIFY(launcher);
    QString base = m_fixture->baseDir();
    QString expected;
    // Declared outside the branches so that the lock is still held when startDownload() runs.
    std::unique_ptr<LKFolderLock> lock;
    if (problem == "file" || problem == "below file") {
        const QString file = base + "/plik";
        QVERIFY(QFile(file).open(QIODevice::WriteOnly));
        // The base is either the file itself or "plik/Gry" below it. Both are expected to give the
        // ENOTDIR message, each with its own path.
        base = problem == "file" ? file : file + "/Gry";
        m_fixture->settings().setBaseDir(base);
        expected = lkFolderError(ENOTDIR, base).description;
    } else if (problem == "foreign") {
        // A folder with the game's name but neither game nor record in it. Replacing it would
        // destroy someone's files, so the last check makes sure its content is still there.
        QVERIFY(QDir().mkpath(base + "/Boiskor/Zdjęcia"));
        expected = QString("W folderze „%1” jest już „Boiskor”, który nie jest instalacją gry. "
                           "Wybierz inny folder.")
                       .arg(base);
    } else {
        LKError error;
        // The launcher under test runs in this same process, so the lock has to keep out a second
        // holder within one process too.
        lock = LKFolderLock::take(lkLocation(base).launcherDir, &error);
        QVERIFY(lock);
        expected =
            "Inny launcher instaluje teraz grę w tym folderze. Spróbuj ponownie, gdy skończy.";
    }

    launcher->startDownload(true);

    // No wait comes first: the refusal has to be complete when startDownload() returns, before any
    // transfer.
    QVERIFY(!launcher->busy());
    QCOMPARE(lkText(*launcher, "statusTitle"), statusText::cannotInstall);
    QCOMPARE(lkText(*launcher, "statusNote"), expected);
    QVERIFY(!launcher->installed());
    if (problem == "foreign")
        QCOMPARE(QDir(base + "/Boiskor").entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList({"Zdjęcia"}));
}

QTEST_MAIN(TestAppDownload)
#include "tst_appdownload.moc"
