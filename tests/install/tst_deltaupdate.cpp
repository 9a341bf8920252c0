#include "archiveserver.h"
#include "install/archive/partial.h"
#include "install/check/verify.h"
#include "install/delta/estimate.h"
#include "install/place/filelist.h"
#include "install/place/record.h"
#include "install/remotezip/inflater.h"
#include "install/updatejob.h"
#include "platform/archive.h"
#include "platform/files.h"
#include "platform/zipdirectory.h"
#include "release/manifest.h"
#include "testpack.h"
#include "testserver.h"
#include "testtree.h"
#include "testzip.h"
#include "tmpfs.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <fcntl.h>
#include <sys/stat.h>

Q_DECLARE_METATYPE(LKUpdateError)

namespace {

const int dataFiles = 16;
const int dataSize = 60000;

// The files of one version of the game: name → content and mode. Seeds per file, so one
// file can change alone.
struct Game
{
    QMap<QString, std::pair<QByteArray, quint32>> files;

    QByteArray zip() const { return lkRawZip(entries()); }

    QList<LKRawZipEntry> entries() const
    {
        // AppRun is one of the files, so a version can change it like any other.
        LKTestGame game{.appRun = {}, .startLink = true};
        int i = 0;
        for (auto it = files.cbegin(); it != files.cend(); ++it, ++i)
            game.files << LKRawZipEntry{.path = it.key(),
                                        .content = it->first,
                                        .deflate = i % 3 == 0,
                                        .mode = 0100000 | it->second};
        return game.entries();
    }
};

Game firstGame()
{
    Game game;
    game.files.insert("Boiskor.app/AppRun", {"#!/bin/sh\n", 0755});
    game.files.insert("mapa.txt", {QByteArray(200000, 'm'), 0640});
    for (int i = 0; i < dataFiles; ++i)
        game.files.insert(QStringLiteral("dane/plik%1.bin").arg(i, 2, 10, QChar('0')),
                          {lkNoise(dataSize, quint32(100 + i)), 0644});
    return game;
}

QString sha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The archive with a comment that brings it to the size given.
QByteArray paddedTo(QByteArray zip, qsizetype size)
{
    const qsizetype n = size - zip.size();
    if (n <= 0 || n > 65535 || zip.right(22).left(4) != QByteArray("PK\x05\x06", 4))
        return zip;
    zip[zip.size() - 2] = char(n & 0xff);
    zip[zip.size() - 1] = char(n >> 8);
    return zip + QByteArray(n, '#');
}

// Other bytes of the same length and CRC-32: a few bits near the end flipped together whose
// effects on the CRC cancel (it is linear in the flipped bits).
QByteArray sameCrc(const QByteArray& bytes)
{
    const qsizetype n = bytes.size();
    const quint32 zero = lkBitwiseCrc32(QByteArray(n, 0));
    struct Row
    {
        quint32 value;
        quint64 flips;
    };
    std::array<std::optional<Row>, 32> basis;
    for (int bit = 0; bit < 48; ++bit) {
        QByteArray unit(n, 0);
        unit[n - 1 - bit / 8] = char(1 << (bit % 8));
        Row row{lkBitwiseCrc32(unit) ^ zero, quint64(1) << bit};
        for (int top = 31; top >= 0 && row.value; --top) {
            if (!(row.value >> top & 1))
                continue;
            if (!basis[top]) {
                basis[top] = row;
                break;
            }
            row.value ^= basis[top]->value;
            row.flips ^= basis[top]->flips;
        }
        if (row.value == 0) {
            QByteArray other = bytes;
            for (int b = 0; b < 48; ++b)
                if (row.flips >> b & 1)
                    other[n - 1 - b / 8] = char(other[n - 1 - b / 8] ^ (1 << (b % 8)));
            return other;
        }
    }
    return {};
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
        if (::lstat(QFile::encodeName(path).constData(), &info) == 0 &&
            !path.endsWith(lkFileListName))
            result.insert(QDir(dir).relativeFilePath(path), info.st_mode);
    }
    return result;
}

LKTree gameTree(const QString& dir)
{
    LKTree tree = lkReadTree(dir);
    tree.remove(lkFileListName);
    tree.remove(QStringLiteral(".launcher.json")); // the digests differ
    for (QByteArray& value : tree)
        if (value.startsWith("<link>"))
            value = "<link>" + QDir(dir).relativeFilePath(QString::fromUtf8(value.mid(6))).toUtf8();
    return tree;
}

constexpr qint64 mib = 1024 * 1024;

qint64 rangeBytes(const LKHttpRequest& request)
{
    const QByteArray range = request.headers.value("range").mid(6);
    const qsizetype dash = range.indexOf('-');
    return range.mid(dash + 1).toLongLong() - range.left(dash).toLongLong() + 1;
}

} // namespace

// An update of an installed game that fetches only the entries it lacks, through LKUpdateJob
// against a TLS server on loopback, compared with a whole installation of the same build.
class TestDeltaUpdate : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void sameAsWholeInstallation_data();
    void sameAsWholeInstallation();
    void manifest_data();
    void manifest();
    void tamperedArchive_data();
    void tamperedArchive();
    void validatorChangesMidway();
    void resumesAfterDrop();
    void largeEntryResumesNearTheCut_data();
    void largeEntryResumesNearTheCut();
    void wholeArchiveWithoutRanges();
    void fullDisk();
    void chunkDeltaFullDisk_data();
    void chunkDeltaFullDisk();
    void estimate_data();
    void estimate();
    void chunkDelta_data();
    void chunkDelta();
    void chunkDeltaResumesAfterDrop();
    void chunkDeltaStopped_data();
    void chunkDeltaStopped();

private:
    LKUpdateResult run(const LKLocation& where, const LKBuild& build);
    LKBuild build(const QString& uuid) const
    {
        return {"linux", uuid, "2026-10-18T08:24:00Z", "game.zip", m_archive->bytes.size()};
    }
    // Installs the first version at the location, the whole archive; the server forgets it.
    bool installFirst(const LKLocation& where, const Game& game = firstGame());
    bool installFirst(const LKLocation& where, const QByteArray& zip);
    // The build of the archive served now, its digest and its manifest published.
    LKBuild published(const QString& uuid)
    {
        LKBuild b = build(uuid);
        b.sha256 = sha256(m_archive->bytes);
        m_manifest = lkTestManifest(m_archive->bytes, uuid);
        b.manifest = "manifest.json";
        b.manifestSha256 = sha256(m_manifest);
        return b;
    }

    LKTestServer m_server;
    std::shared_ptr<LKServedArchive> m_archive;
    QByteArray m_manifest;
    int m_manifestRequests = 0;
    std::unique_ptr<QTemporaryDir> m_dir;
    LKLocation m_where;
    LKUpdateOptions m_options;
};

void TestDeltaUpdate::initTestCase()
{
    QVERIFY2(m_server.ok(), qPrintable(m_server.error()));
    qputenv("BOISKOR_LAUNCHER_SERVER", m_server.baseUrl().toLatin1());
    m_server.setHandler([this](const LKHttpRequest& request, QSslSocket* socket) {
        if (request.path.endsWith("/manifest.json")) {
            ++m_manifestRequests;
            auto served = std::make_shared<LKServedArchive>();
            served->bytes = m_manifest;
            lkServeArchive(served)(request, socket);
            return;
        }
        lkServeArchive(m_archive)(request, socket);
    });
    m_options.timings.retryDelaysMs = {};
}

void TestDeltaUpdate::init()
{
    m_archive = std::make_shared<LKServedArchive>();
    m_archive->etag = "\"v1\"";
    m_manifest.clear();
    m_dir = std::make_unique<QTemporaryDir>();
    m_where = lkLocation(m_dir->filePath("base"));
}

LKUpdateResult TestDeltaUpdate::run(const LKLocation& where, const LKBuild& build)
{
    LKUpdateJob job(build, where, m_options);
    QSignalSpy finished(&job, &LKUpdateJob::finished);
    if (!job.start())
        return job.result();
    if (!QTest::qWaitFor([&] { return !finished.isEmpty(); }, 30000))
        return {};
    return finished.first().first().value<LKUpdateResult>();
}

bool TestDeltaUpdate::installFirst(const LKLocation& where, const Game& game)
{
    m_archive->bytes = game.zip();
    const LKUpdateResult result = run(where, build("b-first"));
    m_archive->requests.clear();
    m_archive->bodyBytesSent = 0;
    m_archive->etag = "\"v2\"";
    return result.record && lkReadFileList(where.gameDir);
}

bool TestDeltaUpdate::installFirst(const LKLocation& where, const QByteArray& zip)
{
    m_archive->bytes = zip;
    const LKUpdateResult result = run(where, build("b-first"));
    m_archive->requests.clear();
    m_archive->rangeStarts.clear();
    m_archive->bodyBytesSent = 0;
    m_archive->etag = "\"v2\"";
    return result.record && lkReadFileList(where.gameDir);
}

void TestDeltaUpdate::sameAsWholeInstallation_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QStringList>("fetched"); // files whose entries travel
    QTest::newRow("a file changed") << "changed" << QStringList{"dane/plik03.bin"};
    QTest::newRow("a new file") << "new" << QStringList{"dane/nowy.bin"};
    QTest::newRow("a file removed") << "removed" << QStringList{};
    // Without a published digest nothing proves a file at another path holds the same bytes.
    QTest::newRow("a file renamed") << "renamed" << QStringList{"inne/plik.bin"};
    QTest::newRow("another file's size and CRC-32 at a new path")
        << "crc elsewhere" << QStringList{"inne/kolizja.bin"};
    QTest::newRow("a mode changed") << "mode" << QStringList{};
    QTest::newRow("a file the player edited") << "edited" << QStringList{"dane/plik05.bin"};
    QTest::newRow("rewritten with the same size and CRC-32")
        << "same crc" << QStringList{"dane/plik07.bin"};
}

// The update's game equals a whole installation of the new build, content and modes, while
// only the changed entries' bytes leave the server.
void TestDeltaUpdate::sameAsWholeInstallation()
{
    QFETCH(QString, change);
    QFETCH(QStringList, fetched);
    QVERIFY(installFirst(m_where));
    Game next = firstGame();
    const QString installed = m_where.gameDir + "/dane/";
    if (change == "changed")
        next.files["dane/plik03.bin"].first = lkNoise(dataSize, 999);
    else if (change == "new")
        next.files.insert("dane/nowy.bin", {lkNoise(5000, 5), 0644});
    else if (change == "removed")
        next.files.remove("dane/plik04.bin");
    else if (change == "renamed")
        next.files.insert("inne/plik.bin", next.files.take("dane/plik06.bin"));
    else if (change == "crc elsewhere")
        next.files.insert("inne/kolizja.bin",
                          {sameCrc(firstGame().files["dane/plik07.bin"].first), 0644});
    else if (change == "mode")
        next.files["dane/plik08.bin"].second = 0600;
    else if (change == "edited")
        QVERIFY(lkWriteFileReplacing(installed + "plik05.bin", "the player's own") == 0);
    else if (change == "same crc") {
        const QByteArray other = sameCrc(firstGame().files["dane/plik07.bin"].first);
        QVERIFY(!other.isEmpty() && other != firstGame().files["dane/plik07.bin"].first);
        QCOMPARE(lkBitwiseCrc32(other), lkBitwiseCrc32(firstGame().files["dane/plik07.bin"].first));
        QVERIFY(lkWriteFileReplacing(installed + "plik07.bin", other) == 0);
    }
    m_archive->bytes = next.zip();
    struct stat untouched;
    QCOMPARE(::stat(QFile::encodeName(installed + "plik00.bin").constData(), &untouched), 0);
    const LKUpdateResult result = run(m_where, build("b-next"));
    QVERIFY2(result.record, qPrintable(result.detail.description));
    QVERIFY(!result.record->sha256); // the whole archive was never seen
    const QList<LKHttpRequest> requests = m_archive->requests;

    QTemporaryDir other;
    const LKLocation whole = lkLocation(other.filePath("base"));
    const LKUpdateResult reference = run(whole, build("b-next"));
    QVERIFY2(reference.record, qPrintable(reference.detail.description));
    QCOMPARE(gameTree(m_where.gameDir), gameTree(whole.gameDir));
    QCOMPARE(modes(m_where.gameDir), modes(whole.gameDir));
    QCOMPARE(lkVerifyGame(m_where).outcome, LKVerifyResult::Outcome::intact);
    QCOMPARE(lkLoadInstalled(m_where)->uuid, QStringLiteral("b-next"));
    // Untouched files were taken over, not written again.
    struct stat after;
    QCOMPARE(::stat(QFile::encodeName(m_where.gameDir + "/dane/plik00.bin").constData(), &after),
             0);
    QCOMPARE(after.st_ino, untouched.st_ino);

    // The tail (holding the directory), then the ranges of the fetched entries only.
    QList<LKHttpRequest> ranges = requests;
    ranges.remove(0, 1);
    qint64 rangeTotal = 0;
    for (const LKHttpRequest& request : std::as_const(ranges))
        rangeTotal += rangeBytes(request);
    qint64 entryTotal = 0;
    for (const QString& file : fetched)
        entryTotal += next.files[file].first.size();
    if (fetched.isEmpty())
        QCOMPARE(ranges.size(), 0);
    else
        QVERIFY2(
            ranges.size() == 1 && rangeTotal < entryTotal + 200 && rangeTotal >= entryTotal / 2,
            qPrintable(QStringLiteral("%1 requests, %2 bytes").arg(ranges.size()).arg(rangeTotal)));
    for (const LKHttpRequest& request : std::as_const(ranges))
        QCOMPARE(request.headers.value("if-range"), QByteArray("\"v2\""));
}

void TestDeltaUpdate::manifest_data()
{
    QTest::addColumn<QString>("manifest"); // none, good, or a wrong digest for the changed file
    QTest::addColumn<bool>("delta");
    QTest::newRow("a digest and no manifest: the whole archive") << "none" << false;
    QTest::newRow("a manifest bound to the digest") << "good" << true;
    QTest::newRow("a file renamed, its digest stated: taken over") << "renamed" << true;
    QTest::newRow("a fetched file not as the manifest says: the whole archive") << "wrong" << false;
    QTest::newRow("a manifest of the first format: the whole archive") << "first format" << false;
}

// Where the index publishes the archive's digest, only a manifest bound to it allows taking
// part of the archive, and every fetched file must match it.
void TestDeltaUpdate::manifest()
{
    QFETCH(QString, manifest);
    QFETCH(bool, delta);
    QVERIFY(installFirst(m_where));
    Game next = firstGame();
    next.files["dane/plik03.bin"].first = lkNoise(dataSize, 999);
    if (manifest == "renamed")
        next.files.insert("inne/plik.bin", next.files.take("dane/plik06.bin"));
    m_archive->bytes = next.zip();
    LKBuild published = build("b-next");
    published.sha256 = sha256(m_archive->bytes);
    if (manifest != "none") {
        m_manifest = lkTestManifest(m_archive->bytes, "b-next");
        QVERIFY(!m_manifest.isEmpty());
        if (manifest == "wrong")
            m_manifest.replace(sha256(next.files["dane/plik03.bin"].first).toLatin1(),
                               sha256("something else").toLatin1());
        if (manifest == "first format") {
            QJsonObject first = QJsonDocument::fromJson(m_manifest).object();
            first.insert("format", "boiskor-manifest/1");
            first.remove("folders");
            first.remove("links");
            m_manifest = QJsonDocument(first).toJson(QJsonDocument::Compact);
        }
        published.manifest = "manifest.json";
        published.manifestSha256 = sha256(m_manifest);
    }
    const LKUpdateResult result = run(m_where, published);
    QVERIFY2(result.record, qPrintable(result.detail.description));
    // Either way the record carries the published digest: checked file by file, or whole.
    QCOMPARE(result.record->sha256, published.sha256);
    QCOMPARE(gameTree(m_where.gameDir).value("dane/plik03.bin"), lkNoise(dataSize, 999));
    const bool wholeArchive = std::any_of(
        m_archive->requests.cbegin(), m_archive->requests.cend(),
        [](const LKHttpRequest& r) { return r.headers.value("range").startsWith("bytes=0-"); });
    QCOMPARE(!wholeArchive, delta);
    QCOMPARE(m_archive->bodyBytesSent < m_archive->bytes.size() / 2, delta);
    if (manifest == "renamed") {
        // Only the changed file's entry travelled; the moved one was taken over.
        QVERIFY2(m_archive->bodyBytesSent < qint64(lkZipTailBytes) + dataSize + 200,
                 qPrintable(QString::number(m_archive->bodyBytesSent)));
        QCOMPARE(gameTree(m_where.gameDir).value("inne/plik.bin"),
                 firstGame().files["dane/plik06.bin"].first);
    }
    QCOMPARE(lkVerifyGame(m_where).outcome, LKVerifyResult::Outcome::intact);
}

void TestDeltaUpdate::tamperedArchive_data()
{
    QTest::addColumn<QString>("form");
    QTest::newRow("the directory lacks a file's record") << "no file";
    QTest::newRow("AppRun at 0644") << "AppRun 0644";
    QTest::newRow("a data file at 0777") << "data 0777";
    QTest::newRow("an extra link") << "extra link";
    QTest::newRow("a file turned into a link") << "file link";
    QTest::newRow("a folder's record missing") << "no folder";
    QTest::newRow("a link with another target") << "other target";
}

// An archive served under the signed build's name at its size, whose directory is not what
// the bound manifest states: nothing of it is taken but through the whole archive, whose
// digest refuses it. The installed game and its record stay as they were.
void TestDeltaUpdate::tamperedArchive()
{
    QFETCH(QString, form);
    QVERIFY(installFirst(m_where));
    const LKTree before = lkReadTree(m_where.gameDir);
    const QMap<QString, uint> modesBefore = modes(m_where.gameDir);
    const QByteArray record = lkReadTree(m_where.gameDir).value(".launcher.json");
    QVERIFY(!record.isEmpty());

    Game next = firstGame();
    next.files["dane/plik03.bin"].first = lkNoise(dataSize, 999);
    QList<LKRawZipEntry> entries = next.entries();
    const auto at = [&](const QString& path) {
        for (qsizetype i = 0; i < entries.size(); ++i)
            if (entries[i].path == "Boiskor/" + path)
                return i;
        return qsizetype(-1);
    };
    if (form == "no file")
        entries.removeAt(at("dane/plik10.bin"));
    else if (form == "AppRun 0644")
        entries[at("Boiskor.app/AppRun")].mode = 0100644;
    else if (form == "data 0777")
        entries[at("dane/plik11.bin")].mode = 0100777;
    else if (form == "extra link")
        entries << LKRawZipEntry{
            .path = "Boiskor/dane/skrot", .content = "plik00.bin", .mode = 0120777};
    else if (form == "file link")
        entries[at("dane/plik12.bin")] = {
            .path = "Boiskor/dane/plik12.bin", .content = "plik00.bin", .mode = 0120777};
    else if (form == "no folder")
        entries.removeAt(at("Boiskor.app/"));
    else if (form == "other target")
        entries[at("Boiskor.app/start")].content = "../mapa.txt";
    QByteArray signedZip = next.zip();
    QByteArray served = lkRawZip(entries);
    QVERIFY(served != signedZip);
    const qsizetype size = std::max(signedZip.size(), served.size());
    signedZip = paddedTo(signedZip, size);
    served = paddedTo(served, size);
    QCOMPARE(served.size(), signedZip.size());

    m_archive->bytes = served;
    LKBuild published = build("b-next");
    published.sha256 = sha256(signedZip);
    m_manifest = lkTestManifest(signedZip, "b-next");
    QVERIFY(!m_manifest.isEmpty());
    published.manifest = "manifest.json";
    published.manifestSha256 = sha256(m_manifest);

    const LKUpdateResult result = run(m_where, published);
    QVERIFY2(!result.record, "a tampered archive was installed");
    // Refused by the digest of the whole archive, every byte of it fetched.
    QVERIFY(m_archive->bodyBytesSent >= size);
    QCOMPARE(lkReadTree(m_where.gameDir), before);
    QCOMPARE(modes(m_where.gameDir), modesBefore);
    QCOMPARE(lkReadTree(m_where.gameDir).value(".launcher.json"), record);
    QCOMPARE(lkLoadInstalled(m_where)->uuid, QStringLiteral("b-first"));
    QCOMPARE(lkVerifyGame(m_where).outcome, LKVerifyResult::Outcome::intact);

    // Then the signed archive itself: a delta, its record carrying the published digest.
    m_archive->bytes = signedZip;
    m_archive->requests.clear();
    m_archive->bodyBytesSent = 0;
    const LKUpdateResult honest = run(m_where, published);
    QVERIFY2(honest.record, qPrintable(honest.detail.description));
    QCOMPARE(honest.record->sha256, published.sha256);
    QVERIFY(m_archive->bodyBytesSent < size / 2);
}

// The archive changes between the directory and the entries: If-Range brings the new one
// whole, the update starts over on its directory and installs it.
void TestDeltaUpdate::validatorChangesMidway()
{
    QVERIFY(installFirst(m_where));
    Game next = firstGame();
    next.files["dane/plik03.bin"].first = lkNoise(dataSize, 999);
    Game later = firstGame();
    later.files["dane/plik03.bin"].first = lkNoise(dataSize, 1234);
    m_archive->bytes = next.zip();
    const QByteArray laterZip = later.zip();
    m_archive->onRequest = [&](LKServedArchive& archive, const LKHttpRequest&) {
        if (archive.requests.size() == 1) { // the entries' request
            archive.bytes = laterZip;
            archive.etag = "\"v3\"";
        }
    };
    const LKUpdateResult result = run(m_where, build("b-next"));
    QVERIFY2(result.record, qPrintable(result.detail.description));
    QCOMPARE(gameTree(m_where.gameDir).value("dane/plik03.bin"), lkNoise(dataSize, 1234));
    QCOMPARE(lkVerifyGame(m_where).outcome, LKVerifyResult::Outcome::intact);
    // Started over on the new directory, still a delta: the last request is the changed
    // entry's range alone.
    QCOMPARE(m_archive->requests.size(), 4);
    QVERIFY(rangeBytes(m_archive->requests.last()) < dataSize + 200);
    QCOMPARE(m_archive->requests.last().headers.value("if-range"), QByteArray("\"v3\""));
}

// A drop in the middle of the fetched range resumes at the byte it cut; nothing fetched twice.
void TestDeltaUpdate::resumesAfterDrop()
{
    QVERIFY(installFirst(m_where));
    Game next = firstGame();
    for (const char* name : {"dane/plik03.bin", "dane/plik04.bin", "dane/plik05.bin"})
        next.files[name].first = lkNoise(dataSize, qHash(QByteArray(name)));
    m_archive->bytes = next.zip();
    const LKServedArchive::Fault whole{LKServedArchive::FaultKind::close, qint64(1) << 40};
    m_archive->faults = {whole, {LKServedArchive::FaultKind::close, dataSize * 3 / 2}};
    m_options.timings.retryDelaysMs = {10};
    const LKUpdateResult result = run(m_where, build("b-next"));
    m_options.timings.retryDelaysMs = {};
    QVERIFY2(result.record, qPrintable(result.detail.description));
    QCOMPARE(lkVerifyGame(m_where).outcome, LKVerifyResult::Outcome::intact);
    QCOMPARE(gameTree(m_where.gameDir).value("dane/plik05.bin"),
             next.files["dane/plik05.bin"].first);
    QCOMPARE(m_archive->requests.size(), 3);
    const qint64 first = rangeBytes(m_archive->requests.at(1));
    const qint64 second = rangeBytes(m_archive->requests.at(2));
    // The second asks for exactly what the first did not bring, from the byte it cut.
    QCOMPARE(second, first - dataSize * 3 / 2);
    const QList<qint64> starts = m_archive->rangeStarts.last(2);
    QCOMPARE(starts.at(1), starts.at(0) + dataSize * 3 / 2);
    QCOMPARE(
        QDir(m_where.launcherDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList{"lock"});
}

void TestDeltaUpdate::largeEntryResumesNearTheCut_data()
{
    // The game's files are deflated by their place in the name order: every third one.
    QTest::addColumn<QString>("name");
    QTest::newRow("deflated") << "Aaa/paczka.pak";
    QTest::newRow("stored") << "dane/paczka.pak";
}

// A drop at 90 % of one large new entry resumes at its last checkpoint, not at its start.
void TestDeltaUpdate::largeEntryResumesNearTheCut()
{
    QFETCH(QString, name);
    // A large game already installed, so the new pack is the smaller part of the archive.
    Game installed = firstGame();
    installed.files.insert("Zzz/stary.pak", {lkNoise(72 * 1024 * 1024, 9), 0644});
    QVERIFY(installFirst(m_where, installed));
    const qsizetype big = 64 * 1024 * 1024;
    // Noise in short runs that repeat now and then: deflate has real work and real blocks.
    QByteArray packed(big, Qt::Uninitialized);
    const QByteArray pool = lkNoise(1 << 20, 7);
    for (qsizetype at = 0; at < big; at += 4096)
        std::memcpy(packed.data() + at, pool.constData() + (at * 7919 % (1 << 20) & ~4095), 4096);
    Game next = installed;
    next.files.insert(name, {packed, 0644});
    m_archive->bytes = next.zip();
    QTemporaryDir zipDir;
    QFile zip(zipDir.filePath("z.zip"));
    QVERIFY(zip.open(QIODevice::WriteOnly) &&
            zip.write(m_archive->bytes) == m_archive->bytes.size());
    zip.close();
    const auto entries = lkReadZipDirectory(zip.fileName());
    QVERIFY(entries);
    const auto entry = std::find_if(entries->cbegin(), entries->cend(), [&](const auto& e) {
        return e.name == "Boiskor/" + name.toUtf8();
    });
    QVERIFY(entry != entries->cend());
    QCOMPARE(entry->method != 0, name.startsWith("Aaa"));
    const qint64 cut = qint64(entry->compressedSize * 9 / 10);
    const LKServedArchive::Fault whole{LKServedArchive::FaultKind::close, qint64(1) << 40};
    m_archive->faults = {whole, {LKServedArchive::FaultKind::close, cut}};
    m_options.timings.retryDelaysMs = {10};
    const LKUpdateResult result = run(m_where, build("b-next"));
    m_options.timings.retryDelaysMs = {};
    QVERIFY2(result.record, qPrintable(result.detail.description));
    QCOMPARE(lkReadTree(m_where.gameDir).value(name), packed);
    QCOMPARE(m_archive->requests.size(), 3);
    const QByteArray range = m_archive->requests.at(2).headers.value("range");
    const qint64 resumed = range.mid(6, range.indexOf('-') - 6).toLongLong();
    const qint64 cutAt = qint64(entry->offset) + cut; // roughly: the header is a few bytes
    QVERIFY2(resumed > cutAt - 16 * 1024 * 1024 - 4096 && resumed <= cutAt + 4096,
             qPrintable(QStringLiteral("cut at %1, resumed at %2").arg(cutAt).arg(resumed)));
}

// A server that ignores ranges: no plan at all, the whole archive in one transfer.
void TestDeltaUpdate::wholeArchiveWithoutRanges()
{
    QVERIFY(installFirst(m_where));
    Game next = firstGame();
    next.files["dane/plik03.bin"].first = lkNoise(dataSize, 999);
    m_archive->bytes = next.zip();
    m_archive->ranges = LKServedArchive::Ranges::ignore;
    const LKUpdateResult result = run(m_where, build("b-next"));
    QVERIFY2(result.record, qPrintable(result.detail.description));
    QCOMPARE(gameTree(m_where.gameDir).value("dane/plik03.bin"), lkNoise(dataSize, 999));
    QCOMPARE(lkVerifyGame(m_where).outcome, LKVerifyResult::Outcome::intact);
    // The tail's ranged request, answered whole and left at once; then one plain transfer.
    QCOMPARE(m_archive->requests.size(), 2);
    QVERIFY(m_archive->requests.at(0).headers.contains("range"));
    QVERIFY(!m_archive->requests.at(1).headers.contains("range"));
}

// A disk too full for the new entries: the update fails with the folder named, the installed
// game stays as it was and nothing of the attempt remains.
void TestDeltaUpdate::fullDisk()
{
    // Room for the first game and the margin the check asks (16 MiB and more), not for 8 MiB more.
    LKTmpfs disk(24 << 20);
    if (!disk.ready())
        return;
    const LKLocation where = lkLocation(disk.path() + "/base");
    QVERIFY(installFirst(where));
    const LKTree before = lkReadTree(where.gameDir);
    Game next = firstGame();
    next.files.insert("dane/duzy.bin", {lkNoise(8 << 20, 77), 0644});
    m_archive->bytes = next.zip();
    const LKUpdateResult result = run(where, build("b-next"));
    QVERIFY(!result.record);
    QVERIFY2(result.detail.description.contains(QDir::toNativeSeparators(where.baseDir)),
             qPrintable(result.detail.description));
    QCOMPARE(lkReadTree(where.gameDir), before);
    QCOMPARE(lkLoadInstalled(where)->uuid, QStringLiteral("b-first"));
    QCOMPARE(
        QDir(where.launcherDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList{"lock"});
}

void TestDeltaUpdate::chunkDeltaFullDisk_data()
{
    QTest::addColumn<qint64>("diskBytes");
    QTest::addColumn<bool>("fits");
    // The installed game takes about 24 MiB; the new pack and the margin about 41 MiB more.
    QTest::newRow("room for the new pack: assembled") << qint64(72 << 20) << true;
    QTest::newRow("no room for it: refused, the folder named") << qint64(56 << 20) << false;
}

// The space an update of a changed pack asks for is the new pack's and the margin: where that
// is free the pack is assembled beside the installed one; where it is not, the update is refused
// before a byte is written, the installed game stays and nothing of the attempt remains.
void TestDeltaUpdate::chunkDeltaFullDisk()
{
    QFETCH(qint64, diskBytes);
    QFETCH(bool, fits);
    LKTmpfs disk(diskBytes);
    if (!disk.ready())
        return;
    const LKLocation where = lkLocation(disk.path() + "/base");
    QVERIFY(installFirst(where, lkTestPackZip(lkTestPack())));
    const LKTree before = lkReadTree(where.gameDir);
    m_archive->bytes = lkTestPackZip(lkChangedTestPack(), 2);
    const LKBuild next = published("b-next");
    m_archive->bodyBytesSent = 0;
    const LKUpdateResult result = run(where, next);
    if (fits) {
        QVERIFY2(result.record, qPrintable(result.detail.description));
        QCOMPARE(lkVerifyGame(where).outcome, LKVerifyResult::Outcome::intact);
        QVERIFY2(m_archive->bodyBytesSent < lkTestPackSize / 2,
                 qPrintable(QString::number(m_archive->bodyBytesSent)));
    } else {
        QVERIFY(!result.record);
        QVERIFY2(result.detail.description.contains(QDir::toNativeSeparators(where.baseDir)),
                 qPrintable(result.detail.description));
        QCOMPARE(lkReadTree(where.gameDir), before);
        QCOMPARE(lkLoadInstalled(where)->uuid, QStringLiteral("b-first"));
    }
    QCOMPARE(
        QDir(where.launcherDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList{"lock"});
}

void TestDeltaUpdate::estimate_data()
{
    QTest::addColumn<QString>("situation");
    QTest::newRow("one file changed: its entry's bytes") << "delta";
    QTest::newRow("no list of the installed files: the archive") << "no list";
    QTest::newRow("a digest without a manifest: the archive") << "digest";
    QTest::newRow("a changed big pack: its chunk plan") << "chunks";
    // Only chunks need the manifest, which for many small files is large.
    QTest::newRow("signed, small files: the entry, no manifest") << "signed";
}

// What an update will download, learnt before it starts, is what the update then fetches.
void TestDeltaUpdate::estimate()
{
    QFETCH(QString, situation);
    QVERIFY(situation == "chunks" ? installFirst(m_where, lkTestPackZip(lkTestPack()))
                                  : installFirst(m_where));
    if (situation == "no list")
        QVERIFY(QFile::remove(m_where.gameDir + '/' + lkFileListName));
    Game next = firstGame();
    next.files["dane/plik09.bin"].first = lkNoise(dataSize, 999);
    m_archive->bytes = next.zip();
    LKBuild published = build("b-next");
    if (situation == "digest")
        published.sha256 = sha256(m_archive->bytes);
    if (situation == "chunks") {
        m_archive->bytes = lkTestPackZip(lkChangedTestPack(), 2);
        published = this->published("b-next");
    }
    if (situation == "signed")
        published = this->published("b-next");
    m_manifestRequests = 0;
    const QUrl url(m_server.baseUrl() + "/assets/builds/game.zip");
    // On a thread of its own: the server answers on this one.
    LKDownloadEstimate estimate(url, published, m_where, m_options.timings);
    QSignalSpy finished(&estimate, &LKDownloadEstimate::finished);
    estimate.start();
    QVERIFY(finished.wait(30000));
    const qint64 estimated = finished.first().first().toLongLong();
    QCOMPARE(m_manifestRequests, situation == "chunks" ? 1 : 0);
    if (situation == "signed")
        situation = "delta";
    if (situation != "delta" && situation != "chunks") {
        QCOMPARE(estimated, published.sizeBytes);
        return;
    }
    m_archive->requests.clear();
    const LKUpdateResult result = run(m_where, published);
    QVERIFY2(result.record, qPrintable(result.detail.description));
    // The ranges after the directory's tail, as the update asked for them.
    qint64 fetched = 0;
    for (qsizetype i = 1; i < m_archive->requests.size(); ++i)
        fetched += rangeBytes(m_archive->requests.at(i));
    QCOMPARE(fetched, estimated);
    if (situation == "chunks") {
        QVERIFY2(estimated < lkTestPackChange + 2 * mib, qPrintable(QString::number(estimated)));
        return;
    }
    QVERIFY2(estimated > dataSize && estimated < dataSize + 200,
             qPrintable(QString::number(estimated)));
    QCOMPARE(m_archive->requests.size(), 2);
}

void TestDeltaUpdate::chunkDelta_data()
{
    QTest::addColumn<QString>("form");
    // chunks: only the pack's changes fetched; archive: the whole archive (the pack with it);
    // refused: no update, the old game kept.
    QTest::addColumn<QString>("expected");
    QTest::newRow("overwrites, an insertion and a small file: their chunks") << "changed"
                                                                             << "chunks";
    QTest::newRow("the pack unchanged: not fetched") << "unchanged"
                                                     << "unchanged";
    // A list an older launcher wrote: the pack's chunks come from the manifest.
    QTest::newRow("the pack unchanged, listed without chunks") << "unchanged, listed bare"
                                                               << "unchanged";
    QTest::newRow("a manifest without chunks: the pack whole") << "second format"
                                                               << "archive";
    QTest::newRow("a manifest of an unknown format: the archive") << "unknown format"
                                                                  << "archive";
    QTest::newRow("chunks that do not add up: the archive") << "short chunks"
                                                            << "archive";
    // Chunks stated out of order: installed bytes copied to the wrong place.
    QTest::newRow("chunk digests that lie: the archive") << "lying digests"
                                                         << "archive";
    QTest::newRow("a served chunk not as signed: refused") << "served wrong"
                                                           << "refused";
    // Five bytes of the installed pack changed so that the file's CRC-32 stays, its inode, size
    // and time kept: only the copied chunk's digest can tell.
    QTest::newRow("installed bytes changed under their stat data: the archive")
        << "installed changed"
        << "archive";
}

// A changed big stored pack is put together from the installed pack's chunks and the ranges of
// its data that changed: the game equals a whole installation of the new build, and the bytes
// sent stay near the change. Any doubt ends in the whole archive, or in a refusal that keeps the
// old game.
void TestDeltaUpdate::chunkDelta()
{
    QFETCH(QString, form);
    QFETCH(QString, expected);
    QVERIFY(installFirst(m_where, lkTestPackZip(lkTestPack())));
    const std::optional<LKFileList> before = lkReadFileList(m_where.gameDir);
    QVERIFY(before);
    const auto pack = std::find_if(before->files.cbegin(), before->files.cend(),
                                   [](const LKListedFile& f) { return f.path == "dane/pack.dat"; });
    QVERIFY(pack != before->files.cend() && !pack->chunks.isEmpty());
    if (form == "installed changed") {
        const QByteArray path = QFile::encodeName(m_where.gameDir + "/dane/pack.dat");
        struct stat st;
        QVERIFY(::stat(path.constData(), &st) == 0);
        QFile file(QString::fromLocal8Bit(path));
        QVERIFY(file.open(QIODevice::ReadWrite));
        // A multiple of the CRC-32 polynomial: xored in, it leaves the CRC-32 as it was.
        const qint64 at = 5 * mib;
        QVERIFY(file.seek(at));
        QByteArray bytes = file.read(5);
        const QByteArray before = bytes;
        for (qsizetype i = 0; i < 5; ++i)
            bytes[i] = char(bytes[i] ^ "\x41\x06\x71\xdb\x01"[i]);
        QVERIFY(file.seek(at) && file.write(bytes) == 5);
        file.close();
        const timespec times[2] = {st.st_atim, st.st_mtim};
        QVERIFY(::utimensat(AT_FDCWD, path.constData(), times, 0) == 0);
        const QByteArray changed = gameTree(m_where.gameDir).value("dane/pack.dat");
        QCOMPARE(lkFastCrc32(0, changed.constData(), size_t(changed.size())), pack->crc32);
        QVERIFY(changed.mid(at, 5) != before);
    }
    const LKTree oldGame = gameTree(m_where.gameDir);
    if (form.endsWith("listed bare")) {
        LKFileList bare = *before;
        for (LKListedFile& file : bare.files)
            file.chunks.clear();
        QCOMPARE(lkWriteFileList(m_where.gameDir, bare), 0);
    }

    const QByteArray newPack = form.startsWith("unchanged") ? lkTestPack() : lkChangedTestPack();
    m_archive->bytes = lkTestPackZip(newPack, 2);
    LKBuild next = published("b-next");
    std::optional<LKManifest> manifest = lkReadManifest(m_manifest);
    QVERIFY(manifest);
    LKManifestFile& packFile =
        *std::find_if(manifest->files.begin(), manifest->files.end(),
                      [](const auto& f) { return f.path.endsWith("pack.dat"); });
    QVERIFY(packFile.chunks.size() > 100);
    const QList<LKChunk> stated = packFile.chunks;
    if (form.endsWith("format")) {
        QJsonObject json = QJsonDocument::fromJson(m_manifest).object();
        json.insert("format",
                    form == "second format" ? "boiskor-manifest/2" : "boiskor-manifest/9");
        m_manifest = QJsonDocument(json).toJson(QJsonDocument::Compact);
    } else if (form == "short chunks") {
        packFile.chunks.removeLast();
        m_manifest = lkEncodeManifest(*manifest);
        QVERIFY(!lkReadManifest(m_manifest)); // the decoder refuses it before any plan
    } else if (form == "lying digests") {
        // Two unchanged chunks stated the other way round: both are at hand, so the wrong
        // installed bytes are copied, and only the whole file's checks can tell.
        std::swap(packFile.chunks[10], packFile.chunks[11]);
        m_manifest = lkEncodeManifest(*manifest);
        QVERIFY(lkReadManifest(m_manifest));
    } else if (form == "served wrong") {
        // A byte of the inserted bytes, as the server sends them, not as they were signed.
        const qsizetype at = m_archive->bytes.indexOf(newPack.left(4096)) + 12 * mib + 1000;
        QVERIFY(at > 12 * mib);
        m_archive->bytes[at] = char(m_archive->bytes[at] ^ 0x20);
    }
    next.manifestSha256 = sha256(m_manifest);

    const LKUpdateResult result = run(m_where, next);
    const qint64 sent = m_archive->bodyBytesSent;
    const QString seen =
        QStringLiteral("%1 bytes sent in %2 requests").arg(sent).arg(m_archive->requests.size());
    if (expected == "refused") {
        QVERIFY(!result.record);
        QCOMPARE(gameTree(m_where.gameDir), oldGame);
        QCOMPARE(lkVerifyGame(m_where).outcome, LKVerifyResult::Outcome::intact);
        return;
    }
    QVERIFY2(result.record, qPrintable(result.detail.description));
    QCOMPARE(result.record->sha256, next.sha256);
    QTemporaryDir other;
    const LKLocation whole = lkLocation(other.filePath("base"));
    QVERIFY(run(whole, next).record);
    QCOMPARE(gameTree(m_where.gameDir), gameTree(whole.gameDir));
    QCOMPARE(modes(m_where.gameDir), modes(whole.gameDir));
    QCOMPARE(lkVerifyGame(m_where).outcome, LKVerifyResult::Outcome::intact);
    if (expected == "chunks" || expected == "unchanged") {
        // The placed list keeps the pack's chunks as the manifest states them.
        const std::optional<LKFileList> after = lkReadFileList(m_where.gameDir);
        QVERIFY(after);
        const auto placed =
            std::find_if(after->files.cbegin(), after->files.cend(),
                         [](const LKListedFile& f) { return f.path == "dane/pack.dat"; });
        QVERIFY(placed != after->files.cend());
        QCOMPARE(placed->chunks, stated);
    }
    if (expected == "chunks") {
        QVERIFY2(double(sent) <= 1.1 * double(lkTestPackChange + 3000) + double(2 * mib),
                 qPrintable(seen));
    } else if (expected == "unchanged") {
        QVERIFY2(sent < qint64(lkZipTailBytes) + 8000, qPrintable(seen));
    } else {
        QVERIFY2(sent >= newPack.size(), qPrintable(seen));
    }
    QCOMPARE(
        QDir(m_where.launcherDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList{"lock"});
}

// A connection that drops inside a fetched range of a pack's chunks is asked again from the
// byte it cut, and the chunks before it are not fetched again.
void TestDeltaUpdate::chunkDeltaResumesAfterDrop()
{
    QVERIFY(installFirst(m_where, lkTestPackZip(lkTestPack())));
    m_archive->bytes = lkTestPackZip(lkChangedTestPack());
    const LKBuild next = published("b-next");
    const LKServedArchive::Fault whole{LKServedArchive::FaultKind::close, qint64(1) << 40};
    const qint64 cut = 300 * 1024;
    // The tail, the pack's local header, then its first changed range.
    m_archive->faults = {whole, whole, {LKServedArchive::FaultKind::close, cut}};
    m_options.timings.retryDelaysMs = {10};
    const LKUpdateResult result = run(m_where, next);
    m_options.timings.retryDelaysMs = {};
    QVERIFY2(result.record, qPrintable(result.detail.description));
    QCOMPARE(gameTree(m_where.gameDir).value("dane/pack.dat"), lkChangedTestPack());
    QCOMPARE(lkVerifyGame(m_where).outcome, LKVerifyResult::Outcome::intact);
    const QList<qint64>& starts = m_archive->rangeStarts;
    QVERIFY2(starts.size() >= 4 && !starts.contains(0), qPrintable(QString::number(starts.size())));
    QCOMPARE(starts.at(3), starts.at(2) + cut);
    QVERIFY2(m_archive->bodyBytesSent <= 1.1 * double(lkTestPackChange) + double(2 * mib),
             qPrintable(QString::number(m_archive->bodyBytesSent)));
}

void TestDeltaUpdate::chunkDeltaStopped_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::newRow("cancel removes the assembled bytes") << true;
    QTest::newRow("quit keeps them for the next start") << false;
}

// Stopped inside a fetched range of a pack: a Cancel leaves nothing behind, a quit keeps the
// chunks written, and the next start asks for the range from after them.
void TestDeltaUpdate::chunkDeltaStopped()
{
    QFETCH(bool, cancel);
    QVERIFY(installFirst(m_where, lkTestPackZip(lkTestPack())));
    m_archive->bytes = lkTestPackZip(lkChangedTestPack(), 2);
    const LKBuild next = published("b-next");
    const LKServedArchive::Fault whole{LKServedArchive::FaultKind::close, qint64(1) << 40};
    const qint64 cut = 400 * 1024;
    // The tail, the small file, the pack's local header, then its first range falls silent.
    m_archive->faults = {whole, whole, whole, {LKServedArchive::FaultKind::stall, cut}};
    {
        LKUpdateJob job(next, m_where, m_options);
        QSignalSpy finished(&job, &LKUpdateJob::finished);
        QVERIFY(job.start());
        QVERIFY(QTest::qWaitFor(
            [&] { return m_archive->rangeStarts.size() == 4 && m_archive->bodyBytesSent > cut; },
            20000));
        cancel ? job.cancel() : job.stop();
        QVERIFY(QTest::qWaitFor([&] { return !finished.isEmpty(); }, 20000));
        QCOMPARE(finished.first().first().value<LKUpdateResult>().error, LKUpdateError::cancelled);
    }
    QCOMPARE(lkLoadInstalled(m_where)->uuid, QStringLiteral("b-first"));
    QCOMPARE(lkVerifyGame(m_where).outcome, LKVerifyResult::Outcome::intact);
    const QStringList left =
        QDir(m_where.launcherDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    if (cancel) {
        QCOMPARE(left, QStringList{"lock"});
        return;
    }
    QVERIFY2(std::any_of(left.cbegin(), left.cend(),
                         [](const QString& name) { return name.contains(".journal.chunks."); }),
             qPrintable(left.join(u' ')));
    const qint64 stopped = m_archive->rangeStarts.at(3);
    const LKUpdateResult result = run(m_where, next);
    QVERIFY2(result.record, qPrintable(result.detail.description));
    QCOMPARE(gameTree(m_where.gameDir).value("dane/pack.dat"), lkChangedTestPack());
    // The range again from after the chunks written, never from its start or the header.
    const QList<qint64> again = m_archive->rangeStarts.mid(4);
    QVERIFY2(again.size() >= 2 && again.at(1) > stopped && again.at(1) <= stopped + cut,
             qPrintable(QStringLiteral("%1 then %2").arg(stopped).arg(again.value(1))));
}

QTEST_GUILESS_MAIN(TestDeltaUpdate)
#include "tst_deltaupdate.moc"
