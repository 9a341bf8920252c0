/*
 * Checks how a job runner moves work to another thread and brings its progress and result back to
 * the caller's. start takes the work and a function for its result; progress wraps a receiver in a
 * function the work can call. Both deliveries wait for the caller's event loop, so the tests spin
 * it with QTRY macros or sendPostedEvents before they look. Semaphores and atomics hold the work
 * at a known point.
 */
#include "platform/jobrunner.h"

#include <QCoreApplication>
#include <QList>
#include <QTest>
#include <QThread>
#include <atomic>
#include <memory>
#include <semaphore>

class TestJobRunner : public QObject
{
    Q_OBJECT
private slots:
    void resultOnCallersThread();
    void progressThrottled_data();
    void progressThrottled();
    void secondStartRefused();
    void destroyedWhileRunning();
};

void TestJobRunner::resultOnCallersThread()
{
    LKJobRunner runner(this, "test-job");
    QThread* worked = nullptr;
    QThread* delivered = nullptr;
    std::optional<QString> result;
    QVERIFY(runner.start(
        [&worked] {
            worked = QThread::currentThread();
            return QStringLiteral("done");
        },
        [&](const QString& value) {
            delivered = QThread::currentThread();
            result = value;
        }));
    QVERIFY(runner.started());
    // Queued: never from inside the work, only once this thread's events run.
    QVERIFY(!result);
    QTRY_VERIFY(result);
    QCOMPARE(*result, QStringLiteral("done"));
    QCOMPARE(delivered, QThread::currentThread());
    // worked is written on the other thread, but read only after the result has arrived, so the
    // write is done by then.
    QVERIFY2(worked && worked != QThread::currentThread(), "the work ran on the caller's thread");
}

void TestJobRunner::progressThrottled_data()
{
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("expected");
    // 0 to 100 percent makes 101 reports out of 100001 calls. With a total of 50 each of the 51
    // calls is a new percent, and a total of 0 still gives its single call.
    QTest::newRow("more steps than percents") << qint64(100000) << 101;
    QTest::newRow("fewer steps than percents") << qint64(50) << 51;
    QTest::newRow("nothing to count") << qint64(0) << 1;
}

// Every step of a job reported: the receiver sees each percent once, the last one included.
void TestJobRunner::progressThrottled()
{
    QFETCH(qint64, total);
    QFETCH(int, expected);
    LKJobRunner runner(this, "test-progress");
    QList<std::pair<qint64, qint64>> seen;
    QList<QThread*> threads;
    bool finished = false;
    const auto report = runner.progress([&](qint64 done, qint64 of) {
        seen.append({done, of});
        threads.append(QThread::currentThread());
    });
    QVERIFY(runner.start(
        [report, total] {
            for (qint64 done = 0; done <= total; ++done)
                report(done, total);
            return true;
        },
        [&](bool) { finished = true; }));
    QTRY_VERIFY(finished);
    // Reports posted before the end must arrive before it, so the list is complete once finished
    // is set.
    QVERIFY2(seen.size() == expected,
             qPrintable(QStringLiteral("%1 reports, expected %2").arg(seen.size()).arg(expected)));
    QCOMPARE(seen.last(), std::make_pair(total, total));
    for (QThread* thread : std::as_const(threads))
        QCOMPARE(thread, QThread::currentThread());
}

void TestJobRunner::secondStartRefused()
{
    LKJobRunner runner(this, "test-twice");
    // Keeps the first job inside its work, so the second start surely meets a running one.
    std::binary_semaphore release(0);
    std::atomic_int runs{0};
    int ends = 0;
    const auto work = [&] {
        ++runs;
        release.acquire();
        return 1;
    };
    QVERIFY(runner.start(work, [&](int) { ++ends; }));
    QVERIFY(!runner.start(work, [&](int) { ++ends; }));
    release.release();
    QTRY_COMPARE(ends, 1);
    runner.wait();
    // Once it has ended, too: a job runs once.
    QVERIFY(!runner.start([&] { ++runs; }));
    runner.wait();
    // Delivers whatever is still queued, so a stray second end would be counted.
    QCoreApplication::sendPostedEvents();
    QCOMPARE(runs.load(), 1);
    QCOMPARE(ends, 1);
}

// The owner asks its work to stop and goes: the runner waits for the work, and neither what
// the work posted nor its end reaches the receiver afterwards.
void TestJobRunner::destroyedWhileRunning()
{
    // Declared before the runner and so outlives it: a missing delivery is then due to the runner,
    // not to a receiver that is gone.
    QObject receiver;
    auto runner = std::make_unique<LKJobRunner>(&receiver, "test-destroy");
    std::binary_semaphore running(0);
    std::atomic_bool stop{false};
    std::atomic_bool returned{false};
    int delivered = 0;
    const auto report = runner->progress([&](qint64, qint64) { ++delivered; });
    QVERIFY(runner->start(
        [&, report] {
            running.release();
            while (!stop)
                QThread::yieldCurrentThread();
            report(1, 1);
            returned = true;
            return 0;
        },
        [&](int) { ++delivered; }));
    // Without this the runner could be destroyed before the work had begun.
    running.acquire();
    // Must come before the reset, which waits for the work; the work loops until it sees stop.
    stop = true;
    runner.reset();
    QVERIFY2(returned, "the runner went before its work returned");
    QCoreApplication::sendPostedEvents();
    QCOMPARE(delivered, 0);
}

QTEST_GUILESS_MAIN(TestJobRunner)
#include "tst_jobrunner.moc"
