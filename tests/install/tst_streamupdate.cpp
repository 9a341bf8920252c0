#include "archiveserver.h"
#include "install/check/verify.h"
#include "install/place/filelist.h"
#include "install/place/installerror.h"
#include "install/place/record.h"
#include "install/stream/streamfiles.h"
#include "install/updatejob.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "platform/zipdirectory.h"
#include "testserver.h"
#include "testtree.h"
#include "testzip.h"
#include "tmpfs.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>
#include <sys/stat.h>

Q_DECLARE_METATYPE(LKUpdateError)

namespace {

// The installed build's uuid differs from the published "b-new" and its build time is earlier.
// Tests read the uuid back to see that a stopped update left the old record alone.
const QByteArray oldRecord = R"({"uuid":"old","buildTime":"2026-10-12T12:32:00Z"})";
// With i % 3 choosing deflate, files 0, 3, 6 and 9 are deflated and the other eight are stored, so
// a cut can fall in either kind.
const int dataFiles = 12;
// A response served whole: a fault past its end.
const LKServedArchive::Fault whole{LKServedArchive::FaultKind::close, qint64(1) << 40};
const int dataSize = 60000;

// A game of stored and deflated files with their own modes, folders and a link; seed changes
// every file's bytes but no size, so two seeds give archives of one size.
QByteArray gameZip(quint32 seed = 1)
{
    return LKTestGame{.startLink = true,
                      .mapSize = 200000,
                      .dataFiles = dataFiles,
                      .dataSize = dataSize,
                      .deflateEvery = 3,
                      .seed = seed}
        .zip();
}

void installOldGame(const LKLocation& where)
{
    // QFile creates no folders, so they are made before the record is opened.
    QDir().mkpath(where.appPath);
    QFile record(where.statePath);
    record.open(QIODevice::WriteOnly);
    record.write(oldRecord);
}

// Each entry's type and permission bits, links not followed.
QMap<QString, uint> modes(const QString& dir)
{
    QMap<QString, uint> result;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat info;
        // lstat gives the link's own mode; stat would give its target's, and a link replaced by a
        // copy of the file would go unnoticed.
        if (::lstat(QFile::encodeName(path).constData(), &info) == 0)
            result.insert(QDir(dir).relativeFilePath(path), info.st_mode);
    }
    return result;
}

// The game's tree with link targets relative to it, for comparing two folders.
// The game's files; the file list apart, as its stat data differ from one installation to
// the next.
LKTree gameTree(const QString& dir)
{
    LKTree tree = lkReadTree(dir);
    tree.remove(lkFileListName);
    // Targets arrive resolved to a full path, which differs between two temporary folders. Six
    // characters are the length of "<link>"; after the cut, the link "start" reads
    // "<link>Boiskor.app/AppRun" in both trees.
    for (QByteArray& value : tree) {
        if (value.startsWith("<link>"))
            value = "<link>" + QDir(dir).relativeFilePath(QString::fromUtf8(value.mid(6))).toUtf8();
    }
    return tree;
}

// Hidden entries count too, so comparing the result with just "lock" proves that neither a staging
// folder nor a journal stayed behind.
QStringList launcherFiles(const LKLocation& where)
{
    return QDir(where.launcherDir)
        .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// Noise in short runs that repeat now and then: deflate has real work and real blocks.
QByteArray packable(qsizetype size)
{
    QByteArray packed(size, Qt::Uninitialized);
    const QByteArray pool = lkNoise(1 << 20, 7);
    for (qsizetype at = 0; at < size; at += 4096)
        std::memcpy(packed.data() + at, pool.constData() + (at * 7919 % (1 << 20) & ~4095), 4096);
    return packed;
}

// The game with one big deflated pack (quickly deflated, so its blocks are many) and what else
// follows it.
QByteArray bigPackGame(const QByteArray& packed, const QList<LKRawZipEntry>& after = {})
{
    return LKTestGame{
        .files =
            QList<LKRawZipEntry>{
                {.path = "pack.big", .content = packed, .deflate = true, .level = 1}} +
            after}
        .zip();
}

// The first byte of the Range header's range.
qint64 rangeStart(const LKHttpRequest& request)
{
    // For "bytes=123-456" the dash is at index 9, so mid(6, 3) gives "123". Without a byte range
    // the result is -1, which fails the callers' lower bounds.
    const QByteArray range = request.headers.value("range");
    return range.startsWith("bytes=") ? range.mid(6, range.indexOf('-') - 6).toLongLong() : -1;
}

} // namespace

// The update that installs the entries while the archive arrives, through LKUpdateJob against
// a TLS server on loopback.
class TestStreamUpdate : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void sameAsWholeArchive();
    void resumesAfterDrop_data();
    void resumesAfterDrop();
    void largeEntryResumesNearTheCut_data();
    void largeEntryResumesNearTheCut();
    void flakyLink();
    void quitInsideDeflatedEntry();
    void busyServer_data();
    void busyServer();
    void startsOverWhenChanged();
    void digestMismatch();
    void stopped_data();
    void stopped();
    void fullDisk_data();
    void fullDisk();

private:
    LKUpdateResult run(const LKLocation& where, const LKUpdateOptions& options,
                       const LKBuild& published);
    // The size is read at the time of the call, so call this after a test has put its own bytes
    // into m_archive. No digest is set here; digestMismatch() adds one.
    LKBuild build() const
    {
        return {"linux", "b-new", "2026-10-18T08:24:00Z", "game.zip", m_archive->bytes.size()};
    }
    // Where the entries end and the directory starts.
    quint64 directoryOffset() const
    {
        // The directory reader takes a path, so the bytes go to a temporary file first. The file
        // must be closed before it is read, or buffered bytes could be missing from it. Each call
        // writes the whole archive again.
        QTemporaryDir dir;
        QFile file(dir.filePath("z.zip"));
        file.open(QIODevice::WriteOnly);
        file.write(m_archive->bytes);
        file.close();
        quint64 offset = 0;
        lkReadZipDirectory(file.fileName(), &offset);
        return offset;
    }

    LKTestServer m_server;
    // The server and the test share this object: tests set bytes, tag, faults and the hook, then
    // read back the requests and the bytes sent.
    std::shared_ptr<LKServedArchive> m_archive;
    std::unique_ptr<QTemporaryDir> m_dir;
    LKLocation m_where;
    LKUpdateOptions m_options;
};

void TestStreamUpdate::initTestCase()
{
    QVERIFY2(m_server.ok(), qPrintable(m_server.error()));
    qputenv("BOISKOR_LAUNCHER_SERVER", m_server.baseUrl().toLatin1());
    // The lambda looks up m_archive at each request and keeps no copy, so the one server follows
    // init() when it swaps the archive.
    m_server.setHandler([this](const LKHttpRequest& request, QSslSocket* socket) {
        lkServeArchive(m_archive)(request, socket);
    });
    // No retries by default. Tests that expect one change a copy of the options, as m_options is
    // shared by the tests that follow.
    m_options.timings.retryDelaysMs = {};
}

void TestStreamUpdate::init()
{
    // A new object also drops the faults, hook, requests and byte count of the previous test.
    m_archive = std::make_shared<LKServedArchive>();
    m_archive->bytes = gameZip();
    m_archive->etag = "\"v1\"";
    // Assigning the new folder destroys the old QTemporaryDir, which deletes the previous test's
    // tree.
    m_dir = std::make_unique<QTemporaryDir>();
    m_where = lkLocation(m_dir->filePath("base"));
    installOldGame(m_where);
}

LKUpdateResult TestStreamUpdate::run(const LKLocation& where, const LKUpdateOptions& options,
                                     const LKBuild& published)
{
    LKUpdateJob job(published, where, options);
    // The spy is attached before start(), so a result that comes quickly is not missed.
    QSignalSpy finished(&job, &LKUpdateJob::finished);
    // When start() refuses, the test takes the result from the job itself and does not wait for
    // the signal.
    if (!job.start())
        return job.result();
    // After 30 seconds without a result the caller gets an empty one, so its check for a record
    // fails and the test does not hang.
    if (!QTest::qWaitFor([&] { return !finished.isEmpty(); }, 30000))
        return {};
    return finished.first().first().value<LKUpdateResult>();
}

void TestStreamUpdate::sameAsWholeArchive()
{
    const LKUpdateResult streamed = run(m_where, m_options, build());
    QVERIFY2(streamed.record, qPrintable(streamed.detail.description));
    // The tail, then the entries: explicit ranges, and never the directory twice.
    QCOMPARE(m_archive->requests.size(), 2);
    QCOMPARE(m_archive->requests.at(1).headers.value("range"),
             "bytes=0-" + QByteArray::number(directoryOffset() - 1));
    QCOMPARE(m_archive->requests.at(1).headers.value("if-range"), QByteArray("\"v1\""));
    QVERIFY(m_archive->bodyBytesSent < m_archive->bytes.size() + 65558);
    QCOMPARE(launcherFiles(m_where), QStringList{"lock"});

    QTemporaryDir other;
    const LKLocation whole = lkLocation(other.filePath("base"));
    installOldGame(whole);
    LKUpdateOptions options = m_options;
    options.streamed = false;
    const LKUpdateResult fallback = run(whole, options, build());
    QVERIFY2(fallback.record, qPrintable(fallback.detail.description));

    const LKTree game = gameTree(m_where.gameDir);
    QCOMPARE(game, gameTree(whole.gameDir));
    QCOMPARE(game.value("Boiskor.app/start"), QByteArray("<link>Boiskor.app/AppRun"));
    QCOMPARE(game.size(), dataFiles + 6);
    QCOMPARE(modes(m_where.gameDir), modes(whole.gameDir));
    QCOMPARE(modes(m_where.gameDir).value("Boiskor.app/AppRun") & 07777, 0755u);
    // Both list the same files, and the list holds what is on the disk.
    const auto content = [](const QString& dir) {
        QStringList lines;
        for (const LKListedFile& file : lkReadFileList(dir).value_or(LKFileList()).files)
            lines << QStringLiteral("%1 %2 %3 %4 %5")
                         .arg(file.path)
                         .arg(file.size)
                         .arg(file.crc32)
                         .arg(file.sha256.toHex())
                         .arg(file.mode);
        return lines;
    };
    QCOMPARE(content(m_where.gameDir).size(), dataFiles + 2);
    QCOMPARE(content(m_where.gameDir), content(whole.gameDir));
    QCOMPARE(lkVerifyGame(m_where).outcome, LKVerifyResult::Outcome::intact);
    // Both record the digest of the whole archive.
    const QString digest = QString::fromLatin1(
        QCryptographicHash::hash(m_archive->bytes, QCryptographicHash::Sha256).toHex());
    QCOMPARE(streamed.record->sha256, std::optional<QString>(digest));
    QCOMPARE(lkLoadInstalled(m_where), streamed.record);
    QCOMPARE(lkLoadInstalled(whole)->sha256, std::optional<QString>(digest));
}

void TestStreamUpdate::resumesAfterDrop_data()
{
    QTest::addColumn<LKServedArchive::FaultKind>("kind");
    QTest::newRow("connection dropped") << LKServedArchive::FaultKind::close;
    QTest::newRow("connection silent") << LKServedArchive::FaultKind::stall;
}

// A drop or a silence mid-way resumes at the byte it cut, and the server sends only the rest.
void TestStreamUpdate::resumesAfterDrop()
{
    QFETCH(LKServedArchive::FaultKind, kind);
    const qint64 cut = m_archive->bytes.size() / 2;
    m_archive->faults = {whole, {kind, cut}};
    LKUpdateOptions options = m_options;
    options.timings.retryDelaysMs = {10};
    options.timings.idleTimeoutMs = 1500;
    LKUpdateJob job(build(), m_where, options);
    QSignalSpy retrying(&job, &LKUpdateJob::retrying);
    QSignalSpy finished(&job, &LKUpdateJob::finished);
    QVERIFY(job.start());
    QVERIFY(QTest::qWaitFor([&] { return !finished.isEmpty(); }, 30000));
    const auto result = finished.first().first().value<LKUpdateResult>();
    QVERIFY2(result.record, qPrintable(result.detail.description));
    QCOMPARE(retrying.size(), 1);
    QCOMPARE(lkReadTree(m_where.gameDir).value("dane/plik11.bin"), lkNoise(dataSize, 111));

    QCOMPARE(m_archive->requests.size(), 3);
    const qint64 resumed = rangeStart(m_archive->requests.at(2));
    const qint64 end = qint64(directoryOffset());
    QCOMPARE(m_archive->requests.at(2).headers.value("range"),
             "bytes=" + QByteArray::number(resumed) + '-' + QByteArray::number(end - 1));
    // At the very byte the drop cut, in the same run: nothing is asked for twice.
    QCOMPARE(resumed, cut);
    const qint64 tail = std::min<qint64>(m_archive->bytes.size(), 65558);
    QCOMPARE(m_archive->bodyBytesSent, tail + end);
    QCOMPARE(launcherFiles(m_where), QStringList{"lock"});
}

void TestStreamUpdate::largeEntryResumesNearTheCut_data()
{
    QTest::addColumn<int>("entry");      // 1: 64 MiB deflated, 2: 64 MiB stored
    QTest::addColumn<bool>("quit");      // the launcher closed at the cut, started again after
    QTest::addColumn<QString>("damage"); // done while it was closed
    QTest::newRow("deflated, connection dropped") << 1 << false << QString();
    QTest::newRow("stored, connection dropped") << 2 << false << QString();
    QTest::newRow("deflated, quit and started again") << 1 << true << QString();
    QTest::newRow("stored, quit and started again") << 2 << true << QString();
    // A kill in the middle of appending the journal's last record (its first half is there).
    QTest::newRow("stored, last journal record torn") << 2 << true << "torn";
    // The staged file under the checkpoints changed, its size kept.
    QTest::newRow("stored, 1 MiB of the staged file zeroed") << 2 << true << "zeroed";
}

// Cut at 90 % of one large entry: the next start asks from within 16 MiB of the cut, a retry
// in the same run from the cut itself; the server sends only that, and the files are whole. A
// torn journal record costs the part since the checkpoint before; staged bytes that changed,
// the entry.
void TestStreamUpdate::largeEntryResumesNearTheCut()
{
    QFETCH(int, entry);
    QFETCH(bool, quit);
    QFETCH(QString, damage);
    const qsizetype big = 64 * 1024 * 1024;
    const QByteArray packed = packable(big);
    const QByteArray raw = lkNoise(big, 8);
    m_archive->bytes = bigPackGame(packed, {{.path = "raw.big", .content = raw}});
    QTemporaryDir zipDir;
    QFile zip(zipDir.filePath("z.zip"));
    QVERIFY(zip.open(QIODevice::WriteOnly) &&
            zip.write(m_archive->bytes) == m_archive->bytes.size());
    zip.close();
    const auto entries = lkReadZipDirectory(zip.fileName());
    QVERIFY(entries && entries->size() == 5);
    const LKZipDirectoryEntry& cutEntry = (*entries)[entry + 2];
    const qint64 cut = qint64(cutEntry.offset + cutEntry.compressedSize * 9 / 10);
    const qint64 end = qint64(directoryOffset());
    const qint64 tail = std::min<qint64>(m_archive->bytes.size(), 65558);

    LKUpdateOptions options = m_options;
    options.timings.retryDelaysMs = {10};
    if (quit) {
        // The server falls silent at the cut; the launcher closes while it waits.
        m_archive->faults = {whole, {LKServedArchive::FaultKind::stall, cut}};
        LKUpdateJob job(build(), m_where, options);
        QVERIFY(job.start());
        QVERIFY(QTest::qWaitFor([&] { return m_archive->bodyBytesSent >= tail + cut; }, 60000));
        QTest::qWait(300); // what arrived reaches the writer
        job.stop();
        m_archive->faults.clear();
        if (damage == "torn") {
            QFile journal(lkStreamJournalPath(m_where.launcherDir, build().uuid));
            QVERIFY(journal.open(QIODevice::ReadWrite));
            const QByteArray bytes = journal.readAll();
            qsizetype last = 8; // after the magic: a 4-byte length, then that many bytes
            for (qsizetype at = 8; at + 4 <= bytes.size();) {
                last = at;
                quint32 length = 0;
                std::memcpy(&length, bytes.constData() + at, 4);
                at += 4 + qsizetype(length);
            }
            QVERIFY(journal.resize(last + (bytes.size() - last) / 2));
        } else if (damage == "zeroed") {
            QFile staged(lkStreamStagingPath(m_where.launcherDir, build().uuid) +
                         "/Boiskor/raw.big");
            const qint64 size = staged.size();
            QVERIFY(size > 2 << 20 && staged.open(QIODevice::ReadWrite) && staged.seek(1 << 20));
            QCOMPARE(staged.write(QByteArray(1 << 20, '\0')), 1 << 20);
            staged.close();
            QCOMPARE(staged.size(), size);
        }
    } else {
        m_archive->faults = {whole, {LKServedArchive::FaultKind::close, cut}};
    }
    const qint64 sentBefore = m_archive->bodyBytesSent;
    const qsizetype requestsBefore = m_archive->requests.size();
    const LKUpdateResult result = run(m_where, options, build());
    QVERIFY2(result.record, qPrintable(result.detail.description));

    // The request after the cut (the retry, or the next start's second request).
    const int resumedAt = quit ? int(requestsBefore) + 1 : 2;
    QVERIFY(m_archive->requests.size() > resumedAt);
    const qint64 resumed = rangeStart(m_archive->requests.at(resumedAt));
    const qint64 mib16 = 16 * 1024 * 1024;
    // A torn record costs the checkpoint it held: at most the entry, never what came before.
    if (damage == "zeroed")
        QCOMPARE(resumed, qint64(cutEntry.offset));
    else
        QVERIFY2(resumed > qint64(cutEntry.offset) && resumed <= cut &&
                     (damage == "torn" || cut - resumed <= mib16),
                 qPrintable(QStringLiteral("cut %1, resumed %2").arg(cut).arg(resumed)));
    // A drop in the same run keeps everything received.
    if (!quit)
        QCOMPARE(resumed, cut);
    const qint64 sentAfter =
        quit ? m_archive->bodyBytesSent - sentBefore : m_archive->bodyBytesSent - tail - cut;
    QCOMPARE(sentAfter, (quit ? tail : 0) + end - resumed);
    const LKTree game = lkReadTree(m_where.gameDir);
    QVERIFY(game.value("pack.big") == packed);
    QVERIFY(game.value("raw.big") == raw);
    QCOMPARE(launcherFiles(m_where), QStringList{"lock"});
    // Resumed or not, the list holds each big file's chunks as the installed file has them.
    QStringList chunked;
    for (const LKListedFile& file : lkReadFileList(m_where.gameDir).value_or(LKFileList()).files) {
        if (file.size < lkChunkedFileMinimum)
            continue;
        LKError error;
        const auto expected =
            lkChunkFile(QDir(m_where.gameDir).filePath(file.path), 0, file.size, &error);
        QVERIFY2(expected, qPrintable(error.description));
        QVERIFY2(file.chunks == *expected,
                 qPrintable(QStringLiteral("%1: %2 chunks listed, %3 found")
                                .arg(file.path)
                                .arg(file.chunks.size())
                                .arg(expected->size())));
        chunked << file.path;
    }
    chunked.sort();
    QCOMPARE(chunked, (QStringList{"pack.big", "raw.big"}));
}

// A 64 MiB deflated entry over a link that drops every 1 MiB: each request goes on from the
// byte the last one ended at, the link is never given up on while it delivers, and about the
// archive is sent once.
void TestStreamUpdate::flakyLink()
{
    const QByteArray packed = packable(64 * 1024 * 1024);
    m_archive->bytes = bigPackGame(packed);
    const qint64 every = 1024 * 1024;
    m_archive->dropEvery = every;
    LKUpdateOptions options = m_options;
    options.timings.retryDelaysMs = {10}; // one retry without a byte, many with
    LKUpdateJob job(build(), m_where, options);
    QSignalSpy retrying(&job, &LKUpdateJob::retrying);
    QSignalSpy finished(&job, &LKUpdateJob::finished);
    QVERIFY(job.start());
    QVERIFY(QTest::qWaitFor([&] { return !finished.isEmpty(); }, 300000));
    const auto result = finished.first().first().value<LKUpdateResult>();
    QVERIFY2(result.record, qPrintable(result.detail.description));
    QVERIFY(lkReadTree(m_where.gameDir).value("pack.big") == packed);

    const qint64 size = m_archive->bytes.size();
    const qint64 end = qint64(directoryOffset());
    QVERIFY2(m_archive->bodyBytesSent <= size * 13 / 10,
             qPrintable(QStringLiteral("%1 sent for %2").arg(m_archive->bodyBytesSent).arg(size)));
    // After the tail, the entries' requests: 0, 1 MiB, 2 MiB, … to the directory.
    const QList<qint64> starts = m_archive->rangeStarts.mid(1);
    QCOMPARE(starts.size(), int((end + every - 1) / every));
    for (int i = 0; i < starts.size(); ++i)
        QCOMPARE(starts.at(i), i * every);
    QCOMPARE(retrying.size(), starts.size() - 1);
    QCOMPARE(launcherFiles(m_where), QStringList{"lock"});
}

// Quit while a 64 MiB deflated entry still arrives (slowly, from 60 % on): the entry goes on to
// its next block and keeps its place there, so over both starts at most the archive and 1 MiB
// is sent.
void TestStreamUpdate::quitInsideDeflatedEntry()
{
    const QByteArray packed = packable(64 * 1024 * 1024);
    m_archive->bytes = bigPackGame(packed);
    const qint64 size = m_archive->bytes.size();
    const qint64 cut = size * 6 / 10;
    const qint64 tail = std::min<qint64>(size, 65558);
    m_archive->faults = {whole, {LKServedArchive::FaultKind::slow, cut}};
    {
        LKUpdateJob job(build(), m_where, m_options);
        QSignalSpy finished(&job, &LKUpdateJob::finished);
        QVERIFY(job.start());
        QVERIFY(QTest::qWaitFor([&] { return m_archive->bodyBytesSent >= tail + cut; }, 60000));
        QTest::qWait(100); // the trickle has begun
        job.stop();
        QVERIFY(QTest::qWaitFor([&] { return !finished.isEmpty(); }, 20000));
        QCOMPARE(finished.first().first().value<LKUpdateResult>().error, LKUpdateError::cancelled);
    }
    const qint64 sentBefore = m_archive->bodyBytesSent;
    m_archive->faults.clear();
    const LKUpdateResult result = run(m_where, m_options, build());
    QVERIFY2(result.record, qPrintable(result.detail.description));
    QVERIFY(lkReadTree(m_where.gameDir).value("pack.big") == packed);
    const QString seen =
        QStringLiteral("%1 sent for %2, %3 before the quit, the next start from %4")
            .arg(m_archive->bodyBytesSent)
            .arg(size)
            .arg(sentBefore)
            .arg(rangeStart(m_archive->requests.last()));
    QVERIFY2(m_archive->bodyBytesSent <= size + (1 << 20), qPrintable(seen));
    QVERIFY2(rangeStart(m_archive->requests.last()) > cut, qPrintable(seen));
    QCOMPARE(launcherFiles(m_where), QStringList{"lock"});
}

void TestStreamUpdate::busyServer_data()
{
    QTest::addColumn<int>("busyFrom"); // 0: the directory's request, 1: the entries'
    QTest::addColumn<bool>("cancel");
    QTest::newRow("directory, waited for") << 0 << false;
    QTest::newRow("entries, waited for") << 1 << false;
    QTest::newRow("directory, cancelled in the wait") << 0 << true;
    QTest::newRow("entries, cancelled in the wait") << 1 << true;
}

// A busy server's Retry-After is waited for and shown as a retry; Cancel in the wait ends the
// update at once, not when the wait is over.
void TestStreamUpdate::busyServer()
{
    QFETCH(int, busyFrom);
    QFETCH(bool, cancel);
    m_archive->busyFrom = busyFrom;
    m_archive->busyAnswers = cancel ? 1 : 2;
    m_archive->busyRetryAfter = cancel ? "30" : "1";
    QElapsedTimer clock;
    clock.start();
    QList<qint64> arrivals;
    m_archive->onRequest = [&](LKServedArchive&, const LKHttpRequest&) {
        arrivals.append(clock.elapsed());
    };
    LKUpdateOptions options = m_options;
    options.timings.retryDelaysMs = {10, 10, 10};
    LKUpdateJob job(build(), m_where, options);
    QSignalSpy retrying(&job, &LKUpdateJob::retrying);
    QSignalSpy finished(&job, &LKUpdateJob::finished);
    QVERIFY(job.start());
    QElapsedTimer sinceCancel;
    if (cancel) {
        QVERIFY(QTest::qWaitFor([&] { return !retrying.isEmpty(); }, 10000));
        QTest::qWait(200);
        sinceCancel.start();
        job.cancel();
    }
    QVERIFY(QTest::qWaitFor([&] { return !finished.isEmpty(); }, 30000));
    const auto result = finished.first().first().value<LKUpdateResult>();
    if (cancel) {
        QVERIFY2(sinceCancel.elapsed() < 500, qPrintable(QString::number(sinceCancel.elapsed())));
        QCOMPARE(result.error, LKUpdateError::cancelled);
        QCOMPARE(arrivals.size(), busyFrom + 1);
        return;
    }
    QVERIFY2(result.record, qPrintable(result.detail.description));
    QCOMPARE(retrying.size(), 2);
    for (const QList<QVariant>& retry : std::as_const(retrying))
        QCOMPARE(retry.at(1).toInt(), 1000);
    QCOMPARE(arrivals.size(), 4);
    QVERIFY(arrivals.at(busyFrom + 1) - arrivals.at(busyFrom) >= 950);
    QVERIFY(arrivals.at(busyFrom + 2) - arrivals.at(busyFrom + 1) >= 950);
}

// The archive is replaced on the server between a drop and the resume: the If-Range answer
// is the whole new archive, and the update starts over on it.
void TestStreamUpdate::startsOverWhenChanged()
{
    m_archive->faults = {whole, {LKServedArchive::FaultKind::close, m_archive->bytes.size() / 2}};
    const QByteArray second = gameZip(2);
    // The published size is taken from the first archive, so the second must match it. With equal
    // sizes only the tag tells the two apart.
    QCOMPARE(second.size(), m_archive->bytes.size());
    m_archive->onRequest = [second](LKServedArchive& archive, const LKHttpRequest&) {
        // The two requests on record are the one for the tail and the one for the entries that
        // gets cut.
        if (archive.requests.size() == 2) {
            archive.bytes = second;
            archive.etag = "\"v2\"";
        }
    };
    LKUpdateOptions options = m_options;
    options.timings.retryDelaysMs = {10};
    const LKUpdateResult result = run(m_where, options, build());
    QVERIFY2(result.record, qPrintable(result.detail.description));
    // The resume still carries the tag of the archive it began with, which is how the server can
    // tell that the bytes have changed. Requests after the restart must carry the new tag.
    QCOMPARE(m_archive->requests.at(2).headers.value("if-range"), QByteArray("\"v1\""));
    QCOMPARE(m_archive->requests.last().headers.value("if-range"), QByteArray("\"v2\""));
    const LKTree game = lkReadTree(m_where.gameDir);
    // Seed 2 gives 'a' + 2 = 'c' here and noise 200 + i below. A file kept from the first archive
    // would hold 'b' or noise 100 + i, so a mix of both archives is caught.
    QCOMPARE(game.value("mapa.txt"), QByteArray(200000, 'c'));
    for (int i = 0; i < dataFiles; ++i)
        QCOMPARE(game.value(QString("dane/plik%1.bin").arg(i)), lkNoise(dataSize, 200 + i));
    QCOMPARE(result.record->sha256,
             std::optional<QString>(QString::fromLatin1(
                 QCryptographicHash::hash(second, QCryptographicHash::Sha256).toHex())));
    QCOMPARE(launcherFiles(m_where), QStringList{"lock"});
}

void TestStreamUpdate::digestMismatch()
{
    LKBuild published = build();
    // The digest has the length and letters of a SHA-256 in hex, so it is the comparison that
    // fails and not the form.
    published.sha256 = QString(64, 'a');
    const LKTree before = lkReadTree(m_where.gameDir);
    const LKUpdateResult result = run(m_where, m_options, published);
    // The download itself succeeds here, so the error is of the install kind, and the old game
    // must be left byte for byte as it was.
    QCOMPARE(result.error, LKUpdateError::install);
    QCOMPARE(lkUpdateErrorText(result), lkDigestMismatchText);
    QCOMPARE(lkReadTree(m_where.gameDir), before);
    QVERIFY(!lkEntryExists(m_where.newDir));
    QVERIFY(!lkEntryExists(m_where.stagingDir));
    QCOMPARE(launcherFiles(m_where), QStringList{"lock"});
}

void TestStreamUpdate::stopped_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::newRow("cancel removes the staging") << true;
    QTest::newRow("quit keeps it for the next start") << false;
}

void TestStreamUpdate::stopped()
{
    QFETCH(bool, cancel);
    const qint64 cut = m_archive->bytes.size() * 2 / 3;
    // The server falls silent without closing, so the job is still running when the test stops it.
    m_archive->faults = {whole, {LKServedArchive::FaultKind::stall, cut}};
    const QString staging = lkStreamStagingPath(m_where.launcherDir, "b-new");
    {
        LKUpdateJob job(build(), m_where, m_options);
        QSignalSpy progress(&job, &LKUpdateJob::progress);
        QSignalSpy finished(&job, &LKUpdateJob::finished);
        QVERIFY(job.start());
        // Progress has to reach the cut first, or the job could be stopped before the entries
        // ahead of the cut have arrived.
        QVERIFY(QTest::qWaitFor(
            [&] { return !progress.isEmpty() && progress.last().at(0).toLongLong() >= cut; },
            20000));
        cancel ? job.cancel() : job.stop();
        QVERIFY(QTest::qWaitFor([&] { return !finished.isEmpty(); }, 20000));
        // Both ways of stopping report the same error; they differ only in what they leave on the
        // disk.
        QCOMPARE(finished.first().first().value<LKUpdateResult>().error, LKUpdateError::cancelled);
    }
    QCOMPARE(lkLoadInstalled(m_where)->uuid, QString("old"));
    if (cancel) {
        QCOMPARE(launcherFiles(m_where), QStringList{"lock"});
        return;
    }
    QVERIFY(QFileInfo(staging).isDir());
    QVERIFY(QFileInfo::exists(lkStreamJournalPath(m_where.launcherDir, "b-new")));

    // The next start resumes at the entry, and the server sends only the rest.
    const qint64 sent = m_archive->bodyBytesSent;
    const LKUpdateResult result = run(m_where, m_options, build());
    QVERIFY2(result.record, qPrintable(result.detail.description));
    // Two requests belong to the stopped job and two to the next start, which reads the tail
    // again. The scripted faults cover the first two only, so the later ones are served whole.
    QCOMPARE(m_archive->requests.size(), 4);
    const qint64 resumed = rangeStart(m_archive->requests.at(3));
    QVERIFY2(resumed > cut - dataSize - 200 && resumed <= cut,
             qPrintable(QString::number(resumed)));
    const qint64 tail = std::min<qint64>(m_archive->bytes.size(), 65558);
    QCOMPARE(m_archive->bodyBytesSent - sent, tail + qint64(directoryOffset()) - resumed);
    // File 0 lies well before the cut and is not sent again, so this checks that what the first
    // job unpacked is carried into the finished game.
    QCOMPARE(lkReadTree(m_where.gameDir).value("dane/plik0.bin"), lkNoise(dataSize, 100));
    QCOMPARE(launcherFiles(m_where), QStringList{"lock"});
}

void TestStreamUpdate::fullDisk_data()
{
    QTest::addColumn<bool>("checked");
    QTest::newRow("too little space before the entries") << true;
    QTest::newRow("disk fills while the entries arrive") << false;
}

void TestStreamUpdate::fullDisk()
{
    QFETCH(bool, checked);
    // The check asks for the game's bytes and the margin (16 MiB and more), no archive.
    LKTmpfs disk(checked ? 12 << 20 : 24 << 20);
    if (!disk.ready())
        return;
    const LKLocation where = lkLocation(disk.path() + "/base");
    installOldGame(where);
    const LKTree before = lkReadTree(where.gameDir);
    if (!checked) {
        // The filler is written while the update runs, so the space runs out after the job has
        // started and not before.
        m_archive->onRequest = [&disk](LKServedArchive& archive, const LKHttpRequest&) {
            if (archive.requests.size() == 1)
                QVERIFY(lkFillDisk(disk.path() + "/filler", 200000));
        };
    }
    const LKUpdateResult result = run(where, m_options, build());
    QCOMPARE(result.error, LKUpdateError::download);
    if (checked) {
        QVERIFY2(lkUpdateErrorText(result).startsWith(
                     "Za mało miejsca na dysku, by rozpakować grę: potrzeba "),
                 qPrintable(lkUpdateErrorText(result)));
        // The sizes come from the directory in the tail, so one request is enough to refuse and no
        // entry is fetched.
        QCOMPARE(m_archive->requests.size(), 1);
    } else {
        // The player must see the folder error for a full disk, naming the base folder, and not a
        // general download failure.
        QCOMPARE(lkUpdateErrorText(result), lkFolderError(ENOSPC, where.baseDir).description);
    }
    QCOMPARE(lkReadTree(where.gameDir), before);
    QCOMPARE(launcherFiles(where), QStringList{"lock"});
    QVERIFY(!lkEntryExists(where.newDir));
    QVERIFY(!lkEntryExists(where.stagingDir));
}

// The tests need an event loop for sockets and signals but no display, so this main creates a
// QCoreApplication. The moc file is included below because the Q_OBJECT class is declared in a
// source file and not in a header.
QTEST_GUILESS_MAIN(TestStreamUpdate)
#include "tst_streamupdate.moc"
