/*
 * Drives the launcher's retry code against a local HTTP server that can drop connections or answer
 * busy. The first tests call the Retry-After parser and the retry policy directly; the rest run
 * real transfers and compare what the server recorded with what the client reported. One server
 * lives for the whole run, while the served archive, the target directory, the arrival list and
 * the clock are renewed before every test row. A test therefore sets the archive's misbehaviour
 * first, then starts a transfer, then waits in the event loop for its outcome.
 */
#include "archiveserver.h"
#include "install/archive/download.h"
#include "install/delta/manifestfetch.h"
#include "install/net/rangefetch.h"
#include "install/net/retrypolicy.h"
#include "testserver.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QLocale>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
#include <atomic>
#include <thread>

namespace {

const QString uuid = QStringLiteral("3f0c7a52-5c1e-4d8e-9a51-8d6f2b1c0e77");

// Differs at every offset, so a byte taken twice or skipped shows.
QByteArray patterned(qsizetype size)
{
    QByteArray body(size, Qt::Uninitialized);
    // The factor 131 alone would repeat every 256 bytes. The i / 4099 term shifts the pattern in
    // each later block, so a slip by a multiple of 256 shows across the block borders.
    for (qsizetype i = 0; i < size; ++i)
        body[i] = char((i * 131 + i / 4099) & 0xff);
    return body;
}

QByteArray httpDate(const QDateTime& when)
{
    // The C locale keeps day and month names English on any system. GMT is literal text in the
    // format, so the time has to be converted to UTC first. Milliseconds are cut off, not rounded.
    return QLocale::c()
        .toString(when.toTimeZone(QTimeZone::utc()), u"ddd, dd MMM yyyy HH:mm:ss 'GMT'")
        .toLatin1();
}

// Selects the transfer code a data row drives. A test that lacks a branch for a value would run it
// through its else part, so check both tests when adding one.
enum class Path { download, rangeFetch, manifest };

} // namespace

Q_DECLARE_METATYPE(Path)

// The one retry policy of every transfer: what a busy server asks for, the budget that only
// counts attempts without a byte, the exact next byte after a drop, and Cancel in every wait.
class TestRetry : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void retryAfter_data();
    void retryAfter();
    void budgetCountsOnlyAttemptsWithoutBytes();
    void continuesAtTheExactByte_data();
    void continuesAtTheExactByte();
    void busyServerWaitedFor_data();
    void busyServerWaitedFor();
    void busyServerGivenUpAfterTheBudget();
    void cancelDuringRetryDelay_data();
    void cancelDuringRetryDelay();

private:
    QUrl url() const
    {
        return QUrl(m_server->baseUrl() + QStringLiteral("/assets/builds/game.zip"));
    }
    std::unique_ptr<LKDownload> download(const QList<int>& delays);

    std::unique_ptr<LKTestServer> m_server;
    // Shared with the server's handler. Tests change its fields after init() has installed the
    // handler and count on the next request seeing them.
    std::shared_ptr<LKServedArchive> m_archive;
    std::unique_ptr<QTemporaryDir> m_dir;
    // When each request came, counted from the test's start.
    QList<qint64> m_arrivals;
    QElapsedTimer m_clock;
};

void TestRetry::initTestCase()
{
    m_server = std::make_unique<LKTestServer>();
    // A failure here makes Qt Test skip the remaining tests, so none of them has to check the
    // server again.
    QVERIFY2(m_server->ok(), qPrintable(m_server->error()));
}

void TestRetry::init()
{
    // Runs before each data row, not just each function. A new directory means no partly
    // downloaded file from an earlier row can be continued, which would change the request counts.
    m_dir = std::make_unique<QTemporaryDir>();
    m_archive = std::make_shared<LKServedArchive>();
    m_archive->bytes = patterned(1000000);
    m_archive->etag = "\"r1\"";
    m_arrivals.clear();
    m_clock.start();
    m_archive->onRequest = [this](LKServedArchive&, const LKHttpRequest&) {
        m_arrivals.append(m_clock.elapsed());
    };
    m_server->setHandler(lkServeArchive(m_archive));
}

std::unique_ptr<LKDownload> TestRetry::download(const QList<int>& delays)
{
    // The list of delays is also the budget: {10, 10} allows two retries in a row without
    // progress, so three requests in all.
    LKDownloadTarget target{url(), m_dir->filePath("launcher"), uuid, m_archive->bytes.size()};
    LKDownloadTimings timings;
    timings.idleTimeoutMs = 3000;
    timings.retryDelaysMs = delays;
    return std::make_unique<LKDownload>(target, timings);
}

void TestRetry::retryAfter_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("ms"); // -1: not a Retry-After
    // Must stay equal to the time in retryAfter(), as the date rows are offsets from it. It is a
    // Friday, which the two hand-written dates below rely on.
    const QDateTime now(QDate(2026, 12, 18), QTime(12, 0), QTimeZone::utc());
    QTest::newRow("seconds") << QByteArray("3") << 3000;
    QTest::newRow("zero") << QByteArray(" 0 ") << 0;
    QTest::newRow("five minutes") << QByteArray("300") << 300000;
    QTest::newRow("past the cap") << QByteArray("301") << lkRetryAfterCapMs;
    // Twenty digits do not fit in 64 bits. The overflow has to end at the cap and not count as an
    // unreadable value.
    QTest::newRow("huge") << QByteArray("99999999999999999999") << lkRetryAfterCapMs;
    QTest::newRow("date") << httpDate(now.addSecs(2)) << 2000;
    QTest::newRow("date past the cap") << httpDate(now.addSecs(3600)) << lkRetryAfterCapMs;
    // A past date is still a valid answer with no wait left, so 0 is expected and not -1.
    QTest::newRow("date gone by") << httpDate(now.addSecs(-30)) << 0;
    QTest::newRow("RFC 850 date") << QByteArray("Friday, 18-Dec-26 12:00:05 GMT") << 5000;
    QTest::newRow("asctime date") << QByteArray("Fri Dec 18 12:00:07 2026") << 7000;
    QTest::newRow("negative") << QByteArray("-5") << -1;
    QTest::newRow("fraction") << QByteArray("1.5") << -1;
    QTest::newRow("words") << QByteArray("soon") << -1;
    QTest::newRow("empty") << QByteArray() << -1;
}

void TestRetry::retryAfter()
{
    QFETCH(QByteArray, value);
    QFETCH(int, ms);
    const QDateTime now(QDate(2026, 12, 18), QTime(12, 0), QTimeZone::utc());
    // The -1 exists only in the table; the parser reports an unusable value as an empty optional.
    QCOMPARE(lkRetryAfterMs(value, now), ms < 0 ? std::nullopt : std::optional<int>(ms));
}

void TestRetry::budgetCountsOnlyAttemptsWithoutBytes()
{
    LKRetryPolicy retry({100, 200});
    // Jitter may only lengthen a delay, by up to a quarter: 100 gives 100 to 125, 200 gives 200 to
    // 250.
    const auto within = [](std::optional<int> delay, int base) {
        return delay && *delay >= base && *delay <= base + base / 4;
    };
    QVERIFY(within(retry.next(0), 100));
    QVERIFY(within(retry.next(0), 200));
    // Bytes came: the budget starts again, however often that happens.
    for (int i = 0; i < 10; ++i)
        QVERIFY(within(retry.next(lkRetryProgressBytes), 100));
    // A trickle is no progress.
    QVERIFY(within(retry.next(lkRetryProgressBytes - 1), 200));
    // The last progress call took the 100 slot and the trickle the 200 slot, so both are spent and
    // the next attempt is refused.
    QCOMPARE(retry.next(0), std::nullopt);
    // 2 + 10 + 1 granted retries; the refused call is not counted.
    QCOMPARE(retry.attempts(), 13);
    // A busy server's wish is followed as asked, without jitter.
    LKRetryPolicy busy({100});
    // The server's wait replaces the delay of 100 but still uses up its slot, so the second call
    // is refused although a wait was asked for again.
    QCOMPARE(busy.next(0, 1234), std::optional<int>(1234));
    QCOMPARE(busy.next(0, 1234), std::nullopt);
}

void TestRetry::continuesAtTheExactByte_data()
{
    QTest::addColumn<Path>("path");
    QTest::newRow("whole archive") << Path::download;
    QTest::newRow("range fetch (repair, directory)") << Path::rangeFetch;
}

// A link that drops every 100 kB: each request asks from the byte the last one ended at, no
// byte is sent twice, and one retry without progress in the budget is enough.
void TestRetry::continuesAtTheExactByte()
{
    QFETCH(Path, path);
    const qint64 every = 100000;
    m_archive->dropEvery = every;
    qint64 first = 0;
    qint64 last = m_archive->bytes.size() - 1;
    if (path == Path::download) {
        auto job = download({10});
        bool ready = false;
        std::optional<LKError> error;
        connect(job.get(), &LKDownload::archiveReady, this, [&] { ready = true; });
        connect(job.get(), &LKDownload::failed, this, [&](const LKError& e) { error = e; });
        job->start();
        // The job reports through signals, so the event loop must run here. Waiting for either
        // outcome lets a failure show its own description instead of a timeout.
        QVERIFY(QTest::qWaitFor([&] { return ready || error; }, 30000));
        QVERIFY2(ready, qPrintable(error ? error->description : QString()));
        QFile file(LKDownload::archivePath(m_dir->filePath("launcher"), uuid));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll() == m_archive->bytes);
    } else {
        first = 1234;
        last = 701233;
        LKDownloadTimings timings;
        timings.retryDelaysMs = {10};
        std::atomic_bool done{false};
        LKRangeFetch::Got got = LKRangeFetch::Got::failed;
        QByteArray out;
        // fetch() returns only with its result, so it runs on a thread of its own while this one
        // keeps handling events.
        std::thread worker([&] {
            LKRangeFetch fetch(url(), quint64(m_archive->bytes.size()), timings, nullptr);
            got = fetch.fetch(quint64(first), quint64(last), &out);
            done = true;
        });
        const bool ended = QTest::qWaitFor([&] { return done.load(); }, 30000);
        // Join before any check: a failing QVERIFY returns from the function, and destroying a
        // thread that is still joinable terminates the program. After the join, got and out can be
        // read without a lock.
        worker.join();
        QVERIFY(ended);
        QCOMPARE(got, LKRangeFetch::Got::bytes);
        QVERIFY(out == m_archive->bytes.mid(first, last - first + 1));
    }
    QList<qint64> expected;
    // The whole download's first request is not expected among the range starts, so its list runs
    // 100000, 200000 up to 900000. The range fetch names its start from the beginning: 1234,
    // 101234 up to 601234.
    for (qint64 at = first + (path == Path::rangeFetch ? 0 : every); at <= last; at += every)
        expected.append(at);
    QCOMPARE(m_archive->rangeStarts, expected);
    QCOMPARE(m_archive->bodyBytesSent, last - first + 1);
}

void TestRetry::busyServerWaitedFor_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("date"); // Retry-After as an HTTP date, else in seconds
    QTest::newRow("503, seconds") << 503 << false;
    QTest::newRow("429, seconds") << 429 << false;
    QTest::newRow("503, HTTP date") << 503 << true;
}

// Twice busy, then served: each next request comes only after the wait asked for, and the
// wait is reported as a retry.
void TestRetry::busyServerWaitedFor()
{
    QFETCH(int, status);
    QFETCH(bool, date);
    m_archive->busyAnswers = 2;
    m_archive->busyStatus = status;
    // A date two seconds ahead is 1–2 s away: HTTP dates have whole seconds.
    m_archive->busyRetryAfter =
        date ? httpDate(QDateTime::currentDateTimeUtc().addSecs(2)) : QByteArray("1");
    // With own delays of 10 ms, a gap of about a second can only come from Retry-After.
    auto job = download({10, 10, 10});
    QList<int> delays;
    bool ready = false;
    std::optional<LKError> error;
    connect(job.get(), &LKDownload::retrying, this, [&](int, int ms) { delays.append(ms); });
    connect(job.get(), &LKDownload::archiveReady, this, [&] { ready = true; });
    connect(job.get(), &LKDownload::failed, this, [&](const LKError& e) { error = e; });
    job->start();
    QVERIFY(QTest::qWaitFor([&] { return ready || error; }, 30000));
    QVERIFY2(ready, qPrintable(error ? error->description : QString()));
    QCOMPARE(m_arrivals.size(), 3);
    QCOMPARE(delays.size(), 2);
    QVERIFY2(delays.first() >= 1000 && delays.first() <= 2000,
             qPrintable(QString::number(delays.first())));
    QVERIFY2(m_arrivals.at(1) - m_arrivals.at(0) >= 950,
             qPrintable(QString::number(m_arrivals.at(1) - m_arrivals.at(0))));
    // The date is fixed before the first request, so by the second busy answer it has about gone
    // by and promises no further wait.
    if (!date)
        QVERIFY(m_arrivals.at(2) - m_arrivals.at(1) >= 950);
}

// Busy on every request: given up after the budget with today's status error.
void TestRetry::busyServerGivenUpAfterTheBudget()
{
    // Far more than the budget, so the server never recovers within the test. The first request
    // and two retries make the three arrivals checked below.
    m_archive->busyAnswers = 1000;
    auto job = download({10, 10});
    std::optional<LKError> error;
    connect(job.get(), &LKDownload::failed, this, [&](const LKError& e) { error = e; });
    job->start();
    QVERIFY(QTest::qWaitFor([&] { return error.has_value(); }, 30000));
    QCOMPARE(error->code, qint64(lkLauncherErrorBadStatus));
    QCOMPARE(error->description, QStringLiteral("Serwer odpowiedział kodem 503."));
    QCOMPARE(m_arrivals.size(), 3);
}

void TestRetry::cancelDuringRetryDelay_data()
{
    QTest::addColumn<Path>("path");
    QTest::newRow("whole archive") << Path::download;
    QTest::newRow("range fetch") << Path::rangeFetch;
    QTest::newRow("manifest") << Path::manifest;
}

// A server asking for 30 s: Cancel in the wait ends the work at once, not after it.
void TestRetry::cancelDuringRetryDelay()
{
    QFETCH(Path, path);
    m_archive->busyAnswers = 1;
    m_archive->busyRetryAfter = "30";
    QElapsedTimer sinceCancel;
    std::optional<LKError> error;
    if (path == Path::download) {
        auto job = download({10});
        connect(job.get(), &LKDownload::failed, this, [&](const LKError& e) { error = e; });
        bool retrying = false;
        connect(job.get(), &LKDownload::retrying, this, [&] { retrying = true; });
        job->start();
        // Cancelling before this signal would test a running request instead of the wait between
        // two.
        QVERIFY(QTest::qWaitFor([&] { return retrying; }, 10000));
        QTest::qWait(200);
        sinceCancel.start();
        job->cancel();
        QVERIFY(QTest::qWaitFor([&] { return error.has_value(); }, 5000));
    } else {
        LKDownloadTimings timings;
        std::atomic_bool cancel{false};
        std::atomic_bool done{false};
        std::thread worker([&] {
            if (path == Path::manifest) {
                LKBuild build{"linux", "b-1", "2026-10-18T08:24:00Z", "game.zip",
                              m_archive->bytes.size()};
                build.sha256 = QString(64, u'0');
                build.manifest = QStringLiteral("manifest.json");
                build.manifestSha256 = QString(64, u'0');
                QString why;
                // Only this reason counts as cancelled. It is turned into the same error the other
                // paths give; any other result leaves error empty and fails the check at the end.
                if (!lkFetchManifest(url(), build, timings, &cancel, &why) && why == "cancelled")
                    error = lkURLError(lkURLErrorCancelled);
                else
                    qWarning("manifest fetch: %s", qPrintable(why));
                done = true;
                return;
            }
            LKRangeFetch fetch(url(), quint64(m_archive->bytes.size()), timings, &cancel);
            QByteArray out;
            if (fetch.fetch(0, 999, &out) == LKRangeFetch::Got::failed)
                error = fetch.error;
            done = true;
        });
        // The worker has no retrying signal to watch, so the request's arrival stands in for it,
        // and the 200 ms let the busy answer reach the client and the wait begin.
        const bool asked = QTest::qWaitFor([&] { return !m_arrivals.isEmpty(); }, 10000);
        QTest::qWait(200);
        sinceCancel.start();
        cancel = true;
        const bool ended = QTest::qWaitFor([&] { return done.load(); }, 5000);
        worker.join();
        QVERIFY(asked && ended);
    }
    const qint64 took = sinceCancel.elapsed();
    QVERIFY2(took < 500, qPrintable(QString::number(took)));
    QVERIFY(error);
    QCOMPARE(error->code, qint64(lkURLErrorCancelled));
    // Only one busy answer was set up, so a second arrival would mean the retry went out despite
    // the cancel.
    QCOMPARE(m_arrivals.size(), 1);
}

// Supplies main() and the application object whose event loop the waits need. The moc file is
// included below because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestRetry)
#include "tst_retry.moc"
