#pragma once

#include "install/remotezip/resumablesha256.h"
#include "platform/chunker.h"
#include "platform/jobrunner.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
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

    // A file's hash goes on from `start`; with a chunker, its content-defined chunks are cut
    // on this thread too, going on from what that chunker was fed.
    void begin(const LKResumableSha256& start, std::unique_ptr<LKChunker> chunker = nullptr);
    // A file's chunks only, no hash: a second hasher beside the first, so that neither
    // thread holds up the writer.
    void beginChunks(std::unique_ptr<LKChunker> chunker);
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
    std::unique_ptr<LKChunker> m_chunker;
    bool m_hashing = true;
    LKJobRunner m_runner{nullptr, "file-hasher"};
};
