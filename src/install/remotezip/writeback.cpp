/*
 * Queues duplicated descriptors for one worker thread, which starts their writeback and closes
 * them. A mutex guards the queue and flags, and one condition variable wakes both the worker and
 * finish().
 */
#include "install/remotezip/writeback.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// More waiting requests than this are dropped, so descriptors stay few.
constexpr size_t mostQueued = 64;

} // namespace

// m_thread is declared last, so all that run() uses exists before it starts.
LKWriteback::LKWriteback() : m_thread([this] { run(); }) {}

LKWriteback::~LKWriteback()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
    // Requests still waiting are dropped, but their descriptors are ours to close.
    for (const auto& [fd, from] : m_queued)
        ::close(fd);
}

void LKWriteback::start(int fd, unsigned long long from)
{
    std::unique_lock lock(m_mutex);
    if (m_queued.size() >= mostQueued)
        return;
    // A duplicate stays valid when the caller closes fd.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return;
    m_queued.emplace_back(own, from);
    lock.unlock();
    m_changed.notify_all();
}

int LKWriteback::finish()
{
    std::unique_lock lock(m_mutex);
    // The queue is already empty while its last request is being worked on, hence m_busy.
    m_changed.wait(lock, [this] { return m_queued.empty() && !m_busy; });
    return m_error;
}

void LKWriteback::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_stop || !m_queued.empty(); });
        if (m_stop)
            return;
        const auto [fd, from] = m_queued.front();
        m_queued.pop_front();
        m_busy = true;
        lock.unlock();
        ::sync_file_range(fd, off_t(from), 0, SYNC_FILE_RANGE_WRITE);
        // After EINTR Linux has released the descriptor all the same.
        const int failed = ::close(fd) != 0 && errno != EINTR ? errno : 0;
        lock.lock();
        m_busy = false;
        if (failed && !m_error)
            m_error = failed;
        m_changed.notify_all();
    }
}
