/*
 * Tests lkFetchIndex against a loopback HTTPS server whose answers each test scripts with a
 * handler. A fetch hands a decoded index or an error to its completion; the tests record that and
 * run the event loop until it arrives. Unusable responses must end in the general error, failures
 * of the connection in URL errors. The main server is started once and shared, so its handler and
 * its list of requests carry over from test to test: each test sets its own handler before it
 * fetches.
 */
#include "release/fetch.h"
#include "release/indexdecoder.h"
#include "release/server.h"
#include "testserver.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTcpServer>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <memory>

namespace {

// Other tests lean on this text: one row renames "uuid" to make it undecodable, padded() lengthens
// it, and the stalled and dropped connections send its first 20 bytes.
const QByteArray validIndex = R"({"builds": [{"platform": "macos",
  "uuid": "8510a4a7-0f91-4307-9542-1219f42e6cda", "buildTime": "2026-10-18T08:24:00Z",
  "filename": "Boiskor.zip", "sizeBytes": 268435456}],
  "changelog": [{"date": "2026-10-18", "title": "Nowości", "items": ["a"]}]})";

QByteArray padded(qsizetype size)
{
    // Spaces after a JSON value mean nothing, so this changes the size of the body and not the
    // index it decodes to. The size asked for must not be below that of validIndex.
    return validIndex + QByteArray(size - validIndex.size(), ' ');
}

// What a fetch handed to its completion, and how.
struct Calls
{
    // A list and not a single result, so that a completion called twice is noticed.
    QList<LKFetchResult> results;
    // Both flags start true and are and-ed on each call, so one bad call marks them for good.
    bool onMainThread = true;
    bool afterReturn = true;
};

// Starts a fetch whose completion records into the returned calls.
std::shared_ptr<Calls> startFetch(QNetworkAccessManager& network, const QUrl& url = {},
                                  int idleTimeoutMs = 20000)
{
    // Shared with the completion, which may still fire after a failed check has made the test
    // method return.
    auto calls = std::make_shared<Calls>();
    // Stays false until lkFetchIndex has returned. A completion called from inside it would read
    // false here and clear afterReturn.
    auto returned = std::make_shared<bool>(false);
    auto completion = [calls, returned](const LKFetchResult& result) {
        calls->results.append(result);
        calls->onMainThread &= QThread::currentThread() == QCoreApplication::instance()->thread();
        calls->afterReturn &= *returned;
    };
    if (url.isEmpty())
        lkFetchIndex(network, completion, idleTimeoutMs);
    else
        lkFetchIndex(network, url, completion, idleTimeoutMs);
    *returned = true;
    return calls;
}

bool isGeneralError(const LKFetchResult& result)
{
    // Domain, code and text must all match, and no index may come with the error.
    return !result.index && result.error == LKError{"Launcher", 1, lkUnexpectedResponseText};
}

// Writes an endless 200 body: only a client that gives up on size ends it.
void streamForever(QSslSocket* socket)
{
    LKHttpsServer::writeHead(socket, 200, -1);
    const QByteArray chunk(64 * 1024, ' ');
    auto pump = [socket, chunk] {
        // Tops the socket up to 256 KiB of unsent data and then returns; encryptedBytesWritten
        // calls it again as the data drains. Without this bound the loop would go on filling the
        // buffer and never return to the event loop.
        while (socket->state() == QAbstractSocket::ConnectedState &&
               socket->encryptedBytesToWrite() + socket->bytesToWrite() < 4 * chunk.size())
            socket->write(chunk);
    };
    QObject::connect(socket, &QSslSocket::encryptedBytesWritten, socket, pump);
    socket->write("{\"builds\": [");
    pump();
}

// Sends bytes one at a time, every intervalMs: never idle, never done.
void trickle(QSslSocket* socket, const QByteArray& bytes, int intervalMs)
{
    // A child of the socket, so the timer ends with the connection.
    auto* timer = new QTimer(socket);
    // The position lives outside the lambda so that it carries over from one tick to the next.
    // After the last byte the ticks write nothing and the connection stays open.
    auto at = std::make_shared<qsizetype>(0);
    QObject::connect(timer, &QTimer::timeout, socket, [socket, bytes, at] {
        if (*at < bytes.size() && socket->state() == QAbstractSocket::ConnectedState)
            socket->write(bytes.mid((*at)++, 1));
    });
    timer->start(intervalMs);
}

} // namespace

class TestFetch : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void responses_data();
    void responses();
    void endlessBodyIsCutOff();
    void tricklingServerMeetsDeadline_data();
    void tricklingServerMeetsDeadline();
    void compressionBombIsCutOff();
    void transportErrors_data();
    void transportErrors();
    void request();
    void overlappingFetches();
    void destroyedManagerStillCompletes();

private:
    std::unique_ptr<LKTestServer> m_server;
};

// Qt Test runs this once before the other tests and skips them if it fails, so they can rely on
// m_server.
void TestFetch::initTestCase()
{
    m_server = std::make_unique<LKTestServer>();
    QVERIFY2(m_server->ok(), qPrintable(m_server->error()));
    // lkIndexURL is formed once: point it at the loopback server before the first fetch.
    qputenv("BOISKOR_LAUNCHER_SERVER", m_server->baseUrl().toUtf8());
    QCOMPARE(lkIndexURL(), QUrl(m_server->baseUrl() + "/v1/downloads"));
}

void TestFetch::responses_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("contentLength");
    QTest::addColumn<bool>("redirected");
    QTest::addColumn<bool>("decodes");

    // The status and body are those of the final answer; a redirected row gets a 302 first. With
    // contentLength false the body ends when the connection closes.
    QTest::newRow("200 index") << 200 << validIndex << true << false << true;
    QTest::newRow("200 index until close") << 200 << validIndex << false << false << true;
    QTest::newRow("200 empty") << 200 << QByteArray() << true << false << false;
    QTest::newRow("200 not an index")
        << 200 << QByteArray("<html></html>") << true << false << false;
    QTest::newRow("200 build without uuid")
        << 200 << QByteArray(validIndex).replace("\"uuid\"", "\"id\"") << true << false << false;
    // The body is the one that decodes in the first row, so the refusal is down to the status.
    QTest::newRow("201 index") << 201 << validIndex << true << false << false;
    QTest::newRow("204") << 204 << QByteArray() << true << false << false;
    QTest::newRow("404 index") << 404 << validIndex << true << false << false;
    QTest::newRow("500 index") << 500 << validIndex << true << false << false;
    QTest::newRow("503 empty") << 503 << QByteArray() << false << false << false;
    // The limit is 1048576 bytes and lies outside what is accepted: 1048575 passes, 1048576 does
    // not. The row without a length shows that the received bytes are counted too, not just the
    // announced size.
    QTest::newRow("just under 1 MiB") << 200 << padded(1048575) << true << false << true;
    QTest::newRow("1 MiB") << 200 << padded(1048576) << true << false << false;
    QTest::newRow("1 MiB until close") << 200 << padded(1048576) << false << false << false;
    QTest::newRow("4 MiB") << 200 << padded(4 * 1048576) << true << false << false;
    QTest::newRow("redirect to index") << 200 << validIndex << true << true << true;
    QTest::newRow("redirect to 404") << 404 << validIndex << true << true << false;
}

void TestFetch::responses()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, contentLength);
    QFETCH(bool, redirected);
    QFETCH(bool, decodes);

    // Captures copies, because the handler stays in the shared server after this method returns.
    m_server->setHandler([=](const LKHttpRequest& request, QSslSocket* socket) {
        // Only the first path redirects; answering /v1/moved the same way would send the client
        // round in a loop.
        if (redirected && request.path == "/v1/downloads")
            LKHttpsServer::respond(socket, 302, {}, {{"Location", "/v1/moved"}});
        else
            LKHttpsServer::respond(socket, status, body, {{"Content-Type", "application/json"}},
                                   contentLength);
    });
    QNetworkAccessManager network;
    const auto calls = startFetch(network);
    QTRY_COMPARE_WITH_TIMEOUT(calls->results.size(), 1, 20000);
    const LKFetchResult& result = calls->results.first();
    if (decodes) {
        QVERIFY(result.index);
        // Compared with the unpadded index, as padding must not change what is decoded.
        QCOMPARE(*result.index, *lkDecodeIndex(validIndex));
    } else {
        QVERIFY2(isGeneralError(result), qPrintable(result.error.description));
    }
    QVERIFY(calls->onMainThread);
    QVERIFY(calls->afterReturn);
    if (redirected)
        QCOMPARE(m_server->server().requests().last().path, QByteArray("/v1/moved"));
}

void TestFetch::endlessBodyIsCutOff()
{
    // Data keeps coming, so the idle time-out cannot end this fetch; the size limit has to.
    m_server->setHandler([](const LKHttpRequest&, QSslSocket* socket) { streamForever(socket); });
    QNetworkAccessManager network;
    const auto calls = startFetch(network);
    QTRY_COMPARE_WITH_TIMEOUT(calls->results.size(), 1, 20000);
    QVERIFY(isGeneralError(calls->results.first()));
}

void TestFetch::tricklingServerMeetsDeadline_data()
{
    QTest::addColumn<bool>("headers");
    QTest::newRow("headers a byte at a time") << true;
    QTest::newRow("body a byte at a time") << false;
}

// A server that never falls idle still cannot keep the check waiting past its deadline.
void TestFetch::tricklingServerMeetsDeadline()
{
    QFETCH(bool, headers);
    m_server->setHandler([headers](const LKHttpRequest&, QSslSocket* socket) {
        if (headers) {
            // At 100 ms a byte, the 4096 bytes of padding alone would take almost seven minutes.
            trickle(socket, "HTTP/1.1 200 OK\r\nX-Padding: " + QByteArray(4096, 'p'), 100);
        } else {
            LKHttpsServer::writeHead(socket, 200, validIndex.size());
            // The body has over 200 bytes, so sending it whole takes more than 20 seconds, well
            // past the 5 seconds allowed below.
            trickle(socket, validIndex, 100);
        }
    });
    QNetworkAccessManager network;
    LKFetchOptions options;
    // Bytes arrive every 100 ms, so an idle time-out of 20 seconds never fires; only the 600 ms
    // total can end the fetch in time.
    options.idleTimeoutMs = 20000;
    options.totalTimeoutMs = 600;
    auto results = std::make_shared<QList<LKFetchResult>>();
    QElapsedTimer clock;
    clock.start();
    lkFetchIndex(network, options,
                 [results](const LKFetchResult& result) { results->append(result); });
    QTRY_COMPARE_WITH_TIMEOUT(results->size(), 1, 15000);
    QVERIFY2(clock.elapsed() < 5000, "ended by the idle time-out or the body, not the deadline");
    QVERIFY(!results->first().index);
    QCOMPARE(results->first().error, lkURLError(lkURLErrorTimedOut));
}

// An index that inflates far past the limit is refused as soon as it passes it.
void TestFetch::compressionBombIsCutOff()
{
    // qCompress gives a zlib stream behind a four-byte length: "deflate" as HTTP means it.
    const QByteArray bomb = qCompress(QByteArray(32 * 1024 * 1024, ' '), 9).mid(4);
    m_server->setHandler([bomb](const LKHttpRequest&, QSslSocket* socket) {
        // 32 MiB of spaces deflate to far less than 1 MiB, so a limit on the bytes as sent would
        // let this through. It has to count them after inflating.
        LKHttpsServer::respond(socket, 200, bomb, {{"Content-Encoding", "deflate"}});
    });
    QNetworkAccessManager network;
    const auto calls = startFetch(network);
    QTRY_COMPARE_WITH_TIMEOUT(calls->results.size(), 1, 20000);
    QVERIFY(isGeneralError(calls->results.first()));
}

void TestFetch::transportErrors_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<qint64>("code");

    QTest::newRow("untrusted authority")
        << "untrusted" << qint64(lkURLErrorServerCertificateUntrusted);
    QTest::newRow("connection refused") << "refused" << qint64(lkURLErrorCannotConnectToHost);
    // The silent server sends no byte at all, the stalled one a head and 20 bytes. Both must end
    // as the same time-out.
    QTest::newRow("silent server") << "silent" << qint64(lkURLErrorTimedOut);
    QTest::newRow("body stalls") << "stalled" << qint64(lkURLErrorTimedOut);
    QTest::newRow("connection dropped mid-body")
        << "dropped" << qint64(lkURLErrorNetworkConnectionLost);
}

void TestFetch::transportErrors()
{
    QFETCH(QString, setup);
    QFETCH(qint64, code);

    // A server whose authority this process does not trust.
    std::optional<LKTestServer> untrusted;
    // Left empty for the setups that use the shared server.
    QUrl url;
    if (setup == "untrusted") {
        untrusted.emplace(false);
        QVERIFY2(untrusted->ok(), qPrintable(untrusted->error()));
        url = QUrl(untrusted->baseUrl() + "/v1/downloads");
        untrusted->setHandler([](const LKHttpRequest&, QSslSocket* socket) {
            LKHttpsServer::respond(socket, 200, validIndex);
        });
    } else if (setup == "refused") {
        // Listening for a moment obtains a free port from the system; once closed, nothing answers
        // there and the connection is refused.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        url = QUrl(QStringLiteral("https://127.0.0.1:%1/v1/downloads").arg(probe.serverPort()));
        probe.close();
    }
    m_server->setHandler([setup](const LKHttpRequest&, QSslSocket* socket) {
        if (setup == "stalled") {
            // The head promises the whole index but 20 bytes follow, so the client is left waiting
            // for the rest.
            LKHttpsServer::writeHead(socket, 200, validIndex.size());
            socket->write(validIndex.left(20));
        } else if (setup == "dropped") {
            LKHttpsServer::writeHead(socket, 200, validIndex.size());
            socket->write(validIndex.left(20));
            // Sends what is already written before it closes, so the client loses the connection
            // in the middle of the body.
            socket->disconnectFromHost();
        }
        // "silent": accept and say nothing.
    });

    // With keys trusted the envelope is asked for too, and fails with the same connection: no
    // reply may report its error twice.
    QTest::failOnWarning(QRegularExpression("must only be called once"));
    QNetworkAccessManager network;
    LKFetchOptions options;
    options.url = url.isEmpty() ? QUrl(m_server->baseUrl() + "/v1/downloads") : url;
    // Short, as the silent and stalled setups wait it out in full, once for each of the two
    // fetches below.
    options.idleTimeoutMs = 500;
    options.trustedKeys = QList<QByteArray>{QByteArray(32, 'k')};
    std::optional<LKFetchResult> withEnvelope;
    lkFetchIndex(network, options, [&](const LKFetchResult& r) { withEnvelope = r; });
    QTRY_VERIFY_WITH_TIMEOUT(withEnvelope.has_value(), 20000);
    QCOMPARE(withEnvelope->error.code, code);

    // The same failure again, now without keys, and recorded by startFetch() to check the thread
    // and the order too.
    const auto calls = startFetch(network, url, 500);
    QTRY_COMPARE_WITH_TIMEOUT(calls->results.size(), 1, 20000);
    const LKFetchResult& result = calls->results.first();
    QVERIFY(!result.index);
    QCOMPARE(result.error.domain, lkURLErrorDomain);
    QCOMPARE(result.error.code, code);
    QVERIFY(!result.error.description.isEmpty());
    QVERIFY(calls->onMainThread);
    QVERIFY(calls->afterReturn);
    // The client must give up during the TLS handshake, before it has sent any request.
    if (untrusted)
        QVERIFY(untrusted->server().requests().isEmpty());
}

void TestFetch::request()
{
    m_server->setHandler([](const LKHttpRequest&, QSslSocket* socket) {
        LKHttpsServer::respond(socket, 200, validIndex);
    });
    // The shared server also lists the requests of earlier tests, so only those from here on are
    // looked at.
    const qsizetype before = m_server->server().requests().size();
    QNetworkAccessManager network;
    const auto first = startFetch(network);
    QTRY_COMPARE_WITH_TIMEOUT(first->results.size(), 1, 20000);
    // A second fetch goes to the server again instead of any cache.
    const auto second = startFetch(network);
    QTRY_COMPARE_WITH_TIMEOUT(second->results.size(), 1, 20000);
    QVERIFY(second->results.first().index);

    const QList<LKHttpRequest> requests = m_server->server().requests().mid(before);
    // Exactly two: neither fetch came from a cache, and neither asked twice.
    QCOMPARE(requests.size(), 2);
    for (const LKHttpRequest& request : requests) {
        QCOMPARE(request.method, QByteArray("GET"));
        QCOMPARE(request.path, QByteArray("/v1/downloads"));
        QCOMPARE(request.headers.value("user-agent"), QByteArray("BoiskorLauncher/1"));
    }
}

void TestFetch::overlappingFetches()
{
    // The first fetch is answered only once the second one has completed.
    struct Gate
    {
        // Turns null if the socket is deleted, so open() cannot write to a dead one.
        QPointer<QSslSocket> held;
        bool secondDone = false;
        // Called both when /first arrives and when the second fetch completes, as either may
        // happen last. Only the later of the two calls finds both conditions met and answers.
        void open()
        {
            if (secondDone && held)
                LKHttpsServer::respond(held, 200, R"({"builds": []})");
        }
    };
    auto gate = std::make_shared<Gate>();
    m_server->setHandler([gate](const LKHttpRequest& request, QSslSocket* socket) {
        if (request.path == "/first") {
            gate->held = socket;
            gate->open();
        } else {
            LKHttpsServer::respond(socket, 200, validIndex);
        }
    });
    QNetworkAccessManager network;
    QList<int> order;
    // Already two long, because results are stored by the number of the call and call 1 finishes
    // first.
    QList<LKFetchResult> results(2);
    const QStringList paths{"/first", "/second"};
    for (int call = 0; call < 2; ++call) {
        lkFetchIndex(network, QUrl(m_server->baseUrl() + paths[call]),
                     [&order, &results, gate, call](const LKFetchResult& result) {
                         order.append(call);
                         results[call] = result;
                         if (call == 1) {
                             gate->secondDone = true;
                             gate->open();
                         }
                     });
    }
    QTRY_COMPARE_WITH_TIMEOUT(order.size(), 2, 20000);
    QTest::qWait(100); // room for a stray second call
    // Both fetches run on one manager, and the one started first must not hold up the other.
    QCOMPARE(order, (QList<int>{1, 0}));
    QCOMPARE(results[1].index, lkDecodeIndex(validIndex));
    // The empty list of builds gives an index unlike validIndex, so results swapped between the
    // two fetches would show.
    QCOMPARE(results[0].index, std::optional(LKIndex{}));
}

void TestFetch::destroyedManagerStillCompletes()
{
    // Never answers, so the fetch is still under way when its manager goes.
    m_server->setHandler([](const LKHttpRequest&, QSslSocket*) {});
    const qsizetype before = m_server->server().requests().size();
    auto network = std::make_unique<QNetworkAccessManager>();
    const auto calls = startFetch(*network);
    // Waits for the request to reach the server, so the manager is destroyed in the middle of the
    // fetch and not before it has connected.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->server().requests().size(), before + 1, 20000);
    // Deletes the manager's replies with it. The completion must still be called, once, with the
    // cancelled error.
    network.reset();
    QTRY_COMPARE_WITH_TIMEOUT(calls->results.size(), 1, 20000);
    QTest::qWait(100);
    QCOMPARE(calls->results.size(), 1);
    QCOMPARE(calls->results.first().error.code, qint64(lkURLErrorCancelled));
    QVERIFY(calls->afterReturn);
}

QTEST_GUILESS_MAIN(TestFetch)
#include "tst_fetch.moc"
