#pragma once

#include "install/remotezip/resumablesha256.h"
#include "platform/chunker.h"
#include "platform/jobrunner.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// The SHA-256 of one file at a time on a thread of its own, fed with copies of its bytes, so
// the thread that inflates and writes does not hash as well. A few buffers of fixed size:
// update() waits while all are queued.
class LKFileHasher
{
public:
    LKFileHasher();
    ~LKFileHasher();
    LKFileHasher(const LKFileHasher&) = delete;
    LKFileHasher& operator=(const LKFileHasher&) = delete;

    // A file's hash goes on from `start`; with chunks, its content-defined chunks are cut on
    // this thread too (from the file's first byte: never on a resumed one).
    void begin(const LKResumableSha256& start, bool chunks = false);
    // A file's chunks only, no hash: a second hasher beside the first, so that neither
    // thread holds up the writer.
    void beginChunks();
    void update(const char* data, size_t size);
    // Waits for every byte given; the hash so far.
    LKResumableSha256 result();
    // Waits for every byte given; the chunks of all of them, when begin() asked for them.
    QList<LKChunk> takeChunks();

private:
    struct Piece
    {
        std::unique_ptr<char[]> data;
        size_t size = 0;
    };
    void run();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Piece> m_queued;
    std::vector<Piece> m_spare;
    size_t m_allocated = 0;
    bool m_busy = false;
    bool m_stop = false;
    LKResumableSha256 m_sha; // the thread's while it hashes
    std::optional<LKChunker> m_chunker;
    bool m_hashing = true;
    LKJobRunner m_runner{nullptr, "file-hasher"};
};
