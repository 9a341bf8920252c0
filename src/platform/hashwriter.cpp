/*
 * Moves buffers in a circle between the appending thread and the writer thread: spare, filling,
 * queued, written and hashed, then spare again. The mutex guards the two lists and the busy and
 * quit flags, and one condition variable announces every change to them. The queue is first in,
 * first out, so file and digest get the bytes in the order they were appended.
 */
#include "platform/hashwriter.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

LKHashingWriter::LKHashingWriter(int fd, LKSha256* digest, qint64 onDisk)
    : m_fd(fd), m_digest(digest), m_onDisk(onDisk)
{
    for (int i = 0; i < bufferCount; ++i)
        m_spare.push_back({std::make_unique<char[]>(bufferBytes), 0});
    // Started last, once the spare buffers are in place, because run() uses the members at once.
    m_runner.start([this] { run(); });
}

LKHashingWriter::~LKHashingWriter()
{
    // The queue is still emptied after m_quit is set: run() returns only when it finds nothing
    // queued.
    submit();
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    m_changed.notify_all();
    m_runner.wait();
}

bool LKHashingWriter::append(const char* data, size_t size)
{
    while (size > 0) {
        if (error() != 0)
            return false;
        if (!m_filling.data) {
            std::unique_lock lock(m_mutex);
            // Also wakes on an error, so a failed write cannot leave the appending thread waiting.
            m_changed.wait(lock, [this] { return !m_spare.empty() || error() != 0; });
            if (m_spare.empty())
                return false;
            m_filling = std::move(m_spare.back());
            m_spare.pop_back();
            m_filling.size = 0;
        }
        // With 1,000,000 bytes in the buffer and 100,000 arriving, 48,576 fill it up and 51,424 go
        // into the next one.
        const size_t n = std::min(size, bufferBytes - m_filling.size);
        std::memcpy(m_filling.data.get() + m_filling.size, data, n);
        m_filling.size += n;
        data += n;
        size -= n;
        if (m_filling.size == bufferBytes)
            submit();
    }
    return error() == 0;
}

void LKHashingWriter::submit()
{
    if (!m_filling.data)
        return;
    {
        std::lock_guard lock(m_mutex);
        if (m_filling.size > 0)
            m_queued.push_back(std::move(m_filling));
        else
            m_spare.push_back(std::move(m_filling));
        m_filling = {};
    }
    m_changed.notify_all();
}

bool LKHashingWriter::flush()
{
    submit();
    std::unique_lock lock(m_mutex);
    // An empty queue is not enough, since the last buffer may still be on its way to the disk;
    // m_busy covers that time.
    m_changed.wait(lock, [this] { return m_queued.empty() && !m_busy; });
    return error() == 0;
}

void LKHashingWriter::resetOnDisk(qint64 onDisk)
{
    m_onDisk.store(onDisk, std::memory_order_release);
}

void LKHashingWriter::run()
{
    for (;;) {
        Buffer buffer;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [this] { return !m_queued.empty() || m_quit; });
            if (m_queued.empty())
                return;
            buffer = std::move(m_queued.front());
            m_queued.pop_front();
            // Set under the same lock as the pop, so flush() cannot see an empty queue and an idle
            // writer in between.
            m_busy = true;
        }
        // After a failed write the rest is dropped: the file is already wrong.
        if (error() == 0) {
            const char* data = buffer.data.get();
            for (size_t done = 0; done < buffer.size;) {
                const ssize_t n = ::write(m_fd, data + done, buffer.size - done);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0) {
                    m_error.store(errno, std::memory_order_release);
                    break;
                }
                done += size_t(n);
            }
            if (error() == 0) {
                // Hashed only once the whole buffer is written, and counted after that, so
                // onDisk() never runs ahead of the digest.
                m_digest->update(data, qint64(buffer.size));
                m_onDisk.fetch_add(qint64(buffer.size), std::memory_order_acq_rel);
            }
        }
        {
            std::lock_guard lock(m_mutex);
            buffer.size = 0;
            // Handed back after a failure too; taking the lock after storing the error ensures
            // that a waiting append() notices it.
            m_spare.push_back(std::move(buffer));
            m_busy = false;
        }
        m_changed.notify_all();
    }
}
