#include "archiveserver.h"
#include "install/check/repair.h"
#include "install/check/repairleftovers.h"
#include "install/check/verify.h"
#include "install/delta/deltaplan.h"
#include "install/place/filelist.h"
#include "install/place/lock.h"
#include "install/recoveratstartup.h"
#include "install/updatejob.h"
#include "platform/files.h"
#include "platform/zipdirectory.h"
#include "release/manifest.h"
#include "release/server.h"
#include "testserver.h"
#include "testtree.h"
#include "testzip.h"
#include "tmpfs.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>
#include <sys/stat.h>

namespace {

const QString buildUuid = QStringLiteral("b-1");
const QString buildTime = QStringLiteral("2026-10-18T08:24:00Z");
const int dataFiles = 8;
const int dataSize = 40000;
// As long as a name can be but for five bytes: no name of a copy beside it may be longer.
const QString longName = QString(250, u'n');

// A game of stored and deflated files with their own modes, one folder below another; seed
// changes every file's bytes but no size.
QByteArray gameZip(quint32 seed = 1)
{
    return LKTestGame{
        .mapSize = 200000,
        .dataFiles = dataFiles,
        .dataSize = dataSize,
        .seed = seed,
        .files =
            {{.path = "dane/pod/gleboki.bin", .content = lkNoise(30000, seed * 7), .deflate = true},
             {.path = "dane/" + longName, .content = lkNoise(3000, seed * 11), .deflate = true}}}
        .zip();
}

// The game's files; the list apart, as its stat data change with every write.
LKTree gameTree(const QString& dir)
{
    LKTree tree = lkReadTree(dir);
    tree.remove(lkFileListName);
    // keys() returns a copy, which makes it possible to remove from the tree inside the loop.
    for (const QString& path : tree.keys())
        if (lkIsRepairTemporary(path.section(u'/', -1)))
            tree.remove(path);
    return tree;
}

// What a repair or its recovery may leave behind: its temporary files and its journal.
QStringList leftovers(const LKLocation& where)
{
    QStringList found;
    // Hidden is needed: the temporary files have names such as ".plik1.bin.lk-repair".
    QDirIterator it(where.gameDir, QDir::AllEntries | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (lkIsRepairTemporary(it.fileName()))
            found << path;
    }
    // The journal is in the launcher's folder, which the walk above does not start from. The
    // checkpoint of a large file is not looked for here; largeFileResumes() checks it by itself.
    if (QFile::exists(where.launcherDir + "/repair.journal"))
        found << "repair.journal";
    return found;
}

// Breaks a file without changing its size, so that the size alone does not give it away. A failing
// QVERIFY in here leaves only this helper; the calling test runs on, though it is already marked
// as failed.
void flipByte(const QString& path, qint64 at)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.seek(at));
    char c = 0;
    QVERIFY(file.getChar(&c));
    // getChar() has moved on by one, so the position must go back or the next byte would be
    // overwritten.
    QVERIFY(file.seek(at));
    // XOR with a value other than 0 changes any byte, 0x00 to 0x5a for instance; doing it twice
    // would restore the file.
    QVERIFY(file.putChar(char(c ^ 0x5a)));
}

// Starts the job twice, the second time while it runs and once more after its end: only the
// first start runs it, and it ends once. What it ended with.
template <typename Job, typename Result> std::optional<Result> startTwice(Job& job)
{
    QSignalSpy finished(&job, &Job::finished);
    if (!job.start() || job.start()) {
        qWarning("start() refused the first call or took a second one");
        return std::nullopt;
    }
    if (!QTest::qWaitFor([&] { return !finished.isEmpty(); }, 30000) || job.start())
        return std::nullopt;
    QCoreApplication::sendPostedEvents();
    if (finished.size() != 1) {
        qWarning("finished %d times", int(finished.size()));
        return std::nullopt;
    }
    return finished.first().first().template value<Result>();
}

} // namespace

// Repair of an installed game's broken files against a TLS server on loopback serving the
// build's archive.
class TestRepair : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void repairs_data();
    void repairs();
    void needsInstall_data();
    void needsInstall();
    void boundManifest_data();
    void boundManifest();
    void resumesAfterDrop();
    void stoppedMidway();
    void refusesBytesNotListed();
    void fullDisk();
    void modesRestored_data();
    void modesRestored();
    void linkAtTemporaryName();
    void killed_data();
    void killed();
    void largeFileResumes_data();
    void largeFileResumes();
    void startedTwice_data();
    void startedTwice();
    void repairsFromChunks_data();
    void repairsFromChunks();

private:
    LKBuild build(const QString& uuid = buildUuid) const
    {
        // The size is that of the archive served at the moment of the call. A test that swaps the
        // archive first therefore gets a build that matches the new one.
        return {"linux", uuid, buildTime, "game.zip", m_archive->bytes.size()};
    }
    bool install(const LKLocation& where);
    LKRepairResult repair(const LKLocation& where, const LKBuild& published);
    // The ranges a repair of these listed paths fetches, as the archive lies.
    QList<LKDeltaRange> rangesOf(const QStringList& paths) const;
    // Starts a repair of the build in a process of its own, stopping itself at the point's
    // occurrence ("none": never).
    void startRepairChild(QProcess& child, const LKLocation& where, const QString& point,
                          int occurrence) const;

    LKTestServer m_server;
    QHash<bool, QByteArray> m_largeZips; // by deflate
    std::shared_ptr<LKServedArchive> m_archive;
    QByteArray m_manifest; // served beside the archive
    // Replacing it removes the previous row's folder with everything installed there.
    std::unique_ptr<QTemporaryDir> m_dir;
    LKLocation m_where;
    // The game as it was right after installing, which a finished repair has to reproduce.
    LKTree m_installed;
};

void TestRepair::initTestCase()
{
    QVERIFY2(m_server.ok(), qPrintable(m_server.error()));
    qputenv("BOISKOR_LAUNCHER_SERVER", m_server.baseUrl().toLatin1());
    m_server.setHandler([this](const LKHttpRequest& request, QSslSocket* socket) {
        if (request.path.endsWith("/manifest.json")) {
            auto served = std::make_shared<LKServedArchive>();
            served->bytes = m_manifest;
            lkServeArchive(served)(request, socket);
            return;
        }
        lkServeArchive(m_archive)(request, socket);
    });
}

// Installs the archive now served with the launcher's own update job, so that the file list and
// the record are real ones. Returns false if the job does not start, does not finish within 30 s
// or ends without a record.
bool TestRepair::install(const LKLocation& where)
{
    LKUpdateOptions options;
    options.timings.retryDelaysMs = {};
    LKUpdateJob job(build(), where, options);
    QSignalSpy finished(&job, &LKUpdateJob::finished);
    if (!job.start() || !QTest::qWaitFor([&] { return !finished.isEmpty(); }, 30000))
        return false;
    // The install's own traffic is forgotten here. Without this the request counts and indexes in
    // the tests would be off.
    m_archive->requests.clear();
    m_archive->bodyBytesSent = 0;
    return bool(finished.first().first().value<LKUpdateResult>().record);
}

void TestRepair::init()
{
    m_archive = std::make_shared<LKServedArchive>();
    m_archive->bytes = gameZip();
    m_archive->etag = "\"v1\"";
    m_manifest.clear();
    m_dir = std::make_unique<QTemporaryDir>();
    m_where = lkLocation(m_dir->filePath("base"));
    QVERIFY(install(m_where));
    m_installed = gameTree(m_where.gameDir);
    QVERIFY(m_installed.contains("dane/pod/gleboki.bin"));
}

// Runs one repair to its end without retries, so a single dropped request ends it. Tests that need
// a retry, or need to stop the job, make one themselves.
LKRepairResult TestRepair::repair(const LKLocation& where, const LKBuild& published)
{
    LKRepairOptions options;
    options.timings.retryDelaysMs = {};
    LKRepairJob job(where, published, QUrl(lkFilesURL() + published.filename), options);
    QSignalSpy finished(&job, &LKRepairJob::finished);
    job.start();
    if (!QTest::qWaitFor([&] { return !finished.isEmpty(); }, 30000))
        return {};
    return finished.first().first().value<LKRepairResult>();
}

// Starts the child and returns at once. The caller must keep the event loop running afterwards, as
// the child downloads from the server in this process.
void TestRepair::startRepairChild(QProcess& child, const LKLocation& where, const QString& point,
                                  int occurrence) const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The child is a process of its own and has to be told by file which certificate authority
    // signs for the test server.
    environment.insert("BOISKOR_LAUNCHER_CA_FILE", m_server.certificates().caFile);
    child.setProcessEnvironment(environment);
    // Only the error channel is passed through; standard output stays readable for killed(), which
    // waits there for the line "paused".
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationDirPath() + "/lk_installchild",
                {"repair", where.baseDir, buildUuid, buildTime,
                 QString::number(m_archive->bytes.size()), point, QString::number(occurrence)});
}

// Works out the expected ranges from the archive in memory with the launcher's own parser and
// range function. So the tests check that a repair keeps to these ranges, not how they are formed.
// An archive that cannot be parsed gives an empty list.
QList<LKDeltaRange> TestRepair::rangesOf(const QStringList& paths) const
{
    quint64 offset = 0;
    const auto entries =
        lkParseZipDirectory(quint64(m_archive->bytes.size()), [this](quint64 at, quint64 size) {
            // Hands the parser slices of the served bytes in place of reads from a file.
            return std::optional<QByteArray>(m_archive->bytes.mid(qsizetype(at), qsizetype(size)));
        });
    if (!entries)
        return {};
    offset = entries->offset;
    QList<int> indexes;
    // mid(8) drops the leading "Boiskor/", so "Boiskor/mapa.txt" is compared as "mapa.txt". The
    // indexes come out in archive order, whatever the order of paths.
    for (qsizetype i = 0; i < entries->entries.size(); ++i)
        if (paths.contains(QString::fromUtf8(entries->entries[i].name).mid(8)))
            indexes << int(i);
    return lkRangesFor(entries->entries, offset, indexes);
}

void TestRepair::repairs_data()
{
    QTest::addColumn<QStringList>("changed"); // a byte flipped
    QTest::addColumn<QStringList>("removed");
    QTest::addColumn<QString>("linked"); // a link to a file outside the game in its place
    QTest::addColumn<QString>("folderRemoved");
    QTest::newRow("a flipped byte in a deflated file")
        << QStringList{"mapa.txt"} << QStringList{} << QString() << QString();
    QTest::newRow("a stored file deleted")
        << QStringList{} << QStringList{"dane/plik1.bin"} << QString() << QString();
    QTest::newRow("two files apart and a folder gone")
        << QStringList{"dane/plik0.bin"} << QStringList{"mapa.txt"} << QString() << "dane/pod";
    QTest::newRow("a link in place of a file")
        << QStringList{} << QStringList{} << "dane/plik3.bin" << QString();
    QTest::newRow("a 250-byte name, and a file after it")
        << QStringList{"dane/" + longName, "dane/plik6.bin"} << QStringList{} << QString()
        << QString();
}

void TestRepair::repairs()
{
    QFETCH(QStringList, changed);
    QFETCH(QStringList, removed);
    QFETCH(QString, linked);
    QFETCH(QString, folderRemoved);
    const QString game = m_where.gameDir + '/';
    for (const QString& path : changed)
        flipByte(game + path, 1000);
    for (const QString& path : removed)
        QVERIFY(QFile::remove(game + path));
    QStringList broken = changed + removed;
    // An empty file outside the game. It must still be empty at the end: a repair that wrote
    // through the link, instead of replacing it, would fill it.
    const QString outside = m_dir->filePath("outside.bin");
    if (!linked.isEmpty()) {
        QFile(outside).open(QIODevice::WriteOnly);
        QVERIFY(QFile::remove(game + linked));
        QVERIFY(QFile::link(outside, game + linked));
        broken << linked;
    }
    if (!folderRemoved.isEmpty()) {
        QVERIFY(QDir(game + folderRemoved).removeRecursively());
        broken << folderRemoved + "/gleboki.bin";
    }
    // The result lists its paths in sorted order, and QCOMPARE on lists takes order into account.
    broken.sort();

    const LKRepairResult result = repair(m_where, build());
    QCOMPARE(result.outcome, LKRepairResult::Outcome::repaired);
    QCOMPARE(result.repaired, broken);
    QCOMPARE(result.broken, broken.size());
    QCOMPARE(gameTree(m_where.gameDir), m_installed);
    if (!linked.isEmpty())
        QCOMPARE(QFileInfo(outside).size(), 0);

    // The directory's tail, then only the broken entries' ranges, each under the validator.
    const QList<LKDeltaRange> ranges = rangesOf(broken);
    // One request for the directory, then one for each range.
    QCOMPARE(m_archive->requests.size(), 1 + ranges.size());
    qint64 rangeBytes = 0;
    for (qsizetype i = 0; i < ranges.size(); ++i) {
        const LKHttpRequest& request = m_archive->requests.at(1 + i);
        // The end of a range is exclusive, that of an HTTP range inclusive: from 100 to 200 is
        // asked for as "bytes=100-199".
        QCOMPARE(request.headers.value("range"), "bytes=" + QByteArray::number(ranges[i].from) +
                                                     '-' + QByteArray::number(ranges[i].to - 1));
        QCOMPARE(request.headers.value("if-range"), QByteArray("\"v1\""));
        rangeBytes += qint64(ranges[i].to - ranges[i].from);
    }
    // A small archive is shorter than the tail and is then sent whole, hence the minimum.
    const qint64 tail = std::min<qint64>(m_archive->bytes.size(), qint64(lkZipTailBytes));
    // Counted at both ends, by the server and by the job; a byte fetched twice or beyond the
    // ranges would show up in the sum.
    QCOMPARE(m_archive->bodyBytesSent, tail + rangeBytes);
    QCOMPARE(result.bytesFetched, tail + rangeBytes);

    // The list holds the repaired files as they are now, with the list's modes.
    const std::optional<LKFileList> list = lkReadFileList(m_where.gameDir);
    QVERIFY(list);
    // A repaired file is a new file with another inode, so a list that was not rewritten would no
    // longer match.
    for (const LKListedFile& file : list->files) {
        struct stat st = {};
        // lstat() does not follow links, so a link left in a file's place would be seen as itself.
        QCOMPARE(::lstat(QFile::encodeName(game + file.path).constData(), &st), 0);
        QCOMPARE(quint64(st.st_ino), file.inode);
        // The mask drops the file type and keeps the permission bits, which is what the list
        // stores.
        QCOMPARE(quint32(st.st_mode & 07777), file.mode);
    }
    QCOMPARE(lkVerifyGame(m_where).outcome, LKVerifyResult::Outcome::intact);
    QCOMPARE(leftovers(m_where), QStringList());
}

void TestRepair::needsInstall_data()
{
    QTest::addColumn<QString>("fault");
    // Shows how far the repair got before giving up: 0 for no request at all, 1 for the
    // directory's alone, 2 for a first range as well.
    QTest::addColumn<int>("requests"); // the server sees
    QTest::newRow("the build is no longer published") << "gone" << 0;
    QTest::newRow("the server ignores ranges") << "no ranges" << 1;
    QTest::newRow("more than half is broken") << "half" << 0;
    QTest::newRow("the archive holds other bytes under the same build") << "other bytes" << 1;
    QTest::newRow("the archive changes after its directory") << "changed" << 2;
    QTest::newRow("a Content-Range other than asked for") << "content range" << 2;
}

void TestRepair::needsInstall()
{
    QFETCH(QString, fault);
    QFETCH(int, requests);
    const QString game = m_where.gameDir + '/';
    // Each row starts with one broken file, as an intact game would give the repair nothing to
    // fetch.
    flipByte(game + "dane/plik2.bin", 5);
    // With plik2.bin this breaks 8 * 40,000 + 30,000 = 350,000 of 550,010 bytes, and 9 of 11
    // files, so more than half by either measure.
    if (fault == "half") {
        for (int i = 0; i < dataFiles; ++i)
            QVERIFY(i == 2 || QFile::remove(game + QString("dane/plik%1.bin").arg(i)));
        QVERIFY(QFile::remove(game + "dane/pod/gleboki.bin"));
    }
    if (fault == "no ranges")
        m_archive->ranges = LKServedArchive::Ranges::ignore;
    // Swapped before build() is called below, so the build's size fits this archive and the uuid
    // stays the same; what differs is the content.
    if (fault == "other bytes")
        m_archive->bytes = gameZip(2);
    // After the directory's answer: the entries' request meets another archive, or a range
    // other than the one it asked for.
    m_archive->onRequest = [fault](LKServedArchive& archive, const LKHttpRequest&) {
        // The hook runs before the request is recorded, so a count of 1 means that the second
        // request is being answered.
        if (archive.requests.size() != 1) // the entries' request, before it is counted
            return;
        if (fault == "changed") {
            archive.bytes = gameZip(2);
            archive.etag = "\"v2\"";
        } else if (fault == "content range") {
            // Well formed, but neither the range nor the total asked for.
            archive.contentRange = "bytes 0-1/2";
        }
    };
    // Taken after the damage and with the file list in it: giving up must leave even the list as
    // it was.
    const LKTree damaged = lkReadTree(m_where.gameDir);

    // "b-2" is not the installed build, and the bytes of another build cannot mend this one.
    const LKRepairResult result = repair(m_where, build(fault == "gone" ? "b-2" : buildUuid));
    QCOMPARE(result.outcome, LKRepairResult::Outcome::needsInstall);
    QVERIFY(!result.why.isEmpty());
    QVERIFY(result.repaired.isEmpty());
    QCOMPARE(m_archive->requests.size(), requests);
    QCOMPARE(lkReadTree(m_where.gameDir), damaged); // the list included
    QCOMPARE(leftovers(m_where), QStringList());
}

void TestRepair::boundManifest_data()
{
    QTest::addColumn<QString>("served");
    QTest::newRow("the signed archive") << "signed";
    QTest::newRow("AppRun at 0644") << "AppRun 0644";
    QTest::newRow("a data file at 0777") << "data 0777";
}

// Where the index binds a manifest, a repair takes entries only from an archive whose
// directory is the manifest's; from any other (same name, same size) nothing, and the whole
// build is offered.
void TestRepair::boundManifest()
{
    QFETCH(QString, served);
    const QByteArray signedZip = m_archive->bytes;
    QTemporaryDir dir;
    QFile zip(dir.filePath("game.zip"));
    QVERIFY(zip.open(QIODevice::WriteOnly));
    zip.write(signedZip);
    zip.close();
    LKError error;
    const std::optional<LKManifest> manifest = lkManifestOfZip(zip.fileName(), buildUuid, &error);
    QVERIFY2(manifest, qPrintable(error.description));
    m_manifest = lkEncodeManifest(*manifest);
    LKBuild published = build();
    published.sha256 = QString::fromLatin1(
        QCryptographicHash::hash(signedZip, QCryptographicHash::Sha256).toHex());
    published.manifest = "manifest.json";
    published.manifestSha256 = QString::fromLatin1(
        QCryptographicHash::hash(m_manifest, QCryptographicHash::Sha256).toHex());

    // Only the external attributes change: the same size, the same entries' bytes.
    const auto setMode = [this](const QByteArray& name, quint32 mode) {
        const QByteArray central = QByteArray("PK\x01\x02", 4);
        for (qsizetype at = m_archive->bytes.indexOf(central); at >= 0;
             at = m_archive->bytes.indexOf(central, at + 4)) {
            const auto* h = reinterpret_cast<const uchar*>(m_archive->bytes.constData() + at);
            const int nameLength = h[28] | h[29] << 8;
            if (m_archive->bytes.mid(at + 46, nameLength) == name) {
                m_archive->bytes[at + 40] = char(mode & 0xff);
                m_archive->bytes[at + 41] = char(mode >> 8);
                return true;
            }
        }
        return false;
    };
    if (served == "AppRun 0644")
        QVERIFY(setMode("Boiskor/Boiskor.app/AppRun", 0100644));
    else if (served == "data 0777")
        QVERIFY(setMode("Boiskor/dane/plik3.bin", 0100777));
    QCOMPARE(m_archive->bytes.size(), signedZip.size());

    const QString game = m_where.gameDir + '/';
    flipByte(game + "dane/plik2.bin", 5);
    const LKTree damaged = lkReadTree(m_where.gameDir);
    const LKRepairResult result = repair(m_where, published);
    if (served == "signed") {
        QCOMPARE(result.outcome, LKRepairResult::Outcome::repaired);
        QCOMPARE(result.repaired, QStringList{"dane/plik2.bin"});
        QCOMPARE(gameTree(m_where.gameDir), m_installed);
        QVERIFY(!lkRepairMarked(m_where, buildUuid));
        return;
    }
    QCOMPARE(result.outcome, LKRepairResult::Outcome::needsInstall);
    QVERIFY2(result.why.contains("mode"), qPrintable(result.why));
    QCOMPARE(m_archive->requests.size(), 1); // the directory's tail only
    QCOMPARE(lkReadTree(m_where.gameDir), damaged);
    QVERIFY(lkRepairMarked(m_where, buildUuid));
    QCOMPARE(leftovers(m_where), QStringList());
}

// A connection dropped inside an entry: the retry asks only for the bytes not received, under
// the same validator, and no byte comes twice.
void TestRepair::resumesAfterDrop()
{
    const QString game = m_where.gameDir + '/';
    const QStringList broken{"dane/plik1.bin", "dane/plik6.bin"};
    for (const QString& path : broken)
        flipByte(game + path, 30000);
    // 20,000 bytes into the range, which starts with plik1.bin, stored and 40,000 bytes long: the
    // connection breaks in the middle of its data.
    const qint64 cut = dataSize / 2;
    // Faults go to the requests in order. The first has a limit of 2^40 bytes, far more than any
    // answer here, so the directory arrives whole; the second closes after cut bytes.
    m_archive->faults = {{LKServedArchive::FaultKind::close, qint64(1) << 40},
                         {LKServedArchive::FaultKind::close, cut}};
    LKRepairOptions options;
    // One retry after 10 ms. repair() allows none, which is why the job is made here.
    options.timings.retryDelaysMs = {10};
    LKRepairJob job(m_where, build(), QUrl(lkFilesURL() + "game.zip"), options);
    QSignalSpy finished(&job, &LKRepairJob::finished);
    job.start();
    QVERIFY(QTest::qWaitFor([&] { return !finished.isEmpty(); }, 30000));
    const LKRepairResult result = finished.first().first().value<LKRepairResult>();
    QCOMPARE(result.outcome, LKRepairResult::Outcome::repaired);
    QCOMPARE(gameTree(m_where.gameDir), m_installed);

    const QList<LKDeltaRange> ranges = rangesOf(broken);
    // The two files share one range, so without the drop there would be 2 requests. The third is
    // the retry.
    QCOMPARE(ranges.size(), 1);
    QCOMPARE(m_archive->requests.size(), 3);
    // The retry starts at from + 20,000, the first byte not received, and keeps the old end.
    QCOMPARE(m_archive->requests.at(2).headers.value("range"),
             "bytes=" + QByteArray::number(ranges[0].from + quint64(cut)) + '-' +
                 QByteArray::number(ranges[0].to - 1));
    QCOMPARE(m_archive->requests.at(2).headers.value("if-range"), QByteArray("\"v1\""));
    const qint64 tail = std::min<qint64>(m_archive->bytes.size(), qint64(lkZipTailBytes));
    // The sum is the same as without a drop, which proves that the first 20,000 bytes were kept.
    QCOMPARE(m_archive->bodyBytesSent, tail + qint64(ranges[0].to - ranges[0].from));
}

// The launcher quitting inside an entry: the job stops, its temporary file and journal go, the
// target keeps its bytes.
void TestRepair::stoppedMidway()
{
    const QString game = m_where.gameDir + '/';
    flipByte(game + "dane/plik1.bin", 30000);
    const LKTree damaged = lkReadTree(m_where.gameDir);
    m_archive->faults = {{LKServedArchive::FaultKind::close, qint64(1) << 40},
                         {LKServedArchive::FaultKind::stall, dataSize / 2}};
    auto job = std::make_unique<LKRepairJob>(m_where, build(), QUrl(lkFilesURL() + "game.zip"));
    QSignalSpy finished(job.get(), &LKRepairJob::finished);
    job->start();
    QVERIFY(QTest::qWaitFor(
        [&] { return QFileInfo(lkRepairTemporaryPath(game + "dane/plik1.bin")).size() > 0; },
        30000));
    job.reset();
    QVERIFY(finished.isEmpty());
    QCOMPARE(lkReadTree(m_where.gameDir), damaged);
    QCOMPARE(leftovers(m_where), QStringList());
}

// Bytes that the archive's directory vouches for (size, CRC-32) but that are not the listed
// file's SHA-256 never reach the target.
void TestRepair::refusesBytesNotListed()
{
    const QString game = m_where.gameDir + '/';
    std::optional<LKFileList> list = lkReadFileList(m_where.gameDir);
    QVERIFY(list);
    for (LKListedFile& file : list->files)
        if (file.path == "dane/plik4.bin")
            file.sha256 = *LKSha256Digest::fromHex(QString(64, u'e'));
    QCOMPARE(lkWriteFileList(m_where.gameDir, *list), 0);
    flipByte(game + "dane/plik2.bin", 7); // fetched in the same range, and placed before
    const LKTree before = lkReadTree(m_where.gameDir);

    const LKRepairResult result = repair(m_where, build());
    QCOMPARE(result.outcome, LKRepairResult::Outcome::needsInstall);
    QCOMPARE(result.repaired, QStringList{"dane/plik2.bin"});
    LKTree after = lkReadTree(m_where.gameDir);
    QCOMPARE(after.value("dane/plik4.bin"), m_installed.value("dane/plik4.bin"));
    QCOMPARE(after.value("dane/plik2.bin"), m_installed.value("dane/plik2.bin"));
    after.remove("dane/plik2.bin");
    for (const QString& path : after.keys())
        if (path != lkFileListName)
            QCOMPARE(after.value(path), before.value(path));
    QCOMPARE(leftovers(m_where), QStringList());
}

// No room for the temporary file: the repair fails, the target keeps its bytes and nothing of
// the repair stays.
void TestRepair::fullDisk()
{
    LKTmpfs disk(24 << 20);
    if (!disk.ready())
        return;
    const LKLocation where = lkLocation(disk.path() + "/base");
    QVERIFY(install(where));
    flipByte(where.gameDir + "/dane/plik6.bin", 100);
    const LKTree damaged = lkReadTree(where.gameDir);
    m_archive->onRequest = [&disk](LKServedArchive& archive, const LKHttpRequest&) {
        if (archive.requests.size() == 1)
            QVERIFY(lkFillDisk(disk.path() + "/filler", 4096));
    };
    const LKRepairResult result = repair(where, build());
    QCOMPARE(result.outcome, LKRepairResult::Outcome::failed);
    QCOMPARE(result.error.code, qint64(ENOSPC));
    // The player is told which folder lacks room, never the name of a hidden copy.
    QCOMPARE(lkRepairNote(result), "Na dysku brakuje miejsca (folder „" + where.baseDir + "”).");
    QCOMPARE(lkReadTree(where.gameDir), damaged);
    QCOMPARE(leftovers(where), QStringList());
}

void TestRepair::modesRestored_data()
{
    QTest::addColumn<QStringList>("chmodded"); // the bytes stay
    QTest::addColumn<QString>("flipped");      // also a byte changed, mode or not
    QTest::newRow("AppRun at 0644") << QStringList{"Boiskor.app/AppRun"} << QString();
    QTest::newRow("two modes and a file with its bytes changed")
        << QStringList{"Boiskor.app/AppRun", "dane/plik1.bin", "dane/plik3.bin"}
        << "dane/plik3.bin";
}

// Verify tells a file with another mode from an intact one; a repair gives the mode back
// without fetching the file's bytes, and the list takes the file's stat data now.
void TestRepair::modesRestored()
{
    QFETCH(QStringList, chmodded);
    QFETCH(QString, flipped);
    const QString game = m_where.gameDir + '/';
    for (const QString& path : chmodded)
        QVERIFY(::chmod(QFile::encodeName(game + path).constData(), 0644) == 0);
    if (!flipped.isEmpty())
        flipByte(game + flipped, 1000);
    QStringList modeOnly = chmodded;
    modeOnly.removeOne(flipped);

    const LKVerifyResult check = lkVerifyGame(m_where);
    QCOMPARE(check.outcome, LKVerifyResult::Outcome::damaged);
    QCOMPARE(check.changed, chmodded);
    QCOMPARE(check.modeOnly, modeOnly);
    QCOMPARE(check.repairBytes, flipped.isEmpty() ? 0 : qint64(dataSize));

    const LKRepairResult result = repair(m_where, build());
    QCOMPARE(result.outcome, LKRepairResult::Outcome::repaired);
    QCOMPARE(result.repaired, chmodded);
    if (flipped.isEmpty()) {
        QCOMPARE(m_archive->requests.size(), 0);
        QCOMPARE(result.bytesFetched, qint64(0));
    } else {
        const qint64 tail = std::min<qint64>(m_archive->bytes.size(), qint64(lkZipTailBytes));
        const QList<LKDeltaRange> ranges = rangesOf({flipped});
        QCOMPARE(m_archive->bodyBytesSent, tail + qint64(ranges[0].to - ranges[0].from));
    }
    const std::optional<LKFileList> list = lkReadFileList(m_where.gameDir);
    QVERIFY(list);
    for (const LKListedFile& file : list->files) {
        struct stat st = {};
        QCOMPARE(::lstat(QFile::encodeName(game + file.path).constData(), &st), 0);
        QCOMPARE(quint32(st.st_mode & 07777), file.mode);
        QCOMPARE(qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, file.mtimeNs);
    }
    struct stat st = {};
    QCOMPARE(::stat(QFile::encodeName(m_where.appPath + "/AppRun").constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0755));
    QCOMPARE(gameTree(m_where.gameDir), m_installed);
    QCOMPARE(lkVerifyGame(m_where).outcome, LKVerifyResult::Outcome::intact);
}

// A link planted at the name of a repair's copy is never written through nor removed: the
// repair fails naming it as a link, and its target keeps its bytes.
void TestRepair::linkAtTemporaryName()
{
    const QString game = m_where.gameDir + '/';
    flipByte(game + "dane/plik2.bin", 9);
    const QString outside = m_dir->filePath("outside.bin");
    QVERIFY(QFile(outside).open(QIODevice::WriteOnly));
    const QString temporary = lkRepairTemporaryPath(game + "dane/plik2.bin");
    QVERIFY(QFile::link(outside, temporary));
    const LKTree damaged = lkReadTree(m_where.gameDir);

    const LKRepairResult result = repair(m_where, build());
    QCOMPARE(result.outcome, LKRepairResult::Outcome::failed);
    QCOMPARE(lkRepairNote(result), lkLinkRefused(temporary).description);
    QVERIFY(lkRepairNote(result).contains("„" + temporary + "” jest dowiązaniem symbolicznym"));
    QCOMPARE(QFileInfo(outside).size(), 0);
    QVERIFY(lkIsLink(temporary));
    QCOMPARE(lkReadTree(m_where.gameDir), damaged);
}

void TestRepair::killed_data()
{
    // Where the child stops itself, and at which passing of that point: "file-written" with 2 is
    // the second file. "none" has no such point; the stalled download holds the child instead.
    QTest::addColumn<QString>("point"); // the moment of the kill
    QTest::addColumn<int>("occurrence");
    QTest::newRow("inside an entry's data") << "none" << 0;
    QTest::newRow("a temporary file complete") << "file-written" << 1;
    QTest::newRow("the first file placed") << "file-placed" << 1;
    QTest::newRow("the second file complete") << "file-written" << 2;
}

// A repair in a child process killed with SIGKILL: every target holds its old bytes or all of
// its new ones, and the next start-up recovery leaves no temporary file.
void TestRepair::killed()
{
    QFETCH(QString, point);
    QFETCH(int, occurrence);
    const QString game = m_where.gameDir + '/';
    const QStringList broken{"dane/plik1.bin", "dane/plik6.bin"};
    for (const QString& path : broken)
        flipByte(game + path, 20);
    const LKTree damaged = gameTree(m_where.gameDir);
    const QString temporary = lkRepairTemporaryPath(game + "dane/plik1.bin");
    if (point == "none") {
        // The tail whole, then the first range falls silent inside the first file.
        m_archive->faults = {{LKServedArchive::FaultKind::close, qint64(1) << 40},
                             {LKServedArchive::FaultKind::stall, dataSize / 2}};
    }

    QProcess child;
    startRepairChild(child, m_where, point, occurrence);
    QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));
    QByteArray said;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     said += child.readAllStandardOutput();
                     if (point == "none")
                         return QFileInfo(temporary).size() > 0;
                     return said.contains("paused " + point.toUtf8());
                 },
                 30000),
             said.constData());
    child.kill();
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);

    // The kill left a temporary file where it stopped inside one or after completing one.
    if (point != "file-placed")
        QCOMPARE(leftovers(m_where).size(), 2);
    const LKTree now = gameTree(m_where.gameDir);
    for (const QString& path : broken)
        QVERIFY2(now.value(path) == damaged.value(path) ||
                     now.value(path) == m_installed.value(path),
                 qPrintable(path));
    {
        LKError error;
        const auto lock = LKFolderLock::take(m_where.launcherDir, &error);
        QVERIFY2(lock, qPrintable(error.description));
        lkRecoverAtStartup(m_where, m_dir->filePath("tmp"));
    }
    QCOMPARE(leftovers(m_where), QStringList());
    QCOMPARE(gameTree(m_where.gameDir).keys(), m_installed.keys());

    m_archive->faults.clear();
    const LKRepairResult result = repair(m_where, build());
    QCOMPARE(result.outcome, LKRepairResult::Outcome::repaired);
    QCOMPARE(gameTree(m_where.gameDir), m_installed);
    QCOMPARE(lkVerifyGame(m_where).outcome, LKVerifyResult::Outcome::intact);
}

void TestRepair::largeFileResumes_data()
{
    QTest::addColumn<bool>("deflate");
    QTest::addColumn<QString>("stop");   // how the first repair ends at 90 % of the large file
    QTest::addColumn<QString>("damage"); // done to what it kept before the second one
    QTest::newRow("stored, connection dropped") << false << "drop"
                                                << "";
    QTest::newRow("deflated, connection dropped") << true << "drop"
                                                  << "";
    QTest::newRow("deflated, launcher quit") << true << "quit"
                                             << "";
    // The bytes still come (slowly) when it quits: it goes on to the file's next block.
    QTest::newRow("deflated, launcher quit while bytes come") << true << "quit, slow"
                                                              << "";
    QTest::newRow("deflated, killed") << true << "kill"
                                      << "";
    QTest::newRow("deflated, checkpoint damaged") << true << "drop"
                                                  << "checkpoint";
    QTest::newRow("stored, file cut short after a kill") << false << "kill"
                                                         << "file";
    QTest::newRow("stored, 1 MiB of the copy zeroed after a kill") << false << "kill"
                                                                   << "zeroed";
}

// A repair stopped at 90 % of one large file goes on within 16 MiB of where it stopped (bytes
// counted at the server), after a drop, a quit or a kill; a checkpoint or file that cannot be
// trusted starts the file over. Either way the file ends as installed.
void TestRepair::largeFileResumes()
{
    QFETCH(bool, deflate);
    QFETCH(QString, stop);
    QFETCH(QString, damage);
    const QString name = "dane/paczka.pak";
    const qsizetype big = 64 * 1024 * 1024;
    if (!m_largeZips.contains(deflate)) {
        // Noise in runs that repeat now and then: deflate has real work and real blocks.
        QByteArray packed(big, Qt::Uninitialized);
        const QByteArray pool = lkNoise(1 << 20, 7);
        for (qsizetype at = 0; at < big; at += 4096)
            std::memcpy(packed.data() + at, pool.constData() + (at * 7919 % (1 << 20) & ~4095),
                        4096);
        m_largeZips.insert(deflate, lkRawZip({{"Boiskor/Boiskor.app/AppRun", "#!/bin/sh\n", false,
                                               0, -1, -1, -1, false, 0100755},
                                              {"Boiskor/" + name, packed, deflate},
                                              // Keeps the broken file under half the build,
                                              // which repair would hand to a full install.
                                              {"Boiskor/dane/tlo.pak",
                                               QByteArray(big + 1024 * 1024, '\0'), true}}));
    }
    m_archive->bytes = m_largeZips.value(deflate);
    const LKLocation where = lkLocation(m_dir->filePath("large"));
    QVERIFY(install(where));
    const LKTree installed = gameTree(where.gameDir);
    flipByte(where.gameDir + '/' + name, 12345);
    if (!deflate) {
        // A stored file is mended from its chunks when the list keeps them: here, one whose
        // list lacks them, written whole.
        std::optional<LKFileList> list = lkReadFileList(where.gameDir);
        QVERIFY(list);
        for (LKListedFile& file : list->files)
            file.chunks.clear();
        QCOMPARE(lkWriteFileList(where.gameDir, *list), 0);
    }

    const auto directory =
        lkParseZipDirectory(quint64(m_archive->bytes.size()), [this](quint64 at, quint64 size) {
            return std::optional<QByteArray>(m_archive->bytes.mid(qsizetype(at), qsizetype(size)));
        });
    QVERIFY(directory && directory->entries.size() == 3);
    const LKZipDirectoryEntry& entry = directory->entries.at(1);
    const QByteArray local = m_archive->bytes.mid(qsizetype(entry.offset), 30);
    const quint64 dataStart = entry.offset + 30 + quint8(local[26]) + quint8(local[27]) * 256 +
                              quint8(local[28]) + quint8(local[29]) * 256;
    const quint64 rangeEnd = directory->entries.at(2).offset; // the next entry starts there
    const qint64 cut = qint64(entry.compressedSize * 9 / 10);
    const LKServedArchive::Fault whole{LKServedArchive::FaultKind::close, qint64(1) << 40};
    const auto kind = stop == "drop"         ? LKServedArchive::FaultKind::close
                      : stop == "quit, slow" ? LKServedArchive::FaultKind::slow
                                             : LKServedArchive::FaultKind::stall;
    m_archive->faults = {whole, {kind, qint64(dataStart - entry.offset) + cut}};

    const QString temporary = lkRepairTemporaryPath(where.gameDir + "/dane/paczka.pak");
    const QString checkpoint = where.launcherDir + "/repair.checkpoint";
    // Until the repair has taken every byte the server sent before falling silent.
    const auto waitForTheCut = [&] {
        qint64 last = -1;
        return QTest::qWaitFor(
            [&] {
                const qint64 now = QFileInfo(temporary).size();
                const bool still = now == last && now > big * 8 / 10;
                last = now;
                QTest::qWait(100);
                return still;
            },
            60000);
    };
    if (stop == "drop") {
        QCOMPARE(repair(where, build()).outcome, LKRepairResult::Outcome::failed);
    } else if (stop.startsWith("quit")) {
        auto job = std::make_unique<LKRepairJob>(where, build(), QUrl(lkFilesURL() + "game.zip"));
        QSignalSpy finished(job.get(), &LKRepairJob::finished);
        job->start();
        if (stop == "quit") {
            QVERIFY(waitForTheCut());
        } else {
            QVERIFY(QTest::qWaitFor(
                [&] { return m_archive->bodyBytesSent >= qint64(dataStart - entry.offset) + cut; },
                60000));
            QTest::qWait(100); // the trickle has begun
        }
        job->stop();
        // The server goes on serving while the repair reaches the file's next block.
        QVERIFY(QTest::qWaitFor([&] { return !finished.isEmpty(); }, 20000));
        job.reset();
        QTest::qWait(200); // a trickle's last piece, into the closed connection, counts here
    } else {
        QProcess child;
        startRepairChild(child, where, "none", 0);
        QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));
        QVERIFY(waitForTheCut());
        child.kill();
        QVERIFY(child.waitForFinished(30000));
        LKError error;
        const auto lock = LKFolderLock::take(where.launcherDir, &error);
        QVERIFY2(lock, qPrintable(error.description));
        lkRecoverAtStartup(where, m_dir->filePath("tmp"));
    }
    QVERIFY(QFile::exists(temporary));
    QVERIFY(QFile::exists(checkpoint));
    QCOMPARE(lkVerifyGame(where).extra, QStringList()); // the kept copy is the launcher's own
    if (damage == "checkpoint") {
        QFile file(checkpoint);
        flipByte(checkpoint, QFileInfo(file).size() - 1000); // inside the inflater's window
    } else if (damage == "file") {
        QVERIFY(QFile::resize(temporary, 1000));
    } else if (damage == "zeroed") {
        QFile copy(temporary);
        const qint64 size = copy.size();
        QVERIFY(copy.open(QIODevice::ReadWrite) && copy.seek(1 << 20));
        QCOMPARE(copy.write(QByteArray(1 << 20, '\0')), 1 << 20);
        copy.close();
        QCOMPARE(copy.size(), size);
    }

    m_archive->faults.clear();
    m_archive->requests.clear();
    const qint64 sentBefore = m_archive->bodyBytesSent;
    m_archive->bodyBytesSent = 0;
    const LKRepairResult result = repair(where, build());
    QCOMPARE(result.outcome, LKRepairResult::Outcome::repaired);
    QCOMPARE(gameTree(where.gameDir), installed);
    QCOMPARE(leftovers(where), QStringList());
    QVERIFY(!QFile::exists(checkpoint));
    // The mended file is listed with its chunks, even where the list had none.
    const std::optional<LKFileList> mended = lkReadFileList(where.gameDir);
    QVERIFY(mended);
    const auto listed = std::find_if(mended->files.cbegin(), mended->files.cend(),
                                     [&](const LKListedFile& f) { return f.path == name; });
    QVERIFY(listed != mended->files.cend());
    LKError error;
    const std::optional<QList<LKChunk>> chunks =
        lkChunkFile(where.gameDir + '/' + name, 0, big, &error);
    QVERIFY2(chunks, qPrintable(error.description));
    QCOMPARE(listed->chunks.size(), chunks->size());
    QVERIFY(listed->chunks == *chunks);

    QCOMPARE(m_archive->requests.size(), 2);
    const QByteArray range = m_archive->requests.at(1).headers.value("range");
    const quint64 resumed = range.mid(6, range.indexOf('-') - 6).toULongLong();
    const qint64 tail = std::min<qint64>(m_archive->bytes.size(), qint64(lkZipTailBytes));
    QCOMPARE(m_archive->bodyBytesSent, tail + qint64(rangeEnd - resumed));
    if (!damage.isEmpty()) {
        QCOMPARE(resumed, entry.offset);
        return;
    }
    const quint64 cutAt = dataStart + quint64(cut);
    const QString seen = QStringLiteral("cut at %1, resumed at %2, %3 sent before, %4 after")
                             .arg(cutAt)
                             .arg(resumed)
                             .arg(sentBefore)
                             .arg(m_archive->bodyBytesSent);
    // Past the cut, and the range sent about once over both repairs.
    if (stop == "quit, slow") {
        QVERIFY2(resumed > cutAt && sentBefore + m_archive->bodyBytesSent <=
                                        2 * tail + qint64(rangeEnd - entry.offset) + (1 << 20),
                 qPrintable(seen));
        return;
    }
    QVERIFY2(resumed + 16 * 1024 * 1024 >= cutAt && resumed <= cutAt, qPrintable(seen));
    // A stored file stopped cleanly goes on from its last byte.
    if (!deflate && stop != "kill")
        QCOMPARE(resumed, cutAt);
}

void TestRepair::startedTwice_data()
{
    QTest::addColumn<bool>("repairJob");
    QTest::newRow("check") << false;
    QTest::newRow("repair") << true;
}

void TestRepair::startedTwice()
{
    QFETCH(bool, repairJob);
    const QString broken = QStringLiteral("dane/pod/gleboki.bin");
    flipByte(m_where.gameDir + u'/' + broken, 100);
    if (repairJob) {
        LKRepairOptions options;
        options.timings.retryDelaysMs = {};
        LKRepairJob job(m_where, build(), QUrl(lkFilesURL() + "game.zip"), options);
        const auto result = startTwice<LKRepairJob, LKRepairResult>(job);
        QVERIFY(result);
        QCOMPARE(result->outcome, LKRepairResult::Outcome::repaired);
        QCOMPARE(result->repaired, QStringList{broken});
    } else {
        LKVerifyJob job(m_where);
        const auto result = startTwice<LKVerifyJob, LKVerifyResult>(job);
        QVERIFY(result);
        QCOMPARE(result->outcome, LKVerifyResult::Outcome::damaged);
        QCOMPARE(result->changed, QStringList{broken});
    }
}

void TestRepair::repairsFromChunks_data()
{
    QTest::addColumn<QList<qint64>>("flipped"); // bytes of the pack
    // Where a first repair is killed (empty: it is not), and its occurrence; then the chunk
    // ranges the next repair still fetches.
    QTest::addColumn<QString>("killAt");
    QTest::addColumn<int>("occurrence");
    QTest::addColumn<int>("rangesAfter");
    const QList<qint64> two{3 << 20, 40 << 20};
    QTest::newRow("one flipped byte: one chunk") << QList<qint64>{12345} << QString() << 0 << 1;
    QTest::newRow("two bytes far apart: two chunks") << two << QString() << 0 << 2;
    QTest::newRow("killed after the local header") << two << "chunk-header" << 1 << 2;
    QTest::newRow("killed after the first copy") << two << "chunk-copied" << 1 << 2;
    // The first checkpoint ends the copied run before the first chunk; the second keeps it.
    QTest::newRow("killed after the first chunk's checkpoint")
        << two << "chunk-checkpoint" << 2 << 1;
    QTest::newRow("killed with the file whole") << two << "chunk-whole" << 1 << 0;
}

// A damaged big stored file whose list keeps its chunks: its chunks are cut again and only the
// ones that differ are fetched, after the entry's local header.
void TestRepair::repairsFromChunks()
{
    QFETCH(QList<qint64>, flipped);
    QFETCH(QString, killAt);
    QFETCH(int, occurrence);
    QFETCH(int, rangesAfter);
    const qsizetype big = 64 * 1024 * 1024;
    m_archive->bytes =
        lkRawZip({{.path = "Boiskor/Boiskor.app/AppRun", .content = "#!/bin/sh\n", .mode = 0100755},
                  {.path = "Boiskor/dane/paczka.pak", .content = lkNoise(big, 5)},
                  // Keeps the broken file under half the build.
                  {.path = "Boiskor/dane/tlo.pak",
                   .content = QByteArray(big + 1024 * 1024, '\0'),
                   .deflate = true}});
    const LKLocation where = lkLocation(m_dir->filePath("chunks"));
    QVERIFY(install(where));
    const LKTree installed = gameTree(where.gameDir);
    m_archive->rangeStarts.clear();
    for (const qint64 at : flipped)
        flipByte(where.gameDir + "/dane/paczka.pak", at);
    if (!killAt.isEmpty()) {
        QProcess child;
        startRepairChild(child, where, killAt, occurrence);
        QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));
        QByteArray said; // "repairing", then where it stopped; the server answers meanwhile
        const bool stopped = QTest::qWaitFor(
            [&] {
                said += child.readAllStandardOutput();
                return said.contains("paused") || child.state() == QProcess::NotRunning;
            },
            60000);
        QVERIFY2(stopped && said.contains("paused " + killAt.toUtf8()), said.constData());
        child.kill();
        QVERIFY(child.waitForFinished(30000));
        LKError error;
        const auto lock = LKFolderLock::take(where.launcherDir, &error);
        QVERIFY2(lock, qPrintable(error.description));
        lkRecoverAtStartup(where, m_dir->filePath("tmp"));
        m_archive->requests.clear();
        m_archive->bodyBytesSent = 0;
    }

    const LKRepairResult result = repair(where, build());
    QCOMPARE(result.outcome, LKRepairResult::Outcome::repaired);
    QCOMPARE(result.repaired, QStringList{"dane/paczka.pak"});
    QCOMPARE(gameTree(where.gameDir), installed);
    QCOMPARE(lkVerifyGame(where).outcome, LKVerifyResult::Outcome::intact);
    QCOMPARE(leftovers(where), QStringList());
    QVERIFY(!QFile::exists(where.launcherDir + "/repair.checkpoint"));
    const auto bytesOf = [](const LKHttpRequest& request) {
        const QByteArray range = request.headers.value("range").mid(6);
        const qsizetype dash = range.indexOf('-');
        return range.mid(dash + 1).toLongLong() - range.left(dash).toLongLong() + 1;
    };
    // The tail, the local header, then one range of at most a chunk for each flipped byte not
    // yet in the kept copy.
    qint64 rangeTotal = 0;
    QByteArrayList chunkRanges;
    for (qsizetype i = 1; i < m_archive->requests.size(); ++i) {
        const qint64 bytes = bytesOf(m_archive->requests.at(i));
        QVERIFY2(bytes <= lkChunkMaximum, m_archive->requests.at(i).headers.value("range"));
        if (bytes >= lkChunkMinimum)
            chunkRanges << m_archive->requests.at(i).headers.value("range");
        rangeTotal += bytes;
    }
    QVERIFY2(chunkRanges.size() == rangesAfter, chunkRanges.join(", ").constData());
    const qint64 tail = std::min<qint64>(m_archive->bytes.size(), qint64(lkZipTailBytes));
    QCOMPARE(m_archive->bodyBytesSent, tail + rangeTotal);
    QCOMPARE(result.bytesFetched, m_archive->bodyBytesSent);
}

QTEST_GUILESS_MAIN(TestRepair)
#include "tst_repair.moc"
