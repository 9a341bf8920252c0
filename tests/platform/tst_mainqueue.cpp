/*
 * Tests that functions given to lkPostMain and lkPostMainAfter run later on the main thread, even
 * when posted by a worker, and are dropped when their context is deleted first. The waiting calls
 * run the event loop that delivers them.
 */
#include "platform/mainqueue.h"

#include <QTest>
#include <QThread>
#include <QtConcurrent>

class TestMainQueue : public QObject
{
    Q_OBJECT
private slots:
    void postRunsLaterOnMainThread();
    void postFromWorkerLandsOnMain();
    void droppedWithContext();
};

void TestMainQueue::postRunsLaterOnMainThread()
{
    bool ran = false;
    lkPostMain(this, [&] { ran = true; });
    QVERIFY(!ran);
    QTRY_VERIFY(ran);
    QElapsedTimer timer;
    timer.start();
    bool late = false;
    lkPostMainAfter(100, this, [&] { late = true; });
    QTRY_VERIFY(late);
    // Not 100: Qt's coarse timers may fire up to 5% early.
    QVERIFY(timer.elapsed() >= 95);
}

void TestMainQueue::postFromWorkerLandsOnMain()
{
    QThread* seen = nullptr;
    auto done = QtConcurrent::run(
        [this, &seen] { lkPostMainAfter(10, this, [&seen] { seen = QThread::currentThread(); }); });
    done.waitForFinished();
    QTRY_COMPARE(seen, QThread::currentThread());
}

void TestMainQueue::droppedWithContext()
{
    bool ran = false;
    auto* context = new QObject;
    lkPostMain(context, [&] { ran = true; });
    delete context;
    QTest::qWait(50);
    QVERIFY(!ran);
}

QTEST_GUILESS_MAIN(TestMainQueue)
#include "tst_mainqueue.moc"
