/*
 * Runs one job on its own thread and sends results back through the receiver's event queue. Each
 * posted call carries a shared flag that outlives the runner; the destructor clears it and then
 * joins, so calls still queued find it false and do nothing. A separate helper spreads one
 * function over several threads and joins them.
 */
#include "platform/jobrunner.h"

#include "platform/log.h"

#include <QThread>
#include <algorithm>
#include <pthread.h>
#include <vector>

LKJobRunner::LKJobRunner(QObject* receiver, const char* name)
    : m_receiver(receiver), m_name(name), m_alive(std::make_shared<std::atomic_bool>(true))
{}

LKJobRunner::~LKJobRunner()
{
    // First, so a call the work posts while it winds down is dropped as well.
    m_alive->store(false);
    // The work may still use this object through post(), so the members must outlast the thread.
    wait();
}

bool LKJobRunner::start(std::function<void()> work)
{
    if (m_started) {
        qCWarning(lkLog) << "Job" << m_name << "was started again; ignored";
        return false;
    }
    m_started = true;
    m_thread = std::thread([name = m_name, work = std::move(work)] {
        pthread_setname_np(pthread_self(), name);
        work();
    });
    return true;
}

void LKJobRunner::wait()
{
    if (m_thread.joinable())
        m_thread.join();
}

void LKJobRunner::post(std::function<void()> call) const
{
    QMetaObject::invokeMethod(
        m_receiver,
        [alive = m_alive, call = std::move(call)] {
            if (alive->load())
                call();
        },
        Qt::QueuedConnection);
}

std::function<void(qint64, qint64)>
LKJobRunner::progress(std::function<void(qint64, qint64)> deliver) const
{
    // Starts at -1 so that a first report at 0 percent passes; copies of the returned function
    // share it.
    auto last = std::make_shared<std::atomic<int>>(-1);
    return [this, last, deliver = std::move(deliver)](qint64 done, qint64 total) {
        const int percent = total > 0 ? int(done * 100 / total) : 100;
        // With total 200, done 2 and then 3 both give 1, so the second is dropped.
        if (last->exchange(percent) != percent)
            post([deliver, done, total] { deliver(done, total); });
    };
}

void lkRunOnThreads(qsizetype most, const std::function<void()>& work)
{
    // On 8 cores, most 3 gives 3 threads and most 0 gives 1, the caller alone.
    const qsizetype threads =
        std::clamp<qsizetype>(QThread::idealThreadCount(), 1, std::max<qsizetype>(most, 1));
    std::vector<std::thread> pool;
    pool.reserve(size_t(threads - 1));
    for (qsizetype t = 1; t < threads; ++t)
        pool.emplace_back(work);
    work();
    for (std::thread& thread : pool)
        thread.join();
}
