/*
 * Runs LKDownload against an HTTPS server in the same process and checks the files on disk, the
 * signals and the requests the server recorded. init() gives each test row a new folder and a new
 * LKServedArchive; a test typically fills that with a body, validators and a list of faults, then
 * calls begin(). Signals gather in an Outcome while finish() runs the event loop until an ending
 * arrives, and the test then compares file, digest, leftovers and requests. For the crash test the
 * executable starts itself again as a child process, which main() recognises by an environment
 * variable.
 */
#include "archiveserver.h"
#include "install/archive/download.h"
#include "platform/disk.h"
#include "testserver.h"
#include "tmpfs.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>

namespace {

const QString uuid = QStringLiteral("8510a4a7-0f91-4307-9542-1219f42e6cda");
// Compared as a whole string, so a change of wording in the download code has to be repeated here,
// as with the other Polish texts in these tests.
const QString sizeMismatchText = QStringLiteral("Pobrany plik ma zły rozmiar. Spróbuj ponownie.");

// Differs at every offset, so a byte written twice, skipped or taken from the wrong place
// changes the file and its digest.
QByteArray patternedBody(qsizetype size, int seed = 0)
{
    QByteArray body(size, Qt::Uninitialized);
    // 131 is odd, so 256 neighbouring offsets inside one block of 4099 get 256 different values,
    // and i / 4099 moves the sequence on by one in the next block. With seed 0 the body starts 0,
    // 131, 6 (262 & 0xff). Seeds 1 and 2 give bytes 7 apart at each offset, so two versions of a
    // body share no byte at the same place.
    for (qsizetype i = 0; i < size; ++i)
        body[i] = char((i * 131 + i / 4099 + seed * 7) & 0xff);
    return body;
}

QString sha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // The marker keeps a file that cannot be opened apart from an empty one, so a comparison with
    // an expected body fails instead of passing by accident when that body is empty.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// The retries reported: numbered from 1, each after its base delay plus at most a quarter.
bool jittered(const QList<std::pair<int, int>>& retries, const QList<int>& bases)
{
    // Checked first because the loop indexes bases by the position in retries.
    if (retries.size() != bases.size())
        return false;
    for (qsizetype i = 0; i < retries.size(); ++i) {
        const auto [attempt, delay] = retries[i];
        // The quarter is an integer division: a base of 10 allows 10 to 12 ms, 30 allows 30 to 37
        // and 40 allows 40 to 50. The number must be the position plus one, so it may not start
        // again at 1 within a download.
        if (attempt != i + 1 || delay < bases[i] || delay > bases[i] + bases[i] / 4)
            return false;
    }
    return true;
}

// What one download reported, in order.
struct Outcome
{
    QList<std::pair<qint64, qint64>> progress;
    QList<std::pair<int, int>> retries;
    // Counts archiveReady and failed together, so that finish() notices a second ending of either
    // kind.
    int endings = 0;
    QString path;
    // Stays -1 unless archiveReady arrives, which no HTTP status can be mistaken for.
    int status = -1;
    QString digest;
    std::optional<LKError> error;
    // Set by begin() right after start() returns; finish() fails the test when it is true.
    bool endedInsideStart = false;
};

using Fault = LKServedArchive::Fault;
using FaultKind = LKServedArchive::FaultKind;
using Ranges = LKServedArchive::Ranges;

} // namespace

// QTest runs the private slots in the order they are declared. A slot whose name ends in _data
// supplies the rows for the slot named before that suffix, and init() and cleanup() run around
// each row, not just around each function. A new test therefore has to be declared among the
// private slots to run at all.
class TestDownload : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void storesTheArchive_data();
    void storesTheArchive();
    void badStatus_data();
    void badStatus();
    void followsRedirect();
    void resumesAfterBreak_data();
    void resumesAfterBreak();
    void startsOverWhenResumeRefused_data();
    void startsOverWhenResumeRefused();
    void retriesRunOut_data();
    void retriesRunOut();
    void tricklingServerCountsAsStalled_data();
    void tricklingServerCountsAsStalled();
    void resumesAfterCrash();
    void partialFromEarlierRun_data();
    void partialFromEarlierRun();
    void cancelDeletesPartial();
    void neverWritesPastPublishedSize_data();
    void neverWritesPastPublishedSize();
    void notEnoughSpace();
    void diskFillsUp();
    void refusesUnsafeServer_data();
    void refusesUnsafeServer();
    void folderUnusable();
    void namesStayInFolder();

private:
    // Starts a download of the served archive; the outcome fills in as signals arrive.
    std::unique_ptr<LKDownload> begin(qint64 sizeBytes, Outcome* outcome, const QString& id = uuid,
                                      int idleMs = 60000, QList<int> retryDelays = {20, 20, 20});
    // Its checks return from finish() alone, so the calling test goes on after a failure here and
    // must not rely on an ending having arrived.
    void finish(Outcome* outcome);
    QStringList leftovers() const;
    QString folder() const
    {
        // Follows m_base, so a test that moves the base has to set it before begin() and leave it
        // set while leftovers() or folder() are still used. With m_base empty the result is
        // <temporary directory>/.Boiskor-launcher.
        return QDir(m_base.isEmpty() ? m_temp->path() : m_base)
            .filePath(QStringLiteral(".Boiskor-launcher"));
    }

    // Created once and used by every test, so its handler, its signal connections and its own
    // request log outlast a test unless they are reset.
    std::unique_ptr<LKTestServer> m_server;
    QString m_base;   // the base folder when not the temporary one
    QString m_origin; // the server asked when not m_server
    std::unique_ptr<QTemporaryDir> m_temp;
    // Shared between the test and the handler that serves it: the test sets body and faults here
    // and afterwards reads requests and bodyBytesSent from the same object.
    std::shared_ptr<LKServedArchive> m_archive;
};

void TestDownload::initTestCase()
{
    m_server = std::make_unique<LKTestServer>();
    // A failure here makes QTest skip the test functions, none of which could do without the
    // server.
    QVERIFY2(m_server->ok(), qPrintable(m_server->error()));
}

void TestDownload::init()
{
    // The launcher's folder is not created here, so a test starts without it and the download has
    // to make it. folderUnusable depends on this to put a file in its place.
    m_temp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_temp->isValid());
    m_archive = std::make_shared<LKServedArchive>();
    // Replaces whatever handler the previous test left on the shared server, along with the
    // archive that handler was serving.
    m_server->setHandler(lkServeArchive(m_archive));
    // Both redirect begin() when set; left over from another test they would send this one to a
    // disk or server that no longer exists.
    m_base.clear();
    m_origin.clear();
}

void TestDownload::cleanup()
{
    m_temp.reset();
}

// Builds the target from the current m_origin, m_base and arguments, connects the four signals to
// the outcome and starts the download. The connections keep the raw outcome pointer, so the
// Outcome must outlive the returned download; tests declare it first, which destroys it last. The
// default idle time-out of 60000 ms is longer than the 30000 ms finish() waits, so a test that
// does not ask for a time-out cannot pass because of one.
std::unique_ptr<LKDownload> TestDownload::begin(qint64 sizeBytes, Outcome* outcome,
                                                const QString& id, int idleMs,
                                                QList<int> retryDelays)
{
    LKDownloadTarget target;
    target.url = QUrl((m_origin.isEmpty() ? m_server->baseUrl() : m_origin) +
                      QStringLiteral("/assets/builds/game.zip"));
    target.folder = folder();
    target.uuid = id;
    target.sizeBytes = sizeBytes;
    LKDownloadTimings timings;
    timings.idleTimeoutMs = idleMs;
    timings.retryDelaysMs = retryDelays;
    auto download = std::make_unique<LKDownload>(target, timings);
    connect(download.get(), &LKDownload::progress, this,
            [outcome](qint64 written, qint64 expected) {
                outcome->progress.append({written, expected});
            });
    connect(download.get(), &LKDownload::retrying, this, [outcome](int attempt, int delay) {
        outcome->retries.append({attempt, delay});
    });
    connect(download.get(), &LKDownload::archiveReady, this,
            [outcome](const QString& file, int status, const QString& digest) {
                ++outcome->endings;
                outcome->path = file;
                outcome->status = status;
                outcome->digest = digest;
            });
    connect(download.get(), &LKDownload::failed, this, [outcome](const LKError& error) {
        ++outcome->endings;
        outcome->error = error;
    });
    download->start();
    // Nothing has returned to the event loop yet, so an ending counted by now was emitted from
    // within start() itself.
    outcome->endedInsideStart = outcome->endings != 0;
    return download;
}

void TestDownload::finish(Outcome* outcome)
{
    // A caller of start() may still be setting itself up, so an ending delivered there could reach
    // it too early; this check holds for each test that uses begin() and finish().
    QVERIFY2(!outcome->endedInsideStart, "the outcome must come later, never from inside start()");
    QTRY_VERIFY_WITH_TIMEOUT(outcome->endings > 0, 30000);
    // Whatever arrives late would be a second outcome.
    QTest::qWait(100);
    QCOMPARE(outcome->endings, 1);
}

QStringList TestDownload::leftovers() const
{
    // QDir::Hidden brings in names that begin with a dot. A folder that does not exist gives an
    // empty list as well, so an empty result means that nothing is stored, not that the folder was
    // made.
    return QDir(folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

void TestDownload::storesTheArchive_data()
{
    QTest::addColumn<QByteArray>("etag");
    QTest::addColumn<QByteArray>("lastModified");
    QTest::newRow("with ETag") << QByteArray("\"v1\"") << QByteArray();
    QTest::newRow("Last-Modified only")
        << QByteArray() << QByteArray("Sat, 17 Oct 2026 08:24:00 GMT");
    QTest::newRow("no validator") << QByteArray() << QByteArray();
}

void TestDownload::storesTheArchive()
{
    QFETCH(QByteArray, etag);
    QFETCH(QByteArray, lastModified);
    // 5242897 bytes: the extra 17 keep the body from ending on a round block boundary, so a lost
    // or repeated short last piece would show.
    m_archive->bytes = patternedBody(5 * 1024 * 1024 + 17);
    m_archive->etag = etag;
    m_archive->lastModified = lastModified;

    Outcome outcome;
    auto download = begin(m_archive->bytes.size(), &outcome);
    finish(&outcome);
    QVERIFY2(!outcome.error, qPrintable(outcome.error ? outcome.error->description : QString()));
    QCOMPARE(outcome.status, 200);
    QCOMPARE(outcome.path, folder() + QStringLiteral("/") + uuid + QStringLiteral(".zip"));
    QVERIFY(readFile(outcome.path) == m_archive->bytes);
    QCOMPARE(outcome.digest, sha256(m_archive->bytes));
    // The archive only: no partial and no resume record stays beside it.
    QCOMPARE(leftovers(), QStringList{uuid + QStringLiteral(".zip")});

    // Never going back, ending at the whole body, always against the published size.
    QVERIFY(!outcome.progress.isEmpty());
    // Equal neighbours are allowed, only a step back is not. The second number has to be the
    // published size from the first report on.
    for (qsizetype i = 0; i < outcome.progress.size(); ++i) {
        QCOMPARE(outcome.progress[i].second, qint64(m_archive->bytes.size()));
        if (i > 0)
            QVERIFY(outcome.progress[i].first >= outcome.progress[i - 1].first);
    }
    QCOMPARE(outcome.progress.last().first, qint64(m_archive->bytes.size()));
    QVERIFY(outcome.retries.isEmpty());

    QCOMPARE(m_archive->requests.size(), 1);
    const LKHttpRequest request = m_archive->requests.first();
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.path, QByteArray("/assets/builds/game.zip"));
    QCOMPARE(request.headers.value("user-agent"), QByteArray("BoiskorLauncher/1"));
    // With no partial in the folder there is nothing to resume, so the request asks for the whole
    // file.
    QVERIFY(!request.headers.contains("range"));
}

void TestDownload::badStatus_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("withPartial");
    QTest::newRow("404") << 404 << false;
    QTest::newRow("500") << 500 << false;
    QTest::newRow("500 to a resume") << 500 << true;
}

void TestDownload::badStatus()
{
    QFETCH(int, status);
    QFETCH(bool, withPartial);
    const QByteArray body = patternedBody(200000);
    const QString partial = LKDownload::partialPath(folder(), uuid);
    if (withPartial) {
        // What an earlier run left: the first 1000 bytes and what resuming needs.
        QVERIFY(QDir().mkpath(folder()));
        QFile part(partial);
        QVERIFY(part.open(QIODevice::WriteOnly));
        part.write(body.left(1000));
        part.close();
        QFile meta(partial + QStringLiteral(".json"));
        QVERIFY(meta.open(QIODevice::WriteOnly));
        // The record names the same uuid and size that begin() is given below, since
        // partialFromEarlierRun shows that a different size or uuid makes the download start over.
        // With it in place the server error is the answer to a resume.
        meta.write(
            QJsonDocument(
                QJsonObject{{"uuid", uuid}, {"sizeBytes", qint64(body.size())}, {"etag", "\"v1\""}})
                .toJson());
    }
    // Captures status by value because the handler stays on the shared server after this function
    // has returned.
    m_server->setHandler([status](const LKHttpRequest&, QSslSocket* socket) {
        LKHttpsServer::respond(socket, status, "an error page\n");
    });

    Outcome outcome;
    auto download = begin(body.size(), &outcome);
    finish(&outcome);
    QVERIFY(outcome.error);
    QCOMPARE(outcome.error->domain, QStringLiteral("Launcher"));
    QCOMPARE(outcome.error->code, 2);
    QCOMPARE(outcome.error->description,
             QStringLiteral("Serwer odpowiedział kodem %1.").arg(status));
    // The error page is never taken for the archive; a partial waits for a better answer.
    QVERIFY(!QFile::exists(LKDownload::archivePath(folder(), uuid)));
    // The 1000 bytes must be there unchanged, with no part of the error page appended. In the rows
    // without a partial, not even an empty one may be left behind.
    if (withPartial)
        QVERIFY(readFile(partial) == body.left(1000));
    else
        QCOMPARE(leftovers(), QStringList());
}

void TestDownload::followsRedirect()
{
    const QString base = m_server->baseUrl();
    const QByteArray body = patternedBody(300000, 3);
    // Any path other than the original gets the archive, so the body can only arrive if the
    // Location was followed. The redirect has a 23-byte body of its own, which would spoil both
    // the file and the digest if it were written.
    m_server->setHandler([base, body](const LKHttpRequest& request, QSslSocket* socket) {
        if (request.path == "/assets/builds/game.zip")
            LKHttpsServer::respond(socket, 302, "the body of a redirect\n",
                                   {{"Location", (base + QStringLiteral("/b.zip")).toUtf8()}});
        else
            LKHttpsServer::respond(socket, 200, body, {{"ETag", "\"b\""}});
    });
    Outcome outcome;
    auto download = begin(body.size(), &outcome);
    finish(&outcome);
    QVERIFY2(!outcome.error, qPrintable(outcome.error ? outcome.error->description : QString()));
    QVERIFY(readFile(outcome.path) == body);
    QCOMPARE(outcome.digest, sha256(body));
}

void TestDownload::resumesAfterBreak_data()
{
    QTest::addColumn<QByteArray>("etag");
    QTest::addColumn<QByteArray>("lastModified");
    QTest::addColumn<int>("fault");
    QTest::addColumn<QByteArray>("ifRange");

    const QByteArray date = "Sat, 17 Oct 2026 08:24:00 GMT";
    // This row offers both validators and expects the ETag in If-Range, so it also settles which
    // of the two is preferred.
    QTest::newRow("dropped, ETag")
        << QByteArray("\"v1\"") << date << int(FaultKind::close) << QByteArray("\"v1\"");
    QTest::newRow("dropped, Last-Modified only")
        << QByteArray() << date << int(FaultKind::close) << date;
    QTest::newRow("fell silent (time-out)")
        << QByteArray("\"v1\"") << QByteArray() << int(FaultKind::stall) << QByteArray("\"v1\"");
}

void TestDownload::resumesAfterBreak()
{
    QFETCH(QByteArray, etag);
    QFETCH(QByteArray, lastModified);
    QFETCH(int, fault);
    QFETCH(QByteArray, ifRange);
    const bool stall = FaultKind(fault) == FaultKind::stall;
    const qint64 cut = 1024 * 1024 + 5;
    m_archive->bytes = patternedBody(3 * 1024 * 1024 + 11);
    m_archive->etag = etag;
    m_archive->lastModified = lastModified;
    // One fault for each of the first two requests; the third runs to the end. The pieces are
    // 1048581, 1048581 and 1048577 bytes, together the 3145739 of the body.
    m_archive->faults = {{FaultKind(fault), cut}, {FaultKind(fault), cut}};

    // Only a silent server needs the time-out; a dropped connection must never meet it.
    Outcome outcome;
    auto download =
        begin(m_archive->bytes.size(), &outcome, uuid, stall ? 1000 : 60000, {30, 60, 90});
    finish(&outcome);
    QVERIFY2(!outcome.error, qPrintable(outcome.error ? outcome.error->description : QString()));
    // The status reported is that of the response that finished the file, here the last partial
    // one, not the 200 that began it.
    QCOMPARE(outcome.status, 206);
    QVERIFY(readFile(outcome.path) == m_archive->bytes);
    QCOMPARE(outcome.digest, sha256(m_archive->bytes));
    // A gap on a loaded machine may add a time-out to the silent server's two; a dropped
    // connection has exactly its two. Each brought a megabyte, so each is a first retry.
    const qsizetype retries = outcome.retries.size();
    QVERIFY2(retries == 2 || (stall && retries == 3), qPrintable(QString::number(retries)));
    // QList<int>(retries, 30) is a list of that many thirties. The attempt numbers are still
    // expected to run 1, 2 while each delay lies in 30 to 37 ms, so progress resets the delay to
    // the first base but not the number.
    QVERIFY(jittered(outcome.retries, QList<int>(retries, 30)));

    // Each resume asks for the rest only, from further on each time, and only the rest was
    // sent.
    QCOMPARE(m_archive->requests.size(), retries + 1);
    QVERIFY(!m_archive->requests[0].headers.contains("range"));
    qint64 previous = 0;
    for (qsizetype i = 1; i <= retries; ++i) {
        const QByteArray range = m_archive->requests[i].headers.value("range");
        QVERIFY2(range.startsWith("bytes=") && range.endsWith('-'), range.constData());
        // Cuts the number out of the header: "bytes=1048581-" has 14 characters, and mid(6, 7)
        // leaves 1048581. An open end is required by the check above, so the last character is the
        // dash.
        const qint64 from = range.mid(6, range.size() - 7).toLongLong();
        QVERIFY2(from > previous, range.constData());
        previous = from;
        // With a third retry a stalled attempt was cut short at an unknown point, so the offsets
        // need only grow. With two they are exactly 1048581 and 2097162.
        if (retries == 2)
            QCOMPARE(from, i * cut);
        QCOMPARE(m_archive->requests[i].headers.value("if-range"), ifRange);
    }
    // The total equals the body only if no byte was sent twice, which an early time-out could
    // change.
    if (retries == 2)
        QCOMPARE(m_archive->bodyBytesSent, qint64(m_archive->bytes.size()));
    QCOMPARE(leftovers(), QStringList{uuid + QStringLiteral(".zip")});
}

void TestDownload::startsOverWhenResumeRefused_data()
{
    QTest::addColumn<int>("ranges");
    QTest::addColumn<bool>("changeEtag");
    QTest::addColumn<bool>("ignoreIfRange");
    QTest::addColumn<int>("requests");

    // The last column is the number of requests. A 200 to the resume already carries the whole
    // body, so two are enough; after a 416 or an unusable 206 a third is needed, without Range.
    QTest::newRow("server ignores Range (200)") << int(Ranges::ignore) << false << false << 2;
    QTest::newRow("server answers 416") << int(Ranges::refuse) << false << false << 3;
    QTest::newRow("ETag changed, If-Range honoured (200)")
        << int(Ranges::honour) << true << false << 2;
    QTest::newRow("ETag changed, If-Range ignored (206)")
        << int(Ranges::honour) << true << true << 3;
}

void TestDownload::startsOverWhenResumeRefused()
{
    QFETCH(int, ranges);
    QFETCH(bool, changeEtag);
    QFETCH(bool, ignoreIfRange);
    QFETCH(int, requests);
    const QByteArray first = patternedBody(2 * 1024 * 1024, 1);
    // The same length as the first version, so the published size fits both and only the validator
    // can tell them apart.
    const QByteArray second = patternedBody(2 * 1024 * 1024, 2);
    m_archive->bytes = first;
    m_archive->etag = "\"v1\"";
    m_archive->ranges = Ranges(ranges);
    m_archive->ignoreIfRange = ignoreIfRange;
    m_archive->faults = {{FaultKind::close, 700000}};
    QMetaObject::Connection republish;
    if (changeEtag) {
        // The build is republished under the same name while the connection is down.
        republish = connect(&m_server->server(), &LKHttpsServer::requestReceived, this,
                            [this, second](const LKHttpRequest&) {
                                if (m_archive->requests.size() == 1) {
                                    m_archive->bytes = second;
                                    m_archive->etag = "\"v2\"";
                                }
                            });
    }

    Outcome outcome;
    auto download = begin(first.size(), &outcome);
    finish(&outcome);
    // The server lives on for the next rows, where this connection would swap their archive too.
    // For rows that never made the connection the call does nothing.
    disconnect(republish);
    QVERIFY2(!outcome.error, qPrintable(outcome.error ? outcome.error->description : QString()));
    QCOMPARE(outcome.status, 200);
    const QByteArray expected = changeEtag ? second : first;
    // Nothing of the first attempt is kept, and the digest restarted with the file.
    QVERIFY(readFile(outcome.path) == expected);
    QCOMPARE(outcome.digest, sha256(expected));
    QCOMPARE(m_archive->requests.size(), requests);
    // Bytes 0 to 699999 arrived before the break, so the first retry does try to resume, whatever
    // the server makes of it.
    QCOMPARE(m_archive->requests[1].headers.value("range"), QByteArray("bytes=700000-"));
    // After a 416 or a range of another version the next request asks for everything.
    if (requests == 3)
        QVERIFY(!m_archive->requests[2].headers.contains("range"));
}

void TestDownload::retriesRunOut_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<qint64>("after");
    QTest::addColumn<qint64>("code");
    QTest::addColumn<QString>("description");
    QTest::addColumn<bool>("fromStart"); // the server ignores Range

    QTest::newRow("dropped before any byte")
        << int(FaultKind::close) << qint64(0) << qint64(lkURLErrorNetworkConnectionLost)
        << "Utracono połączenie sieciowe." << false;
    // Fewer bytes each time than count as progress.
    QTest::newRow("dropped after some bytes")
        << int(FaultKind::close) << qint64(30000) << qint64(lkURLErrorNetworkConnectionLost)
        << "Utracono połączenie sieciowe." << false;
    QTest::newRow("silent each time")
        << int(FaultKind::stall) << qint64(50000) << qint64(lkURLErrorTimedOut)
        << "Upłynął limit czasu żądania." << false;
    // Many bytes each time, but always the same ones: no progress, or it would never end.
    QTest::newRow("the same start again and again")
        << int(FaultKind::close) << qint64(300000) << qint64(lkURLErrorNetworkConnectionLost)
        << "Utracono połączenie sieciowe." << true;
}

void TestDownload::retriesRunOut()
{
    QFETCH(int, fault);
    QFETCH(qint64, after);
    QFETCH(qint64, code);
    QFETCH(QString, description);
    QFETCH(bool, fromStart);
    const bool stall = FaultKind(fault) == FaultKind::stall;
    m_archive->bytes = patternedBody(1024 * 1024);
    m_archive->etag = "\"v1\"";
    if (fromStart)
        m_archive->ranges = Ranges::ignore;
    // One fault more than the four attempts expected, so a fifth attempt would fail as well and be
    // counted below instead of ending in success.
    for (int i = 0; i < 5; ++i)
        m_archive->faults.append({FaultKind(fault), after});

    // A dropped connection must never meet the time-out, or its error would be another. Every
    // attempt at the silent server fails whatever the timing, so its counts hold anyway.
    Outcome outcome;
    auto download =
        begin(m_archive->bytes.size(), &outcome, uuid, stall ? 400 : 60000, {10, 20, 40});
    finish(&outcome);
    QVERIFY(outcome.error);
    QCOMPARE(outcome.error->domain, lkURLErrorDomain);
    QCOMPARE(outcome.error->code, code);
    // The text is compared along with the code because it is part of the error that the download
    // hands over.
    QCOMPARE(outcome.error->description, description);
    // The first attempt and three retries, no more.
    QVERIFY(jittered(outcome.retries, {10, 20, 40}));
    QCOMPARE(m_archive->requests.size(), 4);

    // What arrived stays for the next Play, exactly as sent.
    const QString partial = LKDownload::partialPath(folder(), uuid);
    // Without a single byte there is nothing to resume, so neither a partial nor its record may
    // remain.
    if (after == 0) {
        QCOMPARE(leftovers(), QStringList());
        return;
    }
    const QByteArray kept = readFile(partial);
    QVERIFY(QFile::exists(partial + QStringLiteral(".json")));
    // Compares against a prefix as long as the file, so it holds for any length; the length itself
    // is checked below.
    QVERIFY(kept == m_archive->bytes.left(kept.size()));
    // A slow gap may end a silent attempt before all its bytes came; a drop never.
    if (stall)
        QVERIFY2(kept.size() > 0 && kept.size() <= 4 * after,
                 qPrintable(QString::number(kept.size())));
    else
        QCOMPARE(qint64(kept.size()), fromStart ? after : 4 * after);
}

void TestDownload::tricklingServerCountsAsStalled_data()
{
    QTest::addColumn<bool>("headers");
    QTest::newRow("headers a byte at a time") << true;
    QTest::newRow("archive a byte at a time") << false;
}

// Bytes that keep coming, but too slowly, end each attempt as a time-out and go to the
// retries, then fail with the network text; the idle time-out alone would never fire.
void TestDownload::tricklingServerCountsAsStalled()
{
    QFETCH(bool, headers);
    const QByteArray body = patternedBody(64 * 1024);
    // A shared counter, because the handler keeps its copy on the server beyond the end of this
    // function.
    auto requests = std::make_shared<int>(0);
    m_server->setHandler([headers, body, requests](const LKHttpRequest&, QSslSocket* socket) {
        ++*requests;
        // The header line has no end, so the response head is never complete. At one byte every 20
        // ms its 4096 padding bytes alone would take over 80 seconds.
        const QByteArray bytes =
            headers ? "HTTP/1.1 200 OK\r\nX-Padding: " + QByteArray(4096, 'p') : body;
        // In this row the head goes out at once and in full, so only the archive itself is slow.
        if (!headers)
            LKHttpsServer::writeHead(socket, 200, body.size());
        // Owned by the socket, so the timer goes when the socket does and cannot write to a
        // deleted one.
        auto* timer = new QTimer(socket);
        auto at = std::make_shared<qsizetype>(0);
        connect(timer, &QTimer::timeout, socket, [socket, bytes, at] {
            if (*at < bytes.size() && socket->state() == QAbstractSocket::ConnectedState)
                socket->write(bytes.mid((*at)++, 1));
        });
        timer->start(20);
    });

    // Set up by hand because begin() passes on only the idle time-out and the retry delays.
    LKDownloadTarget target;
    target.url = QUrl(m_server->baseUrl() + QStringLiteral("/assets/builds/game.zip"));
    target.folder = folder();
    target.uuid = uuid;
    target.sizeBytes = body.size();
    LKDownloadTimings timings;
    // Longer than the 15000 ms waited below, so an idle time-out cannot be what ends this test.
    timings.idleTimeoutMs = 20000;
    timings.retryDelaysMs = {10};
    timings.headersTimeoutMs = 500;
    // Each row checks one bound alone.
    timings.minBytesPerSecond = headers ? 0 : 1024;
    timings.speedWindowMs = 500;
    LKDownload download(target, timings);
    std::optional<LKError> error;
    QList<int> retries;
    connect(&download, &LKDownload::failed, this, [&](const LKError& e) { error = e; });
    connect(&download, &LKDownload::retrying, this, [&](int attempt, int) { retries << attempt; });
    download.start();
    QTRY_VERIFY_WITH_TIMEOUT(error.has_value(), 15000);
    QCOMPARE(*error, lkURLError(lkURLErrorTimedOut));
    QCOMPARE(retries, QList<int>{1});
    // The first attempt and its one retry.
    QCOMPARE(*requests, 2);
}

void TestDownload::partialFromEarlierRun_data()
{
    QTest::addColumn<QString>("secondUuid");
    QTest::addColumn<qint64>("secondSize"); // 0: the same size
    QTest::addColumn<bool>("resumes");

    QTest::newRow("same build resumes") << uuid << qint64(0) << true;
    // The body is replaced but its ETag stays "v1", so the published size is the only thing that
    // shows the old partial does not belong to it.
    QTest::newRow("same uuid, other size starts over")
        << uuid << qint64(2 * 1024 * 1024 + 1) << false;
    QTest::newRow("other build deletes it") << QStringLiteral("other-build") << qint64(0) << false;
}

void TestDownload::partialFromEarlierRun()
{
    QFETCH(QString, secondUuid);
    QFETCH(qint64, secondSize);
    QFETCH(bool, resumes);
    const qint64 cut = 600000;
    m_archive->bytes = patternedBody(2 * 1024 * 1024, 5);
    m_archive->etag = "\"v1\"";
    m_archive->faults = {{FaultKind::stall, cut}};

    // The launcher closes while the server has fallen silent.
    {
        Outcome outcome;
        auto download = begin(m_archive->bytes.size(), &outcome);
        // Waits until the partial is known to hold the 600000 bytes sent before the silence; the
        // idle time-out of 60000 ms is still far off.
        QTRY_VERIFY(!outcome.progress.isEmpty() && outcome.progress.last().first == cut);
        // Destroying the download stands for closing the launcher: it must report nothing and
        // leave partial and record in place, unlike cancel(), which deletes them.
        download.reset();
        QCOMPARE(outcome.endings, 0);
    }
    const QString partial = LKDownload::partialPath(folder(), uuid);
    QVERIFY(readFile(partial) == m_archive->bytes.left(cut));
    QVERIFY(QFile::exists(partial + QStringLiteral(".json")));

    if (secondSize > 0)
        m_archive->bytes = patternedBody(secondSize, 6);
    Outcome outcome;
    auto download = begin(m_archive->bytes.size(), &outcome, secondUuid);
    finish(&outcome);
    QVERIFY2(!outcome.error, qPrintable(outcome.error ? outcome.error->description : QString()));
    QVERIFY(readFile(outcome.path) == m_archive->bytes);
    QCOMPARE(outcome.digest, sha256(m_archive->bytes));
    QCOMPARE(m_archive->requests.size(), 2);
    if (resumes) {
        QCOMPARE(m_archive->requests[1].headers.value("range"),
                 "bytes=" + QByteArray::number(cut) + '-');
        QCOMPARE(m_archive->requests[1].headers.value("if-range"), QByteArray("\"v1\""));
        // Over both runs each byte was sent once: 600000 first, then the remaining 1497152.
        QCOMPARE(m_archive->bodyBytesSent, qint64(m_archive->bytes.size()));
    } else {
        QVERIFY(!m_archive->requests[1].headers.contains("range"));
    }
    // Only the finished archive is left; no partial of either build.
    QCOMPARE(leftovers(), QStringList{QFileInfo(outcome.path).fileName()});
}

void TestDownload::resumesAfterCrash()
{
    const qint64 cut = 700000;
    m_archive->bytes = patternedBody(2 * 1024 * 1024, 9);
    m_archive->etag = "\"v1\"";
    // The silence holds the child at a known offset, so the kill lands in the middle of the
    // transfer each time.
    m_archive->faults = {{FaultKind::stall, cut}};

    // A launcher process killed outright in the middle of the transfer.
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // This variable is what makes main() take the child path; the other three carry the folder,
    // the size and the certificate authority of this test, so that the child works on the very
    // files checked afterwards.
    environment.insert("LK_DOWNLOAD_CHILD", m_server->baseUrl() + "/assets/builds/game.zip");
    environment.insert("LK_CHILD_FOLDER", folder());
    environment.insert("LK_CHILD_SIZE", QString::number(m_archive->bytes.size()));
    environment.insert("LK_CHILD_CA", m_server->certificates().caFile);
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForStarted());
    QByteArray reported;
    // Output may come in pieces, so each poll adds to what has been read. The line breaks on both
    // sides make the match a whole line: without them 1700000 would also contain 700000.
    QTRY_VERIFY_WITH_TIMEOUT(
        (reported += child.readAllStandardOutput()).contains("\n" + QByteArray::number(cut) + "\n"),
        20000);
    ::kill(pid_t(child.processId()), SIGKILL);
    QVERIFY(child.waitForFinished());
    // A child that had given up by itself would count as a normal exit and prove nothing about
    // being killed.
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);

    const QString partial = LKDownload::partialPath(folder(), uuid);
    // SIGKILL lets no destructor or clean-up run, so all 700000 reported bytes must have been
    // handed to the system before the progress was printed.
    QVERIFY(readFile(partial) == m_archive->bytes.left(cut));

    Outcome outcome;
    auto download = begin(m_archive->bytes.size(), &outcome);
    finish(&outcome);
    QVERIFY2(!outcome.error, qPrintable(outcome.error ? outcome.error->description : QString()));
    QCOMPARE(m_archive->requests.size(), 2);
    QCOMPARE(m_archive->requests[1].headers.value("range"),
             "bytes=" + QByteArray::number(cut) + '-');
    QVERIFY(readFile(outcome.path) == m_archive->bytes);
    QCOMPARE(outcome.digest, sha256(m_archive->bytes));
}

void TestDownload::cancelDeletesPartial()
{
    m_archive->bytes = patternedBody(4 * 1024 * 1024);
    m_archive->etag = "\"v1\"";
    m_archive->faults = {{FaultKind::stall, 300000}};

    Outcome outcome;
    auto download = begin(m_archive->bytes.size(), &outcome);
    QTRY_VERIFY(!outcome.progress.isEmpty() && outcome.progress.last().first == 300000);
    QVERIFY(QFile::exists(LKDownload::partialPath(folder(), uuid)));
    download->cancel();
    // cancel() itself must not deliver the ending; it comes later through the event loop, as with
    // start().
    QCOMPARE(outcome.endings, 0);
    finish(&outcome);
    QVERIFY(outcome.error);
    QCOMPARE(outcome.error->domain, lkURLErrorDomain);
    QCOMPARE(outcome.error->code, lkURLErrorCancelled);
    QCOMPARE(leftovers(), QStringList());

    // Too late to change anything now.
    download->cancel();
    // Gives a wrongly queued second ending time to arrive before the count is checked.
    QTest::qWait(50);
    QCOMPARE(outcome.endings, 1);
}

void TestDownload::neverWritesPastPublishedSize_data()
{
    QTest::addColumn<bool>("endless");
    QTest::addColumn<qint64>("published");
    QTest::addColumn<qint64>("served");
    QTest::addColumn<bool>("withLength");

    QTest::newRow("endless body") << true << qint64(3 * 1024 * 1024) << qint64(0) << false;
    // One byte off the published size in either direction, so that an exact comparison is needed
    // to notice it.
    QTest::newRow("announces more than published")
        << false << qint64(1024 * 1024) << qint64(1024 * 1024 + 1) << true;
    QTest::newRow("announces less than published")
        << false << qint64(1024 * 1024) << qint64(1024 * 1024 - 1) << true;
    QTest::newRow("more than published, no length")
        << false << qint64(1024 * 1024) << qint64(2 * 1024 * 1024) << false;
    QTest::newRow("less than published, no length")
        << false << qint64(1024 * 1024) << qint64(1000) << false;
}

void TestDownload::neverWritesPastPublishedSize()
{
    QFETCH(bool, endless);
    QFETCH(qint64, published);
    QFETCH(qint64, served);
    QFETCH(bool, withLength);
    if (endless) {
        m_archive->endless = true;
    } else {
        const QByteArray body = patternedBody(served);
        m_server->setHandler([body, withLength](const LKHttpRequest&, QSslSocket* socket) {
            LKHttpsServer::respond(socket, 200, body, {{"ETag", "\"v1\""}}, withLength);
        });
    }

    Outcome outcome;
    auto download = begin(published, &outcome);
    finish(&outcome);
    QVERIFY(outcome.error);
    QCOMPARE(outcome.error->description, sizeMismatchText);
    // Also holds for rows with too large a body: the surplus must not be reported as written, even
    // briefly.
    for (const auto& [written, expected] : outcome.progress)
        QVERIFY2(written <= published, qPrintable(QString::number(written)));
    QCOMPARE(leftovers(), QStringList());
    if (endless) {
        // The transfer ended there and then, not at some later limit.
        const qint64 atEnd = m_archive->bodyBytesSent;
        // bodyBytesSent is the server's count, which can run ahead of what the client has read,
        // hence the 16 MiB of slack: the limit is 19922944 bytes for a published 3145728.
        QVERIFY2(atEnd < published + 16 * 1024 * 1024, qPrintable(QString::number(atEnd)));
        QTest::qWait(300);
        // Under 1 MiB more in 300 ms shows that the connection was closed and not merely ignored.
        QVERIFY(m_archive->bodyBytesSent - atEnd < 1024 * 1024);
    }
}

void TestDownload::notEnoughSpace()
{
    // A petabyte fits on no test machine.
    const qint64 published = qint64(1) << 50;
    Outcome outcome;
    auto download = begin(published, &outcome);
    finish(&outcome);
    QVERIFY(outcome.error);
    QCOMPARE(outcome.error->domain, QStringLiteral("Launcher"));
    const QString text = outcome.error->description;
    // 2^50 bytes over 2^20 is 2^30, so the message counts an MB as 2^20 bytes. The free space
    // depends on the machine, so only the text around that number is compared.
    QVERIFY2(text.startsWith(QStringLiteral("Za mało miejsca na dysku. Potrzeba 1073741824 MB, "
                                            "wolne ")),
             qPrintable(text));
    QVERIFY2(text.endsWith(QStringLiteral(" MB.")), qPrintable(text));
    // The space has to be checked before anything is asked of the server.
    QVERIFY(m_archive->requests.isEmpty());
    QCOMPARE(leftovers(), QStringList());
}

void TestDownload::diskFillsUp()
{
    LKTmpfs disk(8 << 20);
    if (!disk.ready())
        return;
    // Has to come before begin(), which takes the target folder from folder().
    m_base = disk.path();
    m_archive->bytes = patternedBody(3 << 20);
    m_archive->etag = "\"v1\"";
    // Something else takes the space once the download has found it sufficient.
    const QString filler = QDir(disk.path()).filePath(QStringLiteral("filler"));
    auto serve = lkServeArchive(m_archive);
    // The disk is filled when the request arrives, which is after the space check: the 3 MiB
    // archive still fitted the 8 MiB disk then. The handler refers to locals of this function, so
    // nothing may ask the server again until init() has installed another one.
    m_server->setHandler([&](const LKHttpRequest& request, QSslSocket* socket) {
        QVERIFY(lkFillDisk(filler, 1 << 20));
        serve(request, socket);
    });

    Outcome outcome;
    auto download = begin(m_archive->bytes.size(), &outcome);
    finish(&outcome);
    QVERIFY(outcome.error);
    // The base folder is named, not a file of ours the player never chose.
    QCOMPARE(*outcome.error, lkFolderError(ENOSPC, QFileInfo(folder()).path()));
    // A partial that cannot be completed is no use to the next attempt.
    QCOMPARE(leftovers(), QStringList());
    QCOMPARE(QDir(disk.path()).entryList(QDir::Files), QStringList{QStringLiteral("filler")});
}

void TestDownload::refusesUnsafeServer_data()
{
    QTest::addColumn<bool>("untrusted");
    QTest::addColumn<qint64>("code");
    QTest::addColumn<QString>("description");

    QTest::newRow("certificate of an unknown authority")
        << true << qint64(lkURLErrorServerCertificateUntrusted)
        << "Certyfikat serwera jest nieprawidłowy lub niezaufany.";
    QTest::newRow("redirect to a plain address")
        << false << qint64(lkURLErrorBadURL) << "Nieprawidłowy adres serwera.";
}

void TestDownload::refusesUnsafeServer()
{
    QFETCH(bool, untrusted);
    QFETCH(qint64, code);
    QFETCH(QString, description);
    m_archive->bytes = patternedBody(100000);
    LKTestServer stranger(false);
    QVERIFY2(stranger.ok(), qPrintable(stranger.error()));
    // Serves the same m_archive as init()'s handler does, so one look at its request list covers a
    // request to either server.
    stranger.setHandler(lkServeArchive(m_archive));
    // The plain address the redirect names: whatever connects is cut off at once.
    QTcpServer plain;
    QVERIFY(plain.listen(QHostAddress::LocalHost));
    int plainConnections = 0;
    connect(&plain, &QTcpServer::newConnection, this, [&] {
        while (QTcpSocket* socket = plain.nextPendingConnection()) {
            ++plainConnections;
            socket->abort();
            socket->deleteLater();
        }
    });
    if (untrusted) {
        m_origin = stranger.baseUrl();
    } else {
        const QByteArray location =
            "http://127.0.0.1:" + QByteArray::number(plain.serverPort()) + "/b.zip";
        m_server->setHandler([location](const LKHttpRequest&, QSslSocket* socket) {
            LKHttpsServer::respond(socket, 302, {}, {{"Location", location}});
        });
    }

    // The server's own log is not cleared between tests, so only the difference counts.
    const qsizetype asked = m_server->server().requests().size();
    Outcome outcome;
    auto download = begin(m_archive->bytes.size(), &outcome);
    finish(&outcome);
    QVERIFY(outcome.error);
    QCOMPARE(outcome.error->code, code);
    QCOMPARE(outcome.error->description, description);
    // Not a byte was asked of the stranger nor of the plain address, and nothing is kept.
    QVERIFY(m_archive->requests.isEmpty());
    // Picks up a connection that is waiting at the socket but has not yet come through the event
    // loop; the sum below counts it whether or not the lambda has accepted it.
    plain.waitForNewConnection(0);
    QCOMPARE(plainConnections + int(plain.hasPendingConnections()), 0);
    if (!untrusted)
        QCOMPARE(m_server->server().requests().size(), asked + 1); // the redirect only
    QCOMPARE(leftovers(), QStringList());
}

void TestDownload::folderUnusable()
{
    // A file stands where the launcher's folder should be.
    QFile blocker(folder());
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Outcome outcome;
    auto download = begin(1000, &outcome);
    finish(&outcome);
    QVERIFY(outcome.error);
    QCOMPARE(outcome.error->domain, lkPOSIXErrorDomain);
    QCOMPARE(outcome.error->code, ENOTDIR);
    // The folder is prepared before the network is used, so its failure costs no request.
    QVERIFY(m_archive->requests.isEmpty());
    // The obstacle must be left as it is, not deleted to make room.
    QVERIFY(QFileInfo(folder()).isFile());
}

void TestDownload::namesStayInFolder()
{
    m_archive->bytes = patternedBody(1000);
    Outcome outcome;
    // Taken literally, this would lead from the launcher's folder past the temporary directory to
    // its parent.
    auto download = begin(m_archive->bytes.size(), &outcome, QStringLiteral("../../escape"));
    finish(&outcome);
    QVERIFY2(!outcome.error, qPrintable(outcome.error ? outcome.error->description : QString()));
    // Canonical paths resolve ".." and symbolic links, so the comparison is about the real
    // directory and not the spelling. The listing below adds that nothing was put beside the
    // folder either.
    QCOMPARE(QFileInfo(outcome.path).dir().canonicalPath(), QDir(folder()).canonicalPath());
    QVERIFY(readFile(outcome.path) == m_archive->bytes);
    QCOMPARE(QDir(m_temp->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral(".Boiskor-launcher")});
}

// The child of resumesAfterCrash: downloads until it is killed, printing each progress step.
static int runDownloadChild(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The parent's server uses a test certificate, so its authority has to be trusted in this
    // process too before the download starts.
    if (!lkTrustTestAuthority(qEnvironmentVariable("LK_CHILD_CA")))
        return 2;
    LKDownloadTarget target;
    target.url = QUrl(qEnvironmentVariable("LK_DOWNLOAD_CHILD"));
    target.folder = qEnvironmentVariable("LK_CHILD_FOLDER");
    target.uuid = uuid;
    target.sizeBytes = qEnvironmentVariable("LK_CHILD_SIZE").toLongLong();
    LKDownload download(target);
    // Gives the first progress number a line break in front, which the parent's search needs even
    // if that first number is already the one awaited.
    std::printf("\n");
    QObject::connect(&download, &LKDownload::progress, [](qint64 written, qint64) {
        std::printf("%lld\n", static_cast<long long>(written));
        // Output to a pipe is buffered, and a killed process never flushes it, so each number has
        // to go out at once.
        std::fflush(stdout);
    });
    // Ends the child with a normal exit, which the parent tells apart from the kill.
    QObject::connect(&download, &LKDownload::failed, &app, [] { QCoreApplication::exit(1); });
    download.start();
    return app.exec();
}

int main(int argc, char** argv)
{
    // Decided before QTest is involved: the child must run the download alone, not the whole test
    // suite again.
    if (qEnvironmentVariableIsSet("LK_DOWNLOAD_CHILD"))
        return runDownloadChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestDownload test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_download.moc"
