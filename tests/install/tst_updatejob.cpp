/*
 * Runs LKUpdateJob end to end against a local HTTPS server, then checks the result it reports and
 * what it leaves in the folder. initTestCase() sets up one server for the class, while init()
 * renews the served archive and a temporary folder with an old game's record before each test row.
 * A test sets its faults, starts a job and waits in run() for the finished signal. The request
 * handler looks at m_archive and m_splice when a request comes in, so they have to be ready before
 * the job starts.
 */
#include "archiveserver.h"
#include "install/place/lock.h"
#include "install/place/record.h"
#include "install/updatejob.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "testserver.h"
#include "testzip.h"

#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

Q_DECLARE_METATYPE(LKUpdateError)

namespace {

const QByteArray oldRecord = R"({"uuid":"old","buildTime":"2026-10-12T12:32:00Z"})";

QByteArray gameZip(const QByteArray& extra = "nowa-mapa.dat")
{
    return LKTestGame{.files = {{.path = QString::fromUtf8(extra), .content = "data"}}}.zip();
}

// The folders come first because QFile does not create missing parents. The record is flushed and
// closed when the QFile goes out of scope.
void installOldGame(const LKLocation& where)
{
    QDir().mkpath(where.appPath);
    QFile record(where.statePath);
    record.open(QIODevice::WriteOnly);
    record.write(oldRecord);
}

} // namespace

class TestUpdateJob : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void installs();
    void refusedAtOnce_data();
    void refusedAtOnce();
    void fails_data();
    void fails();
    void stoppedDuringDownload_data();
    void stoppedDuringDownload();
    void cancelledDuringInstallation_data();
    void cancelledDuringInstallation();
    void spliceNeverInstalled_data();
    void spliceNeverInstalled();

private:
    // Runs the job to its end; the result, or an error kind none with no record on a time-out.
    LKUpdateResult run(LKUpdateJob& job);
    // The size is what the server claims, kept apart from the bytes really served. The uuid b-new
    // names the partial download and shows up in the record once the build is installed.
    LKBuild build(qint64 size) const
    {
        return {"macos", "b-new", "2026-10-18T08:24:00Z", "game.zip", size};
    }

    LKTestServer m_server;
    std::shared_ptr<LKServedArchive> m_archive;
    // When set, answers every request with a range: another file under the same ETag.
    std::shared_ptr<LKServedArchive> m_splice;
    std::unique_ptr<QTemporaryDir> m_dir;
    LKLocation m_where;
    LKUpdateOptions m_options;
};

void TestUpdateJob::initTestCase()
{
    QVERIFY2(m_server.ok(), qPrintable(m_server.error()));
    qputenv("BOISKOR_LAUNCHER_SERVER", m_server.baseUrl().toLatin1());
    m_server.setHandler([this](const LKHttpRequest& request, QSslSocket* socket) {
        if (request.path != "/assets/builds/game.zip") {
            LKHttpsServer::respond(socket, 404, "not found\n");
            return;
        }
        // A resume, which carries a Range header, goes to m_splice when one is set; a download
        // from the start goes to m_archive even then.
        const bool range = request.headers.contains("range");
        lkServeArchive(range && m_splice ? m_splice : m_archive)(request, socket);
    });
    // No delays means no retries, so the single closed connection in fails() is enough to end the
    // job.
    m_options.timings.retryDelaysMs = {};
}

void TestUpdateJob::init()
{
    m_splice.reset();
    m_archive = std::make_shared<LKServedArchive>();
    m_archive->bytes = gameZip();
    m_archive->etag = "\"v1\"";
    QVERIFY(!m_archive->bytes.isEmpty());
    m_dir = std::make_unique<QTemporaryDir>();
    m_where = lkLocation(m_dir->path());
    installOldGame(m_where);
}

// Waits at most 20 seconds. Callers start the job first, so the spy catches the signal only
// because it comes from the event loop and not from inside start().
LKUpdateResult TestUpdateJob::run(LKUpdateJob& job)
{
    QSignalSpy finished(&job, &LKUpdateJob::finished);
    if (!QTest::qWaitFor([&] { return !finished.isEmpty(); }, 20000))
        return {};
    // Leaves time for a second finished signal. A job that reports twice then gives the same empty
    // result as a time-out, which fails the caller's check.
    QTest::qWait(20);
    if (finished.size() != 1)
        return {};
    return finished.first().first().value<LKUpdateResult>();
}

void TestUpdateJob::installs()
{
    LKUpdateJob job(build(m_archive->bytes.size()), m_where, m_options);
    QSignalSpy progress(&job, &LKUpdateJob::progress);
    QSignalSpy phases(&job, &LKUpdateJob::phaseChanged);
    QVERIFY(job.start());
    // The folder is locked from the start to the end of the job.
    LKError error;
    QVERIFY(!LKFolderLock::take(m_where.launcherDir, &error));
    const LKUpdateResult result = run(job);
    QVERIFY2(result.record, qPrintable(result.detail.description));
    QCOMPARE(result.error, LKUpdateError::none);
    QCOMPARE(result.record->uuid, QString("b-new"));
    QVERIFY(lkLoadInstalled(m_where) == result.record);
    QVERIFY(QFile::exists(m_where.gameDir + "/nowa-mapa.dat"));
    QCOMPARE(progress.last().at(0).toLongLong(), qint64(m_archive->bytes.size()));
    QCOMPARE(phases.size(), 1);
    QVERIFY(LKFolderLock::take(m_where.launcherDir, &error));
    // The lock file itself stays after its release. Hidden files are listed too, so a leftover
    // with a leading dot would show.
    QCOMPARE(QDir(m_where.launcherDir).entryList(QDir::Files | QDir::Hidden), QStringList{"lock"});
}

void TestUpdateJob::refusedAtOnce_data()
{
    QTest::addColumn<QString>("problem");
    QTest::addColumn<LKUpdateError>("error");
    QTest::newRow("base folder is a file") << "file" << LKUpdateError::folder;
    QTest::newRow("foreign Boiskor folder") << "foreign" << LKUpdateError::folder;
    QTest::newRow("another launcher holds the lock") << "locked" << LKUpdateError::locked;
    QTest::newRow("archive address not usable") << "address" << LKUpdateError::badAddress;
}

// Covers the problems that start() finds by itself: it returns false, the result can be read at
// once, and neither a finished signal nor a request follows.
void TestUpdateJob::refusedAtOnce()
{
    QFETCH(QString, problem);
    QFETCH(LKUpdateError, error);
    LKLocation where = m_where;
    LKBuild published = build(m_archive->bytes.size());
    // Declared outside the branches so that the lock taken for the locked row is held until the
    // test ends.
    std::unique_ptr<LKFolderLock> lock;
    QString text;
    if (problem == "file") {
        const QString file = m_dir->filePath("plik");
        QVERIFY(QFile(file).open(QIODevice::WriteOnly));
        where = lkLocation(file);
        text = lkFolderError(ENOTDIR, file).description;
    } else if (problem == "foreign") {
        // Takes away the old game with its record and puts an unrelated folder in its place; that
        // is why the last check expects no uuid in this row.
        QVERIFY(lkRemoveItem(m_where.gameDir));
        QVERIFY(QDir().mkpath(m_where.gameDir + "/Zdjęcia"));
        text = QString("W folderze „%1” jest już „Boiskor”, który nie jest instalacją gry. "
                       "Wybierz inny folder.")
                   .arg(m_where.baseDir);
    } else if (problem == "locked") {
        LKError taken;
        lock = LKFolderLock::take(m_where.launcherDir, &taken);
        QVERIFY(lock);
        text = "Inny launcher instaluje teraz grę w tym folderze. Spróbuj ponownie, gdy skończy.";
    } else {
        published.filename = "game %zz.zip";
        text = "Serwer podał adres paczki, którego launcher nie użyje.";
    }
    const qsizetype requests = m_archive->requests.size();
    LKUpdateJob job(published, where, m_options);
    QSignalSpy finished(&job, &LKUpdateJob::finished);
    QVERIFY(!job.start());
    QCOMPARE(job.result().error, error);
    QCOMPARE(lkUpdateErrorText(job.result()), text);
    QTest::qWait(50);
    QVERIFY(finished.isEmpty());
    QCOMPARE(m_archive->requests.size(), requests);
    QCOMPARE(lkLoadInstalled(m_where).value_or(LKInstalled{}).uuid,
             problem == "foreign" ? QString() : QString("old"));
}

void TestUpdateJob::fails_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<LKUpdateError>("error");
    QTest::addColumn<QString>("text");
    QTest::newRow("no such archive")
        << "404" << LKUpdateError::badStatus << "Serwer odpowiedział kodem 404.";
    QTest::newRow("connection closed") << "close" << LKUpdateError::network
                                       << "Błąd sieci. Sprawdź połączenie i spróbuj ponownie.";
    QTest::newRow("not a zip") << "garbage" << LKUpdateError::install
                               << "Nie udało się rozpakować paczki z grą.";
    QTest::newRow("too little space") << "space" << LKUpdateError::download << "Za mało miejsca";
}

// Covers faults met after start() has accepted the job. The garbage row changes the bytes and the
// claimed size together, 4096 each, so the size fits and only unpacking can fail. The space row
// claims 1 << 50 bytes, one pebibyte.
void TestUpdateJob::fails()
{
    QFETCH(QString, fault);
    QFETCH(LKUpdateError, error);
    QFETCH(QString, text);
    LKBuild published = build(m_archive->bytes.size());
    if (fault == "404")
        published.filename = "missing.zip";
    else if (fault == "close")
        m_archive->faults = {{LKServedArchive::FaultKind::close, 100}};
    else if (fault == "garbage")
        m_archive->bytes = QByteArray(4096, 'z'), published.sizeBytes = 4096;
    else
        published.sizeBytes = qint64(1) << 50;

    LKUpdateJob job(published, m_where, m_options);
    QVERIFY(job.start());
    const LKUpdateResult result = run(job);
    QCOMPARE(result.error, error);
    QVERIFY2(lkUpdateErrorText(result).startsWith(text), qPrintable(lkUpdateErrorText(result)));
    // The previous game is untouched, no archive is left and the folder is free again.
    QCOMPARE(lkLoadInstalled(m_where)->uuid, QString("old"));
    QVERIFY(!QFile::exists(m_where.gameDir + "/nowa-mapa.dat"));
    QVERIFY(QDir(m_where.launcherDir).entryList({"*.zip"}, QDir::Files).isEmpty());
    LKError taken;
    QVERIFY(LKFolderLock::take(m_where.launcherDir, &taken));
}

void TestUpdateJob::stoppedDuringDownload_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::newRow("cancel deletes the partial") << true;
    QTest::newRow("stop keeps it") << false;
}

// cancel() and stop() both end in the cancelled error and differ in what becomes of the partial
// download.
void TestUpdateJob::stoppedDuringDownload()
{
    QFETCH(bool, cancel);
    m_archive->bytes = QByteArray(300000, 'x');
    m_archive->faults = {{LKServedArchive::FaultKind::stall, 100000}};
    LKUpdateOptions options = m_options;
    options.streamed = false; // the partial download's fate
    LKUpdateJob job(build(m_archive->bytes.size()), m_where, options);
    QSignalSpy progress(&job, &LKUpdateJob::progress);
    QVERIFY(job.start());
    // Waits until the 100000 bytes sent before the stall have been counted. Stopping earlier could
    // find no partial file to keep or delete.
    QTRY_VERIFY_WITH_TIMEOUT(!progress.isEmpty() && progress.last().at(0).toLongLong() >= 100000,
                             20000);
    cancel ? job.cancel() : job.stop();
    const LKUpdateResult result = run(job);
    QCOMPARE(result.error, LKUpdateError::cancelled);
    QCOMPARE(QFile::exists(LKDownload::partialPath(m_where.launcherDir, "b-new")), !cancel);
    QCOMPARE(lkLoadInstalled(m_where)->uuid, QString("old"));
}

void TestUpdateJob::cancelledDuringInstallation_data()
{
    QTest::addColumn<bool>("quit");
    QTest::newRow("cancel") << false;
    QTest::newRow("quit keeps the archive") << true;
}

void TestUpdateJob::cancelledDuringInstallation()
{
    QFETCH(bool, quit);
    // Cancel while unpacking: the installation stops before its swap.
    QSemaphore reached, resume;
    LKUpdateOptions options = m_options;
    options.streamed = false; // the whole archive kept on quitting
    // The hook holds the job inside unpacking: it reports through reached, then blocks on resume
    // until the test has cancelled. It must run on another thread than the test, which goes on
    // polling meanwhile. Copies of the hook share the flag, so the second job below does not block
    // where nobody would release it.
    options.hooks.testStop = [&, done = std::make_shared<bool>(false)](const char* name) {
        // Only the first entry blocks: std::exchange returns the old false and sets true, so later
        // calls return here. Other names stop at the left side and leave the flag alone.
        if (qstrcmp(name, "entry") != 0 || std::exchange(*done, true))
            return;
        reached.release();
        resume.acquire();
    };
    LKUpdateJob job(build(m_archive->bytes.size()), m_where, options);
    QVERIFY(job.start());
    // Polled with tryAcquire() rather than a blocking acquire(), so that the event loop of this
    // thread keeps running while the job downloads.
    QVERIFY(QTest::qWaitFor([&] { return reached.tryAcquire(); }, 20000));
    QCOMPARE(job.phase(), LKUpdateJob::Phase::install);
    // Asked for before the hook is let go, so the job cannot finish the installation first.
    quit ? job.stop() : job.cancel();
    resume.release();
    const LKUpdateResult result = run(job);
    QCOMPARE(result.error, LKUpdateError::cancelled);
    QCOMPARE(lkLoadInstalled(m_where)->uuid, QString("old"));
    QVERIFY(!lkEntryExists(m_where.stagingDir));
    QVERIFY(!lkEntryExists(m_where.newDir));
    if (!quit) {
        QVERIFY(QDir(m_where.launcherDir).entryList({"*.zip*"}, QDir::Files).isEmpty());
        return;
    }
    // The whole archive waits as a complete partial; the next update installs it without
    // asking the server for a byte.
    const QString partial = LKDownload::partialPath(m_where.launcherDir, "b-new");
    QCOMPARE(QFileInfo(partial).size(), qint64(m_archive->bytes.size()));
    const qsizetype requests = m_archive->requests.size();
    // The first job still exists here, so its lock must have been given up when it finished, not
    // when it is destroyed.
    LKUpdateJob next(build(m_archive->bytes.size()), m_where, options);
    QVERIFY(next.start());
    const LKUpdateResult installed = run(next);
    QVERIFY2(installed.record, qPrintable(installed.detail.description));
    QCOMPARE(lkLoadInstalled(m_where)->uuid, QString("b-new"));
    QCOMPARE(m_archive->requests.size(), requests);
    QCOMPARE(QDir(m_where.launcherDir).entryList(QDir::Files | QDir::Hidden), QStringList{"lock"});
}

void TestUpdateJob::spliceNeverInstalled_data()
{
    QTest::addColumn<bool>("againSpliced");
    QTest::newRow("the fresh download is whole") << false;
    QTest::newRow("the fresh download is spliced again") << true;
}

// A resume answered with another archive's bytes under the same ETag: the two halves hold
// entries of different builds, and the mix is never installed. The download starts over
// once; a second mix fails.
void TestUpdateJob::spliceNeverInstalled()
{
    QFETCH(bool, againSpliced);
    // Names, order and lengths are the same for each seed and only the noise differs, so two
    // archives can be joined at the same offset. Seed 1 fills the two data files from 1 and 11,
    // seed 2 from 2 and 12.
    const auto archive = [](quint32 seed) {
        return lkRawZip({{"Boiskor/Boiskor.app/AppRun", "#!/bin/sh\n"},
                         {"Boiskor/nowa-mapa.dat", lkNoise(40000, seed)},
                         {"Boiskor/dane.dat", lkNoise(40000, seed + 10)}});
    };
    m_archive->bytes = archive(1);
    // Cut where the last entry starts: each entry is then whole and true to its own local
    // header, and only the central directory tells the builds apart.
    const qint64 half = m_archive->bytes.indexOf("PK\x03\x04", 40000);
    // The search from 40000 passes over the headers of the ten-byte script and of the map file,
    // whose 40000 bytes push the last header beyond that point. Without a match indexOf() gives -1
    // and the check fails.
    QVERIFY(half > 40000);
    m_archive->faults = {{LKServedArchive::FaultKind::close, half}};
    if (againSpliced)
        m_archive->faults << LKServedArchive::Fault{LKServedArchive::FaultKind::close, half};
    m_splice = std::make_shared<LKServedArchive>();
    m_splice->bytes = archive(2);
    m_splice->etag = m_archive->etag;
    QCOMPARE(m_splice->bytes.size(), m_archive->bytes.size());

    LKUpdateOptions options = m_options;
    options.streamed = false; // the resumed whole archive
    // One retry after 10 ms, which makes the job resume the closed download with a range request.
    options.timings.retryDelaysMs = {10};
    LKUpdateJob job(build(m_archive->bytes.size()), m_where, options);
    QVERIFY(job.start());
    const LKUpdateResult result = run(job);
    // The first download is cut, the resume goes to the splice, and the mix is refused; the fresh
    // download goes to m_archive again. That makes 1 and 2 requests. If the fresh one is cut too,
    // its resume brings the splice to 2.
    QCOMPARE(m_splice->requests.size(), againSpliced ? 2 : 1);
    QCOMPARE(m_archive->requests.size(), 2);
    const QString map = m_where.gameDir + "/nowa-mapa.dat";
    if (againSpliced) {
        QCOMPARE(result.error, LKUpdateError::install);
        QCOMPARE(lkUpdateErrorText(result), QString("Nie udało się rozpakować paczki z grą."));
        QCOMPARE(lkLoadInstalled(m_where)->uuid, QString("old"));
        QVERIFY(!QFile::exists(map));
    } else {
        QVERIFY2(result.record, qPrintable(result.detail.description));
        QFile installed(map);
        QVERIFY(installed.open(QIODevice::ReadOnly));
        QCOMPARE(installed.readAll(), lkNoise(40000, 1));
        QCOMPARE(QFile(m_where.gameDir + "/dane.dat").size(), 40000);
    }
    QVERIFY(!lkEntryExists(m_where.stagingDir));
    QVERIFY(!lkEntryExists(m_where.newDir));
    QVERIFY(QDir(m_where.launcherDir).entryList({"*.zip*"}, QDir::Files).isEmpty());
}

QTEST_GUILESS_MAIN(TestUpdateJob)
#include "tst_updatejob.moc"
