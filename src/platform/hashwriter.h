#pragma once

#include "platform/digest.h"
#include "platform/jobrunner.h"

#include <QtGlobal>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

// Appends bytes to an open file and feeds them to a SHA-256 on a thread of its own, so the
// thread receiving them only copies. The bytes wait in a few fixed buffers: when all are full,
// append() waits, which bounds memory whatever the file's size.
//
// The caller keeps the file descriptor and the digest; it may touch them only while the
// writer is idle, that is right after flush() returned.
class LKHashingWriter
{
public:
    static constexpr size_t bufferBytes = 1024 * 1024;
    static constexpr int bufferCount = 16;

    // `onDisk` is what the file already holds at the descriptor's position.
    LKHashingWriter(int fd, LKSha256* digest, qint64 onDisk);
    // Writes whatever is queued, then stops.
    ~LKHashingWriter();
    LKHashingWriter(const LKHashingWriter&) = delete;
    LKHashingWriter& operator=(const LKHashingWriter&) = delete;

    // False once a write has failed; error() says why.
    bool append(const char* data, size_t size);
    // Hands over a partly filled buffer, so bytes do not wait for more to arrive.
    void submit();
    // Waits until every byte appended is written and hashed. False after a failed write.
    bool flush();
    // After flush(), when the caller has moved the descriptor: the new count of bytes on disk.
    void resetOnDisk(qint64 onDisk);

    // Bytes written and hashed so far; readable from any thread.
    qint64 onDisk() const { return m_onDisk.load(std::memory_order_acquire); }
    // The errno of the first failed write, 0 while none failed.
    int error() const { return m_error.load(std::memory_order_acquire); }

private:
    struct Buffer
    {
        std::unique_ptr<char[]> data;
        size_t size = 0;
    };

    void run();

    const int m_fd;
    LKSha256* const m_digest;
    std::atomic<qint64> m_onDisk;
    std::atomic<int> m_error{0};

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Buffer> m_queued; // full buffers waiting for the writer
    std::vector<Buffer> m_spare; // empty buffers waiting for bytes
    Buffer m_filling;            // owned by the appending thread
    bool m_busy = false;         // the writer holds a buffer
    bool m_quit = false;
    LKJobRunner m_runner{nullptr, "hash-writer"};
};
