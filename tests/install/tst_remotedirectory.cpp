/*
 * Checks how lkFetchRemoteDirectory reads a zip's central directory over HTTP range requests,
 * against a local test server. Rows build small archives in memory, then damage the zip's bytes,
 * the server's answers or the connection, and expect one of four outcomes: ready, fallback,
 * refused or failed. The current archive is shared state: init() replaces it before each row, the
 * server's handler serves it, and the tests afterwards read the recorded requests from it. Handler
 * and checks run on the test's thread while the fetch runs on another, so that thread must keep
 * processing events until the fetch ends.
 */
#include "archiveserver.h"
#include "install/remotezip/remotedirectory.h"
#include "testserver.h"
#include "testzip.h"

#include <QTest>
#include <future>

// Lets network_data() keep the expected outcome in a test column.
Q_DECLARE_METATYPE(LKRemoteDirectory::Outcome)

namespace {

using Outcome = LKRemoteDirectory::Outcome;

// Reads a little-endian field, starting from its highest byte: 34 12 gives 0x1234. The whole field
// must lie inside bytes, as nothing here checks it.
quint64 le(const QByteArray& bytes, qsizetype at, int size)
{
    quint64 value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = (value << 8) | uchar(bytes.at(at + i));
    return value;
}

// Overwrites a little-endian field in place. The length stays the same, so offsets taken before a
// call still hold after it.
void put(QByteArray& bytes, qsizetype at, quint64 value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes[at + i] = char((value >> (8 * i)) & 0xff);
}

// Where the index-th header of the central directory starts, in a zip with a plain end record.
qsizetype centralHeader(const QByteArray& zip, int index)
{
    // A plain end record is the last 22 bytes, with the directory's offset at byte 16. An archive
    // comment would shift it.
    qsizetype at = qsizetype(le(zip, zip.size() - 22 + 16, 4));
    // Each header is 46 fixed bytes, then name, extra field and comment, whose lengths are at 28,
    // 30 and 32. The index is not checked against the number of entries.
    for (int i = 0; i < index; ++i)
        at += 46 + qsizetype(le(zip, at + 28, 2) + le(zip, at + 30, 2) + le(zip, at + 32, 2));
    return at;
}

// The order matters: tests patch entries by index, 1 being the deflated one and 2 the stored one
// of 20000 bytes.
QList<LKRawZipEntry> mixedEntries()
{
    return {{"Boiskor.app/AppRun", "#!/bin/sh\n"},
            {.path = "Boiskor.app/mapa.dat", .content = QByteArray(30000, 'm'), .deflate = true},
            {"Boiskor.app/szum.bin", lkNoise(20000, 3)}};
}

// A directory longer than the tail the first request asks for.
QByteArray longDirectoryZip()
{
    QList<LKRawZipEntry> entries;
    const QString folder = QString(100, 'k');
    // Each name has at least 122 bytes, so 800 headers take at least 800 * (46 + 122) = 134400
    // bytes, about twice the 65558 of the tail.
    for (int i = 0; i < 800; ++i)
        entries << LKRawZipEntry{QString("Boiskor.app/%1/plik%2.txt").arg(folder).arg(i), "a"};
    return lkRawZip(entries);
}

} // namespace

class TestRemoteDirectory : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void reads_data();
    void reads();
    void fallsBack_data();
    void fallsBack();
    void refuses_data();
    void refuses();
    void network_data();
    void network();

private:
    // The fetch on a thread of its own, the server answering on this one.
    LKRemoteDirectory fetch(qint64 size = -1);

    LKTestServer m_server;
    // Remade for each row, so faults and recorded requests never carry over.
    std::shared_ptr<LKServedArchive> m_archive;
    LKDownloadTimings m_timings;
};

void TestRemoteDirectory::initTestCase()
{
    QVERIFY2(m_server.ok(), qPrintable(m_server.error()));
    // Looks m_archive up at each request, so the archive that init() puts there is served without
    // setting the handler again.
    m_server.setHandler([this](const LKHttpRequest& request, QSslSocket* socket) {
        lkServeArchive(m_archive)(request, socket);
    });
    // No delays means no retries: a failed request ends the fetch at once.
    m_timings.retryDelaysMs = {};
    m_timings.idleTimeoutMs = 5000;
}

void TestRemoteDirectory::init()
{
    m_archive = std::make_shared<LKServedArchive>();
    m_archive->etag = "\"v1\"";
}

// A negative size stands for the served archive's real one. The arguments are copied when the
// thread starts, so it never reads m_archive or m_timings itself.
LKRemoteDirectory TestRemoteDirectory::fetch(qint64 size)
{
    const QUrl url(m_server.baseUrl() + "/assets/builds/game.zip");
    auto future =
        std::async(std::launch::async, lkFetchRemoteDirectory, url,
                   size < 0 ? m_archive->bytes.size() : size, m_timings, nullptr, LKRetryNotice());
    // Waiting this way runs the event loop, which lets the server answer; calling get() straight
    // away would block both sides. On a timeout only an abort helps, as the destructor of a future
    // from std::async waits for its thread.
    if (!QTest::qWaitFor(
            [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            20000))
        qFatal("the directory fetch never ended");
    return future.get();
}

void TestRemoteDirectory::reads_data()
{
    QTest::addColumn<QByteArray>("zip");
    QTest::addColumn<int>("requests");
    const QByteArray mixed = lkRawZip(mixedEntries());
    QTest::newRow("stored and deflated, whole archive in the tail") << mixed << 1;
    QList<LKRawZipEntry> forced = mixedEntries();
    for (LKRawZipEntry& entry : forced)
        entry.zip64 = true;
    QTest::newRow("zip64 forced on a small archive") << lkRawZip(forced, true) << 1;
    // The noise does not shrink, so the archive outgrows the tail while its short directory still
    // fits: one request is enough.
    QList<LKRawZipEntry> big = mixedEntries();
    big[2].content = lkNoise(200000, 4);
    QTest::newRow("archive larger than the tail") << lkRawZip(big, true) << 1;
    QTest::newRow("directory not in the tail") << longDirectoryZip() << 2;
}

void TestRemoteDirectory::reads()
{
    QFETCH(QByteArray, zip);
    QFETCH(int, requests);
    m_archive->bytes = zip;
    const LKRemoteDirectory read = fetch();
    QVERIFY2(read.outcome == Outcome::ready, qPrintable(read.why));
    QCOMPARE(read.etag, QByteArray("\"v1\""));

    // The same entries as the parser finds in the file, and every byte from the directory on.
    QTemporaryDir dir;
    QFile file(dir.filePath("game.zip"));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(zip) == zip.size());
    file.close();
    quint64 offset = 0;
    const auto local = lkReadZipDirectory(file.fileName(), &offset);
    QVERIFY(local);
    QCOMPARE(read.archive.entries.size(), local->size());
    for (qsizetype i = 0; i < local->size(); ++i) {
        QCOMPARE(read.archive.entries[i].name, local->at(i).name);
        QCOMPARE(read.archive.entries[i].offset, local->at(i).offset);
        QCOMPARE(read.archive.entries[i].size, local->at(i).size);
    }
    QCOMPARE(read.archive.directoryOffset, offset);
    QCOMPARE(read.archive.size, quint64(zip.size()));
    QCOMPARE(read.archive.tail, zip.mid(qsizetype(offset)));
    qint64 files = 0;
    for (const LKZipDirectoryEntry& entry : *local)
        files += qint64(entry.size);
    QCOMPARE(read.unpackedBytes, files);

    // Explicit ranges only, the first one the tail computed from the published size.
    QCOMPARE(m_archive->requests.size(), requests);
    // An archive of 300000 bytes gives bytes=234442-299999; one shorter than 65558 bytes is asked
    // for from 0.
    const qint64 first = std::max<qint64>(0, zip.size() - (65536 + 22));
    QCOMPARE(m_archive->requests.first().headers.value("range"),
             "bytes=" + QByteArray::number(first) + '-' + QByteArray::number(zip.size() - 1));
    // Neither a suffix range (bytes=-N) nor an open one (bytes=N-) may be sent.
    for (const LKHttpRequest& request : std::as_const(m_archive->requests)) {
        const QByteArray range = request.headers.value("range");
        QVERIFY2(!range.startsWith("bytes=-") && !range.endsWith('-'), range.constData());
    }
    // The second request is tied to the first answer's ETag, so that parts of two archives are not
    // joined.
    if (requests > 1)
        QCOMPARE(m_archive->requests.last().headers.value("if-range"), QByteArray("\"v1\""));
}

void TestRemoteDirectory::fallsBack_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("server ignores ranges (200)") << "ignore";
    QTest::newRow("server refuses ranges (416)") << "refuse";
    QTest::newRow("Content-Range not the one asked for") << "content-range";
    QTest::newRow("Content-Range of another size") << "other-total";
    QTest::newRow("archive changes between tail and directory") << "changed";
    QTest::newRow("unsupported method") << "method";
    QTest::newRow("encrypted entry") << "encrypted";
    QTest::newRow("no central directory") << "garbage";
    QTest::newRow("not found") << "404";
}

void TestRemoteDirectory::fallsBack()
{
    QFETCH(QString, fault);
    m_archive->bytes = lkRawZip(mixedEntries());
    const qsizetype size = m_archive->bytes.size();
    if (fault == "ignore") {
        m_archive->ranges = LKServedArchive::Ranges::ignore;
    } else if (fault == "refuse") {
        m_archive->ranges = LKServedArchive::Ranges::refuse;
    } else if (fault == "content-range") {
        // This archive is smaller than the tail, so the request starts at 0 and an answer starting
        // at 1 does not match it.
        m_archive->contentRange =
            "bytes 1-" + QByteArray::number(size - 1) + '/' + QByteArray::number(size);
    } else if (fault == "other-total") {
        // The range is the one asked for, but the total is given as unknown.
        m_archive->contentRange = "bytes 0-" + QByteArray::number(size - 1) + "/*";
    } else if (fault == "changed") {
        m_archive->bytes = longDirectoryZip();
        // Runs before the request is recorded: the tail still comes with "v1", and the directory's
        // request meets "v2". The long directory is what makes a second request happen.
        m_archive->onRequest = [](LKServedArchive& archive, const LKHttpRequest&) {
            if (!archive.requests.isEmpty())
                archive.etag = "\"v2\"";
        };
    } else if (fault == "method") {
        put(m_archive->bytes, centralHeader(m_archive->bytes, 1) + 10, 12, 2); // bzip2
    } else if (fault == "encrypted") {
        // Bit 0 of the flags marks the entry encrypted; bit 11 marks its name as UTF-8.
        put(m_archive->bytes, centralHeader(m_archive->bytes, 2) + 8, 0x0801, 2);
    } else if (fault == "garbage") {
        m_archive->bytes = QByteArray(5000, 'z');
    }
    if (fault == "404") {
        m_server.setHandler([](const LKHttpRequest&, QSslSocket* socket) {
            LKHttpsServer::respond(socket, 404, "not found\n");
        });
    }
    const LKRemoteDirectory read = fetch(m_archive->bytes.size());
    // Put back before the checks, since a failing one returns at once and would leave the 404
    // handler to later rows.
    m_server.setHandler([this](const LKHttpRequest& request, QSslSocket* socket) {
        lkServeArchive(m_archive)(request, socket);
    });
    QVERIFY2(read.outcome == Outcome::fallback, qPrintable(read.why));
    QVERIFY(!read.why.isEmpty());
    QVERIFY(read.archive.entries.isEmpty());
}

void TestRemoteDirectory::refuses_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("overlapping entries") << "overlap";
    QTest::newRow("entry inside another's data") << "inside";
    QTest::newRow("entry past the data area") << "outside";
    QTest::newRow("name leaving the folder") << "name";
    QTest::newRow("absolute name") << "absolute";
    QTest::newRow("a FIFO") << "fifo";
    QTest::newRow("stored entry with two sizes") << "sizes";
}

void TestRemoteDirectory::refuses()
{
    QFETCH(QString, fault);
    QList<LKRawZipEntry> entries = mixedEntries();
    // Names and modes change before the zip is built, so its headers and lengths agree with them.
    // Octal 0010000 is the file type of a FIFO.
    if (fault == "name")
        entries[1].path = "Boiskor.app/../../x";
    else if (fault == "absolute")
        entries[1].path = "/etc/x";
    else if (fault == "fifo")
        entries[0].mode = 0010644;
    // A reference, so the patches below change the very bytes the server sends.
    QByteArray& zip = m_archive->bytes = lkRawZip(entries);
    const qsizetype second = centralHeader(zip, 1);
    const qsizetype third = centralHeader(zip, 2);
    // Byte 42 of a header holds the entry's local offset, byte 24 its unpacked size. "inside"
    // starts the third entry 100 bytes after the second one's start; "outside" starts it 10 bytes
    // before the directory, too near for a 30-byte local header; "sizes" claims 19999 for 20000
    // stored bytes.
    if (fault == "overlap") // the third entry's data counted twice
        put(zip, second + 42, le(zip, third + 42, 4), 4);
    else if (fault == "inside")
        put(zip, third + 42, le(zip, second + 42, 4) + 100, 4);
    else if (fault == "outside")
        put(zip, third + 42, le(zip, zip.size() - 22 + 16, 4) - 10, 4);
    else if (fault == "sizes")
        put(zip, third + 24, 19999, 4);

    const LKRemoteDirectory read = fetch();
    QVERIFY2(read.outcome == Outcome::refused, qPrintable(read.why));
    QCOMPARE(read.error.description, QString("Nie udało się rozpakować paczki z grą."));
    QVERIFY(read.archive.entries.isEmpty());
}

void TestRemoteDirectory::network_data()
{
    QTest::addColumn<QList<int>>("delays");
    QTest::addColumn<Outcome>("outcome");
    QTest::newRow("no retries: failed") << QList<int>{} << Outcome::failed;
    QTest::newRow("the retry reads it") << QList<int>{10} << Outcome::ready;
}

void TestRemoteDirectory::network()
{
    QFETCH(QList<int>, delays);
    QFETCH(Outcome, outcome);
    m_archive->bytes = lkRawZip(mixedEntries());
    // Only the first request is cut, after 100 bytes; a retry is served whole.
    m_archive->faults = {{LKServedArchive::FaultKind::close, 100}};
    m_timings.retryDelaysMs = delays;
    const LKRemoteDirectory read = fetch();
    // Reset before the checks, which return on failure, so that later fetches do not inherit the
    // delays.
    m_timings.retryDelaysMs = {};
    QCOMPARE(read.outcome, outcome);
    // One request, plus one for each delay: 1 without retries, 2 with {10}.
    QCOMPARE(m_archive->requests.size(), 1 + delays.size());
    if (outcome == Outcome::failed)
        QCOMPARE(read.error.code, qint64(lkURLErrorNetworkConnectionLost));
}

QTEST_GUILESS_MAIN(TestRemoteDirectory)
#include "tst_remotedirectory.moc"
