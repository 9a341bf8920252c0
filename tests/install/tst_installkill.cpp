/*
 * Kills a process in the middle of installing, then checks the disk from the surviving test
 * process. A helper program, lk_installchild, works on a game folder in a temporary directory
 * until it reports a named pause point or the test server goes silent, and SIGKILL ends it there.
 * The tests then mostly take the folder lock, run the start-up recovery and compare the game, its
 * record and the launcher's folder with the outcome listed for that moment. Where an unfinished
 * download may be resumed, a second update runs in this process, and the server's counters show
 * which bytes it asked for again. The archive and manifest being served are shared members, so a
 * test must set them before any process contacts the server.
 */
#include "archiveserver.h"
#include "install/check/verify.h"
#include "install/place/filelist.h"
#include "install/place/lock.h"
#include "install/place/record.h"
#include "install/recoveratstartup.h"
#include "install/stream/streamfiles.h"
#include "install/updatejob.h"
#include "platform/zipdirectory.h"
#include "testpack.h"
#include "testserver.h"
#include "testtree.h"
#include "testzip.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <cstring>

// An installation in a child process is killed with SIGKILL at one moment of its work; the
// start-up recovery afterwards must leave either the previous or the new game, whole and with
// the record that belongs to it, and nothing else.
class TestInstallKill : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs this once before the tests, and a failure here skips them all. A function
    // ending in _data fills the table for its namesake, which then runs once per row.
    void initTestCase();
    void killed_data();
    void killed();
    void streamKilled_data();
    void streamKilled();
    void largeEntryKilled_data();
    void largeEntryKilled();
    void deltaKilled_data();
    void deltaKilled();
    void chunkDeltaKilled_data();
    void chunkDeltaKilled();
    void lockHeldByAnotherProcess();

private:
    LKTestServer m_server;
    // What the server sends at the moment, along with its planned faults and its counters of
    // requests and bytes. Tests that download put a new object here, so their counts start from
    // nothing; killed() reads its archive from disk and needs none.
    std::shared_ptr<LKServedArchive> m_archive;
    QByteArray m_manifest; // served beside the archive
    QTemporaryDir m_source;
    QString m_zip;
    // The tree expected after a complete installation of m_zip, including the exact bytes of
    // .launcher.json but not the file list, which newGameTree() checks and removes.
    LKTree m_newGame;
};

namespace {

// Also the stem of the names in the launcher's folder: the archive is new-uuid.zip and the
// streamed entries wait in new-uuid.zip.stream.
const QString newUuid = QStringLiteral("new-uuid");
const QString newTime = QStringLiteral("2026-10-18T08:24:00Z");
// Data files besides AppRun, so the archive has 301 file entries. The file list's expected length
// and the "last entry" row both rely on this extra one.
const int fileCount = 300;

// Shares AppRun's path with the new game but not its content, and has a level.dat the new game
// lacks. A mixture of the two games therefore matches neither expected tree.
const LKTree oldGame{
    {"Boiskor.app", "<dir>"},
    {"Boiskor.app/AppRun", "old game"},
    {"Boiskor.app/level.dat", "old level"},
    {".launcher.json", R"({"uuid":"old-uuid","buildTime":"2020-01-01T00:00:00Z"})"},
};

// Hidden and system entries are included so that a leftover with a leading dot cannot escape the
// comparison, and sorting by name lets callers compare with a fixed list.
QStringList topLevel(const QString& dir)
{
    return QDir(dir).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// The new game's files, once its list is found whole and taken out.
LKTree newGameTree(const QString& gameDir)
{
    LKTree game = lkReadTree(gameDir);
    const std::optional<LKFileList> list = lkReadFileList(gameDir);
    // A missing list, one from another build or one without exactly 301 files yields a tree with a
    // single odd name. The caller's comparison then fails and prints that name as the reason.
    if (!list || list->uuid != newUuid || list->files.size() != fileCount + 1)
        return {{"<no whole file list>", {}}};
    game.remove(lkFileListName);
    return game;
}

// Runs an update of build to its end, without waits between retries; nothing when it could
// not start or did not finish in time.
std::optional<LKUpdateResult> runUpdate(const LKBuild& build, const LKLocation& where,
                                        int timeoutMs)
{
    LKUpdateOptions options;
    options.timings.retryDelaysMs = {};
    LKUpdateJob job(build, where, options);
    // The spy must exist before start(), or a job that finishes at once would go unnoticed and the
    // wait would run to its timeout.
    QSignalSpy finished(&job, &LKUpdateJob::finished);
    // The wait keeps the event loop turning, which the test server needs as well, because it
    // answers on this same thread.
    if (!job.start() || !QTest::qWaitFor([&] { return !finished.isEmpty(); }, timeoutMs))
        return std::nullopt;
    return finished.first().first().value<LKUpdateResult>();
}

} // namespace

// Builds the new archive and its expected tree side by side, so each file's bytes come from one
// place. The server's handler is installed here once and looks up the members at each request,
// which is why later tests only need to replace m_archive or m_manifest.
void TestInstallKill::initTestCase()
{
    QVERIFY(m_source.isValid());
    QVERIFY2(m_server.ok(), qPrintable(m_server.error()));
    qputenv("BOISKOR_LAUNCHER_SERVER", m_server.baseUrl().toLatin1());
    m_server.setHandler([this](const LKHttpRequest& request, QSslSocket* socket) {
        if (request.path.endsWith("/manifest.json")) {
            // The manifest gets a served object of its own, so fetching it adds nothing to the
            // request and range counts that the tests read from m_archive.
            auto served = std::make_shared<LKServedArchive>();
            served->bytes = m_manifest;
            lkServeArchive(served)(request, socket);
            return;
        }
        lkServeArchive(m_archive)(request, socket);
    });
    QList<LKZipEntry> entries{LKZipEntry::makeFile("Boiskor.app/AppRun", "new game", 0755)};
    m_newGame.insert("Boiskor.app", "<dir>");
    m_newGame.insert("Boiskor.app/AppRun", "new game");
    for (int i = 0; i < fileCount; ++i) {
        // Fifty files share a folder: file49 goes to data0 and file50 to data1, up to file299 in
        // data5.
        const QString folder = QString("Boiskor.app/data%1").arg(i / 50);
        const QString name = QString("%1/file%2.bin").arg(folder).arg(i);
        // Sizes rise by 37 bytes from 2000 to 13063 and each file has its own seed, so files
        // swapped or cut short show up in the comparison.
        const QByteArray content = lkNoise(2000 + i * 37, quint32(i + 1));
        entries << LKZipEntry::makeFile(name, content);
        m_newGame.insert(folder, "<dir>");
        m_newGame.insert(name, content);
    }
    m_zip = m_source.filePath("game.zip");
    QVERIFY(lkWriteZip(m_zip, entries));
    QFile zip(m_zip);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    // The record holds the digest of the archive as written to disk, so it can be computed only
    // after lkWriteZip() has finished.
    const QString digest = QString::fromLatin1(
        QCryptographicHash::hash(zip.readAll(), QCryptographicHash::Sha256).toHex());
    m_newGame.insert(".launcher.json", lkEncodeInstalled({newUuid, newTime, digest}));
}

void TestInstallKill::killed_data()
{
    QTest::addColumn<bool>("previous");  // a previous game is installed
    QTest::addColumn<QString>("point");  // the moment of the kill
    QTest::addColumn<int>("occurrence"); // which time the moment comes
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("expected"); // "old", "new" or "none"
    // The outcome turns on two things: how far the new game had come and whether an old one
    // exists. With an old game, it wins until the new one has taken its place, even between the
    // two moves, when recovery has to put it back. Without one, a new game killed before its
    // record is removed, while one that had reached the swap is completed. Thus "before-swap"
    // gives "old" in one case and "new" in the other.
    const struct
    {
        const char* tag;
        bool previous;
        const char* point;
        int occurrence;
        const char* mode;
        const char* expected;
    } rows[] = {
        {"before unpacking", true, "before-unpack", 1, "exchange", "old"},
        {"first entry", true, "entry", 1, "exchange", "old"},
        {"midway through unpacking", true, "entry", fileCount / 2, "exchange", "old"},
        {"last entry", true, "entry", fileCount + 1, "exchange", "old"},
        {"before the record", true, "before-record", 1, "exchange", "old"},
        {"before syncing", true, "before-sync", 1, "exchange", "old"},
        {"before the exchange", true, "before-swap", 1, "exchange", "old"},
        {"after the exchange", true, "after-exchange", 1, "exchange", "new"},
        {"after the exchange, old in place", true, "after-swap", 1, "exchange", "new"},
        {"before the moves", true, "before-swap", 1, "moves", "old"},
        {"between the two moves", true, "between-moves", 1, "moves", "old"},
        {"after the moves", true, "after-swap", 1, "moves", "new"},
        {"first installation, unpacking", false, "entry", fileCount / 3, "exchange", "none"},
        {"first installation, before the record", false, "before-record", 1, "exchange", "none"},
        {"first installation, before the swap", false, "before-swap", 1, "exchange", "new"},
        {"first installation, before the moves", false, "before-swap", 1, "moves", "new"},
        {"first installation, after the swap", false, "after-swap", 1, "exchange", "new"},
    };
    for (const auto& row : rows)
        QTest::newRow(row.tag) << row.previous << QString(row.point) << row.occurrence
                               << QString(row.mode) << QString(row.expected);
}

// Installs from an archive already on disk, so no server takes part and the test may block while
// it waits for the child.
void TestInstallKill::killed()
{
    QFETCH(bool, previous);
    QFETCH(QString, point);
    QFETCH(int, occurrence);
    QFETCH(QString, mode);
    QFETCH(QString, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const LKLocation where = lkLocation(dir.filePath("base"));
    if (previous)
        lkWriteTree(where.gameDir, oldGame);
    // The archive where the download leaves it.
    QVERIFY(QDir().mkpath(where.launcherDir));
    // A copy is used because the archive must be gone from this folder at the end, while m_zip
    // serves all the rows.
    const QString zip = QDir(where.launcherDir).filePath(newUuid + ".zip");
    QVERIFY(QFile::copy(m_zip, zip));

    // Declared after dir, so when a check fails and the function returns early, the child is
    // killed before its folder is deleted.
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationDirPath() + "/lk_installchild",
                {"install", zip, where.baseDir, newUuid, newTime, point,
                 QString::number(occurrence), mode});
    QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));
    QByteArray said;
    while (!said.contains('\n') && child.waitForReadyRead(60000))
        said += child.readAllStandardOutput();
    // The loop above also ends when the child exits or stays silent for a minute; the text is then
    // incomplete and this comparison reports it.
    QCOMPARE(said.trimmed(), "paused " + point.toUtf8());

    // Nobody else may touch the folders meanwhile.
    LKError error;
    QVERIFY(!LKFolderLock::take(where.launcherDir, &error));

    child.kill(); // SIGKILL
    QVERIFY(child.waitForFinished(60000));
    // CrashExit means a signal ended the process. A normal exit would show that the child had run
    // past its pause, and the row would prove nothing about a kill.
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);

    // The next start: the kernel released the lock with the process.
    const auto lock = LKFolderLock::take(where.launcherDir, &error);
    QVERIFY2(lock, qPrintable(error.description));
    // Recovery runs with the lock held, as no other process may change the folders while it
    // decides between the two games.
    lkRecoverAtStartup(where, dir.filePath("tmp"));

    if (expected == "none") {
        QVERIFY(!QFileInfo::exists(where.gameDir));
        QCOMPARE(topLevel(where.baseDir), QStringList({".Boiskor-launcher"}));
    } else {
        // A new game always comes with its whole file list.
        const LKTree game =
            expected == "old" ? lkReadTree(where.gameDir) : newGameTree(where.gameDir);
        QCOMPARE(game, expected == "old" ? oldGame : m_newGame);
        // The record as the launcher loads it must equal the one decoded from the tree just
        // compared, so content and record cannot come from different builds.
        QCOMPARE(lkLoadInstalled(where),
                 lkDecodeInstalled(game.value(".launcher.json"))); // the record of this content
        QCOMPARE(topLevel(where.baseDir), QStringList({".Boiskor-launcher", "Boiskor"}));
    }
    // Holds for each row: the archive, the unpacked files and a replaced old game are gone, and
    // only the lock file stays.
    QCOMPARE(topLevel(where.launcherDir), QStringList({"lock"}));
}

// The "stream" row needs no pause point, as the server's silence holds the child in place. The
// other rows stop the child at a named moment after the entries have arrived.
void TestInstallKill::streamKilled_data()
{
    QTest::addColumn<QString>("point"); // "stream": while the entries arrive
    QTest::addColumn<QString>("expected");
    QTest::newRow("streamed, mid-stream: the next run resumes at the entry") << "stream"
                                                                             << "new";
    QTest::newRow("streamed, before the record") << "before-record"
                                                 << "old";
    QTest::newRow("streamed, before the swap") << "before-swap"
                                               << "old";
    QTest::newRow("streamed, after the exchange") << "after-exchange"
                                                  << "new";
}

// The streamed installation killed in a child process; the server is this process's.
void TestInstallKill::streamKilled()
{
    QFETCH(QString, point);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const LKLocation where = lkLocation(dir.filePath("base"));
    lkWriteTree(where.gameDir, oldGame);
    QFile zip(m_zip);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    m_archive = std::make_shared<LKServedArchive>();
    m_archive->bytes = zip.readAll();
    m_archive->etag = "\"v1\"";
    const qint64 size = m_archive->bytes.size();
    // Late enough for the stream to have journaled entries on its own.
    const qint64 cut = size * 19 / 20;
    // The last file whose bytes lie wholly before the cut.
    quint64 directoryOffset = 0;
    const auto entries = lkReadZipDirectory(m_zip, &directoryOffset);
    QVERIFY(entries);
    LKZipDirectoryEntry before;
    for (const LKZipDirectoryEntry& entry : *entries) {
        // An entry takes up its local header, 30 fixed bytes plus the name, and then its data. The
        // loop keeps the entry with the highest offset that still ends before the cut, so once
        // that file is complete on disk, the stream has come close to the cut.
        if (entry.offset + 30 + quint64(entry.name.size()) + entry.compressedSize < quint64(cut) &&
            entry.offset > before.offset)
            before = entry;
    }
    // The first fault lies at 2^40 bytes, far beyond the archive's end, so it lets the request for
    // the archive's tail through untouched. The stall is meant for the request after it, which
    // carries the entries.
    if (point == "stream")
        m_archive->faults = {{LKServedArchive::FaultKind::close, qint64(1) << 40},
                             {LKServedArchive::FaultKind::stall, cut}};

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The child is a separate process, so the server's address and the certificate file it needs
    // to accept that server go to it through the environment.
    environment.insert("BOISKOR_LAUNCHER_SERVER", m_server.baseUrl());
    environment.insert("BOISKOR_LAUNCHER_CA_FILE", m_server.certificates().caFile);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationDirPath() + "/lk_installchild",
                {"stream", where.baseDir, newUuid, newTime, QString::number(size),
                 point == "stream" ? "none" : point, "1"});
    QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));
    // The server answers on this thread: wait with the event loop running.
    QByteArray said;
    const QString staged =
        lkStreamStagingPath(where.launcherDir, newUuid) + '/' + QString::fromUtf8(before.name);
    // Mid-stream, the child prints no line to wait for, so the staged file's size tells how far it
    // is. A file that does not exist yet counts as size 0, which no data file has.
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     said += child.readAllStandardOutput();
                     if (point == "stream")
                         return QFileInfo(staged).size() == qint64(before.size);
                     return said.contains("paused " + point.toUtf8());
                 },
                 60000),
             said.constData());
    LKError error;
    QVERIFY(!LKFolderLock::take(where.launcherDir, &error));
    child.kill();
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);

    {
        // The braces give the lock back before the next update runs in this process, since a
        // second taker is refused even within one process.
        const auto lock = LKFolderLock::take(where.launcherDir, &error);
        QVERIFY2(lock, qPrintable(error.description));
        lkRecoverAtStartup(where, dir.filePath("tmp"));
    }
    if (point != "stream") {
        const LKTree game =
            expected == "old" ? lkReadTree(where.gameDir) : newGameTree(where.gameDir);
        QCOMPARE(game, expected == "old" ? oldGame : m_newGame);
        QCOMPARE(lkLoadInstalled(where), lkDecodeInstalled(game.value(".launcher.json")));
        QCOMPARE(topLevel(where.baseDir), QStringList({".Boiskor-launcher", "Boiskor"}));
        QCOMPARE(topLevel(where.launcherDir), QStringList({"lock"}));
        return;
    }
    // The old game stands, the streamed entries wait; the next run sends only the rest.
    QCOMPARE(lkReadTree(where.gameDir), oldGame);
    QCOMPARE(topLevel(where.launcherDir),
             QStringList({"lock", "new-uuid.zip.stream", "new-uuid.zip.stream.journal"}));
    // With the faults gone the second run can finish, and with the old requests gone the indexes
    // below refer to that run alone.
    m_archive->faults.clear();
    m_archive->requests.clear();
    const qint64 sent = m_archive->bodyBytesSent;
    const auto result = runUpdate({"linux", newUuid, newTime, "game.zip", size}, where, 60000);
    QVERIFY(result);
    QVERIFY2(result->record, qPrintable(result->detail.description));
    QCOMPARE(m_archive->requests.size(), 2);
    const QByteArray range = m_archive->requests.at(1).headers.value("range");
    // Takes the first number out of the header: in "bytes=1234-5678" the digits begin after the 6
    // characters of "bytes=", and the dash at index 10 leaves a length of 4.
    const qint64 resumed = range.mid(6, range.indexOf('-') - 6).toLongLong();
    // Starting beyond the cut would skip bytes that were never sent; starting in the first half
    // would mean the journal had hardly been used.
    QVERIFY2(resumed > size / 2 && resumed <= cut, range.constData());
    // The second run may cost exactly two pieces: the archive's tail of at most 65558 bytes, read
    // to find the directory, and the stretch from the resume point to where the directory begins.
    // One entry fetched twice would break the equality.
    QCOMPARE(m_archive->bodyBytesSent - sent,
             std::min<qint64>(size, 65558) + qint64(directoryOffset) - resumed);
    // This includes .launcher.json, so a resumed stream must record the same archive digest as an
    // uninterrupted one.
    QCOMPARE(newGameTree(where.gameDir), m_newGame);
    QCOMPARE(topLevel(where.launcherDir), QStringList({"lock"}));
}

// The two storage methods resume differently: in a stored entry, file and archive positions
// advance together, while a deflated one can be continued only with the decompressor's state.
void TestInstallKill::largeEntryKilled_data()
{
    QTest::addColumn<bool>("deflate");
    QTest::newRow("deflated") << true;
    QTest::newRow("stored") << false;
}

// The installing process killed at 90 % of one 64 MiB entry: the next run asks for the rest
// from within 16 MiB of where the server stopped, not from the entry's start.
void TestInstallKill::largeEntryKilled()
{
    QFETCH(bool, deflate);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const LKLocation where = lkLocation(dir.filePath("base"));
    lkWriteTree(where.gameDir, oldGame);
    const qsizetype big = 64 * 1024 * 1024;
    // Noise in short runs that repeat now and then: deflate has real work and real blocks.
    QByteArray content(big, Qt::Uninitialized);
    const QByteArray pool = lkNoise(1 << 20, 7);
    // Each 4096-byte block is copied from a block of the 1 MiB pool. The second, at 4096, comes
    // from 4096 * 7919 % 1048576 = 978944, which is pool block 239. As 7919 is odd, all 256 pool
    // blocks are used before the order repeats, and the start is a multiple of 4096, so a copy
    // never runs past the pool's end.
    for (qsizetype at = 0; at < big; at += 4096)
        std::memcpy(content.data() + at, pool.constData() + (at * 7919 % (1 << 20) & ~4095), 4096);
    LKRawZipEntry pack{"Boiskor.app/pack.big", content, deflate};
    pack.level = 1;
    m_archive = std::make_shared<LKServedArchive>();
    m_archive->bytes =
        lkRawZip({{.path = "Boiskor.app/AppRun", .content = "new game", .mode = 0100755}, pack});
    m_archive->etag = "\"v1\"";
    const qint64 size = m_archive->bytes.size();
    const QString zipPath = dir.filePath("big.zip");
    QFile zip(zipPath);
    QVERIFY(zip.open(QIODevice::WriteOnly) && zip.write(m_archive->bytes) == size);
    // Closing writes out what QFile still buffers; the directory is read next through the path and
    // would otherwise be incomplete.
    zip.close();
    quint64 directoryOffset = 0;
    const auto entries = lkReadZipDirectory(zipPath, &directoryOffset);
    QVERIFY(entries && entries->size() == 2);
    const LKZipDirectoryEntry entry = entries->at(1);
    // Counted in compressed bytes, as the server sees them. For the stored pack that is 60397977
    // bytes after the entry's start.
    const qint64 cut = qint64(entry.offset + entry.compressedSize * 9 / 10);
    // The server falls silent at the cut.
    m_archive->faults = {{LKServedArchive::FaultKind::close, qint64(1) << 40},
                         {LKServedArchive::FaultKind::stall, cut}};

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("BOISKOR_LAUNCHER_SERVER", m_server.baseUrl());
    environment.insert("BOISKOR_LAUNCHER_CA_FILE", m_server.certificates().caFile);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationDirPath() + "/lk_installchild",
                {"stream", where.baseDir, newUuid, newTime, QString::number(size), "none", "1"});
    QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));
    // Until the server has sent everything up to the cut (so the count is final) and the
    // child has written most of it.
    const QString staged =
        lkStreamStagingPath(where.launcherDir, newUuid) + "/Boiskor.app/pack.big";
    const qint64 tail = std::min<qint64>(size, 65558);
    // The staged file's size counts unpacked bytes, so the threshold is 85 % of 64 MiB, or
    // 57042534. It stays below the 90 % sent because the child need not have written everything it
    // received.
    QVERIFY(QTest::qWaitFor(
        [&] {
            return m_archive->bodyBytesSent >= tail + cut &&
                   QFileInfo(staged).size() >= big * 85 / 100;
        },
        120000));
    child.kill();
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);

    m_archive->faults.clear();
    m_archive->requests.clear();
    const qint64 sent = m_archive->bodyBytesSent;
    const auto result = runUpdate({"linux", newUuid, newTime, "game.zip", size}, where, 120000);
    QVERIFY(result);
    QVERIFY2(result->record, qPrintable(result->detail.description));
    QCOMPARE(lkReadTree(where.gameDir).value("Boiskor.app/pack.big"), content);
    QCOMPARE(m_archive->requests.size(), 2);
    const QByteArray range = m_archive->requests.at(1).headers.value("range");
    const qint64 resumed = range.mid(6, range.indexOf('-') - 6).toLongLong();
    // The lower bound limits the loss to 16 MiB; the upper one ensures that no byte the server
    // withheld is skipped.
    QVERIFY2(resumed > cut - 16 * 1024 * 1024 && resumed <= cut,
             qPrintable(QStringLiteral("cut at %1, resumed at %2").arg(cut).arg(resumed)));
    QCOMPARE(m_archive->bodyBytesSent - sent, tail + qint64(directoryOffset) - resumed);
}

void TestInstallKill::deltaKilled_data()
{
    QTest::addColumn<QString>("point"); // "stream": while the changed entries arrive
    QTest::addColumn<QString>("expected");
    QTest::newRow("delta, mid-stream") << "stream"
                                       << "old";
    QTest::newRow("delta, before the record") << "before-record"
                                              << "old";
    QTest::newRow("delta, before the swap") << "before-swap"
                                            << "old";
    QTest::newRow("delta, after the exchange") << "after-exchange"
                                               << "new";
}

// An update that takes most files from the installed game by hard links, killed: the
// installed game keeps every byte (a link is never written through), and the next run ends
// with the new game.
void TestInstallKill::deltaKilled()
{
    QFETCH(QString, point);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const LKLocation where = lkLocation(dir.filePath("base"));
    QFile zip(m_zip);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    const QByteArray newZip = zip.readAll();
    // The first build: thirty neighbouring files with other bytes of their size.
    QList<LKZipEntry> entries{LKZipEntry::makeFile("Boiskor.app/AppRun", "new game", 0755)};
    // Files 100 to 129 get other seeds but keep their sizes, so a comparison by size alone would
    // miss the change. Together they hold 187095 bytes, which makes the stall at 90000 fall about
    // half-way.
    for (int i = 0; i < fileCount; ++i)
        entries << LKZipEntry::makeFile(
            QString("Boiskor.app/data%1/file%2.bin").arg(i / 50).arg(i),
            lkNoise(2000 + i * 37, quint32(i >= 100 && i < 130 ? 5000 + i : i + 1)));
    const QString firstZip = dir.filePath("first.zip");
    QVERIFY(lkWriteZip(firstZip, entries));
    QFile first(firstZip);
    QVERIFY(first.open(QIODevice::ReadOnly));
    m_archive = std::make_shared<LKServedArchive>();
    m_archive->bytes = first.readAll();
    m_archive->etag = "\"v0\"";
    const auto installed = runUpdate(
        {"linux", "first-uuid", newTime, "game.zip", m_archive->bytes.size()}, where, 60000);
    QVERIFY(installed && installed->record);
    const LKTree firstGame = lkReadTree(where.gameDir);
    m_archive = std::make_shared<LKServedArchive>();
    m_archive->bytes = newZip;
    m_archive->etag = "\"v1\"";
    const qint64 size = newZip.size();
    if (point == "stream") // silent half-way through the changed entries
        m_archive->faults = {{LKServedArchive::FaultKind::close, qint64(1) << 40},
                             {LKServedArchive::FaultKind::stall, 90000}};

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("BOISKOR_LAUNCHER_SERVER", m_server.baseUrl());
    environment.insert("BOISKOR_LAUNCHER_CA_FILE", m_server.certificates().caFile);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationDirPath() + "/lk_installchild",
                {"stream", where.baseDir, newUuid, newTime, QString::number(size),
                 point == "stream" ? "none" : point, "1"});
    QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));
    QByteArray said;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     said += child.readAllStandardOutput();
                     // m_archive was replaced after the first installation, so the count holds
                     // only the child's traffic: the tail of the archive and then 90000 bytes of
                     // changed entries.
                     if (point == "stream")
                         return m_archive->bodyBytesSent >= std::min<qint64>(size, 65558) + 90000;
                     return said.contains("paused " + point.toUtf8());
                 },
                 60000),
             said.constData());
    child.kill();
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    {
        LKError error;
        const auto lock = LKFolderLock::take(where.launcherDir, &error);
        QVERIFY2(lock, qPrintable(error.description));
        lkRecoverAtStartup(where, dir.filePath("tmp"));
    }
    if (expected == "old") {
        // Both games share files through hard links, so a write into a staged link would alter the
        // installed file too. Comparing every byte with the tree read before the kill would reveal
        // it.
        QCOMPARE(lkReadTree(where.gameDir), firstGame);
        QCOMPARE(lkVerifyGame(where).outcome, LKVerifyResult::Outcome::intact);
    } else {
        QCOMPARE(lkLoadInstalled(where)->uuid, newUuid);
    }
    // The next run ends with the new game, whole.
    m_archive->faults.clear();
    const auto result = runUpdate({"linux", newUuid, newTime, "game.zip", size}, where, 60000);
    QVERIFY(result && result->record);
    LKTree game = newGameTree(where.gameDir);
    LKTree wanted = m_newGame;
    game.remove(".launcher.json"); // the digest is recorded only when the whole archive came
    wanted.remove(".launcher.json");
    QCOMPARE(game, wanted);
    QCOMPARE(lkVerifyGame(where).outcome, LKVerifyResult::Outcome::intact);
    QCOMPARE(topLevel(where.launcherDir), QStringList({"lock"}));
}

// The occurrence picks one of several visits to the same point, so "chunk-checkpoint" with 2 stops
// the child when the second range has been kept.
void TestInstallKill::chunkDeltaKilled_data()
{
    QTest::addColumn<QString>("point");
    QTest::addColumn<int>("occurrence");
    QTest::newRow("chunks: the pack's local header read") << "chunk-header" << 1;
    QTest::newRow("chunks: the second range kept") << "chunk-checkpoint" << 2;
    QTest::newRow("chunks: copied after two ranges") << "chunk-copied" << 3;
    QTest::newRow("chunks: the pack whole") << "chunk-whole" << 1;
}

// An update that assembles a big pack from the installed one's chunks and fetched ranges,
// killed: the installed game keeps every byte, and the next run ends with the new game
// without asking for a range the killed one had kept.
void TestInstallKill::chunkDeltaKilled()
{
    QFETCH(QString, point);
    QFETCH(int, occurrence);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const LKLocation where = lkLocation(dir.filePath("base"));
    m_archive = std::make_shared<LKServedArchive>();
    m_archive->bytes = lkTestPackZip(lkTestPack());
    m_archive->etag = "\"v0\"";
    const auto installed = runUpdate(
        {"linux", "first-uuid", newTime, "game.zip", m_archive->bytes.size()}, where, 60000);
    QVERIFY(installed && installed->record);
    const LKTree firstGame = lkReadTree(where.gameDir);

    m_archive = std::make_shared<LKServedArchive>();
    m_archive->bytes = lkTestPackZip(lkChangedTestPack(), 2);
    m_archive->etag = "\"v1\"";
    // The manifest describes exactly these archive bytes, so it is made after the archive, and its
    // own digest below is taken from the bytes the server will send.
    m_manifest = lkTestManifest(m_archive->bytes, newUuid);
    QVERIFY(!m_manifest.isEmpty());
    const auto hex = [](const QByteArray& bytes) {
        return QString::fromLatin1(
            QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    };
    LKBuild next{"linux", newUuid, newTime, "game.zip", m_archive->bytes.size()};
    next.sha256 = hex(m_archive->bytes);
    next.manifest = "manifest.json";
    next.manifestSha256 = hex(m_manifest);

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("BOISKOR_LAUNCHER_SERVER", m_server.baseUrl());
    environment.insert("BOISKOR_LAUNCHER_CA_FILE", m_server.certificates().caFile);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationDirPath() + "/lk_installchild",
                {"stream", where.baseDir, newUuid, newTime, QString::number(next.sizeBytes), point,
                 QString::number(occurrence), *next.sha256, *next.manifestSha256});
    QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));
    QByteArray said;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     said += child.readAllStandardOutput();
                     return said.contains("paused " + point.toUtf8());
                 },
                 60000),
             said.constData());
    child.kill();
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
    // The ranges the killed run asked for, but the directory's tail that every run reads.
    const qint64 tail = m_archive->rangeStarts.value(0);
    QList<qint64> before = m_archive->rangeStarts;
    before.removeAll(tail);
    {
        LKError error;
        const auto lock = LKFolderLock::take(where.launcherDir, &error);
        QVERIFY2(lock, qPrintable(error.description));
        lkRecoverAtStartup(where, dir.filePath("tmp"));
    }
    QCOMPARE(lkReadTree(where.gameDir), firstGame);

    // The server goes on adding to one list across both runs, so its length now marks where the
    // second run's requests begin.
    const qsizetype asked = m_archive->rangeStarts.size();
    const auto result = runUpdate(next, where, 60000);
    QVERIFY(result && result->record);
    // The build names its digest, so the record carries it although only parts of the archive were
    // fetched.
    QCOMPARE(result->record->sha256, next.sha256);
    QCOMPARE(lkReadTree(where.gameDir).value("dane/pack.dat"), lkChangedTestPack());
    QCOMPARE(lkVerifyGame(where).outcome, LKVerifyResult::Outcome::intact);
    QList<qint64> again = m_archive->rangeStarts.mid(asked);
    again.removeAll(tail);
    // A request from offset 0 would mean that the update had given up on chunks and fallen back to
    // a full download.
    QVERIFY2(!again.contains(0), "the whole archive was fetched");
    // Only the header, where the killed run had kept nothing of the pack.
    QStringList repeated;
    for (const qint64 start : std::as_const(again))
        if (before.contains(start))
            repeated << QString::number(start);
    // Killed right after reading the pack's local header, the child had saved nothing, so that one
    // range is asked for again. At the later points the kept ranges must suffice, and with the
    // pack whole nothing but the tail is requested.
    QCOMPARE(repeated.size(), point == "chunk-header" ? 1 : 0);
    if (point == "chunk-whole")
        QVERIFY2(again.isEmpty(), qPrintable(QString::number(again.size())));
    QCOMPARE(topLevel(where.launcherDir), QStringList({"lock"}));
}

// Checks the lock by itself: between processes, after its holder is killed, within one process and
// where its folder cannot be created.
void TestInstallKill::lockHeldByAnotherProcess()
{
    QTemporaryDir dir;
    const QString launcherDir = dir.filePath("base/.Boiskor-launcher");
    QProcess child;
    child.start(QCoreApplication::applicationDirPath() + "/lk_installchild", {"hold", launcherDir});
    QVERIFY(child.waitForStarted());
    QByteArray said;
    while (!said.contains('\n') && child.waitForReadyRead(60000))
        said += child.readAllStandardOutput();
    QCOMPARE(said.trimmed(), QByteArray("locked"));

    LKError error;
    QVERIFY(!LKFolderLock::take(launcherDir, &error));
    // The text is compared word for word because this description is what a refused taker gets to
    // explain the refusal.
    QCOMPARE(error.description, QString("Inny launcher instaluje teraz grę w tym folderze. "
                                        "Spróbuj ponownie, gdy skończy."));

    child.kill();
    QVERIFY(child.waitForFinished(60000));
    auto lock = LKFolderLock::take(launcherDir, &error);
    QVERIFY2(lock, qPrintable(error.description));
    // Within one process too, a second taker waits its turn.
    QVERIFY(!LKFolderLock::take(launcherDir, &error));
    // Releases the lock explicitly, so the next line shows that it can be taken again in the same
    // process.
    lock.reset();
    QVERIFY(LKFolderLock::take(launcherDir, &error));

    // A folder that cannot be made is named.
    QVERIFY(QFile(dir.filePath("file")).open(QIODevice::WriteOnly));
    // The parent of the wanted folder is a regular file, so creating the folder fails, and the
    // system's own error number must reach the caller in place of the message about another
    // launcher.
    QVERIFY(!LKFolderLock::take(dir.filePath("file/.Boiskor-launcher"), &error));
    QCOMPARE(error.code, qint64(ENOTDIR));
}

// The tests need an event loop for the server and the child processes but no display, so a
// QCoreApplication is enough.
QTEST_GUILESS_MAIN(TestInstallKill)
#include "tst_installkill.moc"
