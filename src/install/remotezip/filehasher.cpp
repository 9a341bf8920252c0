/*
 * Passes a file's bytes from the calling thread to a worker in copied pieces, which the worker
 * hashes, cuts into chunks, or both. A file starts with begin() or beginChunks(), is fed by
 * update(), and is read out with result() and takeChunks(). The worker uses the hash state and the
 * chunker without the lock, so the other methods touch them only once the queue is empty and the
 * worker idle.
 */
#include "install/remotezip/filehasher.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t pieceBytes = 256 * 1024;
constexpr size_t pieceCount = 8;

} // namespace

LKFileHasher::LKFileHasher()
{
    m_runner.start([this] { run(); });
}

// Pieces still queued are dropped, since run() looks at m_stop before it takes the next one.
LKFileHasher::~LKFileHasher()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    m_runner.wait();
}

void LKFileHasher::begin(const LKResumableSha256& start, std::unique_ptr<LKChunker> chunker)
{
    std::unique_lock lock(m_mutex);
    // An empty queue is not enough: the last piece has left it while the worker still hashes it,
    // which m_busy tells.
    m_changed.wait(lock, [this] { return m_queued.empty() && !m_busy; });
    m_sha = start;
    m_hashing = true;
    m_chunker = std::move(chunker);
}

void LKFileHasher::beginChunks(std::unique_ptr<LKChunker> chunker)
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_queued.empty() && !m_busy; });
    m_hashing = false;
    m_chunker = std::move(chunker);
}

void LKFileHasher::update(const char* data, size_t size)
{
    while (size > 0) {
        Piece piece;
        {
            std::unique_lock lock(m_mutex);
            // At most 8 pieces of 256 KiB exist, so 2 MiB bounds the copies and a slow worker
            // holds the caller here.
            m_changed.wait(lock, [this] { return !m_spare.empty() || m_allocated < pieceCount; });
            if (!m_spare.empty()) {
                piece = std::move(m_spare.back());
                m_spare.pop_back();
            } else {
                piece.data = std::make_unique<char[]>(pieceBytes);
                ++m_allocated;
            }
        }
        piece.size = std::min(size, pieceBytes);
        std::memcpy(piece.data.get(), data, piece.size);
        data += piece.size;
        size -= piece.size;
        {
            std::lock_guard lock(m_mutex);
            m_queued.push_back(std::move(piece));
        }
        m_changed.notify_all();
    }
}

LKResumableSha256 LKFileHasher::result()
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_queued.empty() && !m_busy; });
    return m_sha;
}

QList<LKChunk> LKFileHasher::takeChunks()
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_queued.empty() && !m_busy; });
    // The chunker ends here, so a second call returns an empty list.
    QList<LKChunk> chunks = m_chunker ? m_chunker->finish() : QList<LKChunk>();
    m_chunker.reset();
    return chunks;
}

void LKFileHasher::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_stop || !m_queued.empty(); });
        if (m_stop)
            return;
        Piece piece = std::move(m_queued.front());
        m_queued.pop_front();
        m_busy = true;
        lock.unlock();
        if (m_hashing)
            m_sha.update(piece.data.get(), piece.size);
        if (m_chunker)
            m_chunker->feed(piece.data.get(), qint64(piece.size));
        lock.lock();
        m_busy = false;
        m_spare.push_back(std::move(piece));
        m_changed.notify_all();
    }
}
