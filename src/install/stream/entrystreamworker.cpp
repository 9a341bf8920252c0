#include "install/stream/entrystreamworker.h"

#include "install/place/installerror.h"
#include "platform/archive.h"
#include "platform/files.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The journal is written at the latest after this many entries or compressed bytes.
constexpr int journalEntries = 256;
constexpr quint64 journalBytes = 16 * 1024 * 1024;

QByteArray identityOf(const LKStreamArchive& archive, const QList<LKZipDirectoryEntry>& entries)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << archive.size << archive.directoryOffset << archive.tail << qint64(entries.size());
    for (const LKZipDirectoryEntry& e : entries)
        out << e.name << e.offset << e.compressedSize << e.size << e.crc << e.method << e.flags
            << e.mode;
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

} // namespace

LKEntryStreamWorker::LKEntryStreamWorker(const LKStreamArchive& archive, const QString& stagingDir,
                                         const QString& journalPath, const std::atomic_bool* cancel)
    : m_archive(archive), m_entries(archive.entries), m_stagingDir(stagingDir),
      m_journalPath(journalPath), m_cancel(cancel)
{
    std::stable_sort(m_entries.begin(), m_entries.end(),
                     [](const LKZipDirectoryEntry& a, const LKZipDirectoryEntry& b) {
                         return a.offset < b.offset;
                     });
    m_identity = identityOf(archive, m_entries);
}

LKEntryStreamWorker::~LKEntryStreamWorker()
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

quint64 LKEntryStreamWorker::entryStart(int index) const
{
    return index < m_entries.size() ? m_entries[index].offset : m_archive.directoryOffset;
}

bool LKEntryStreamWorker::fail(const LKError& error, bool bad)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_failed) {
            m_error = error;
            m_bad = bad;
            m_failed = true;
        }
    }
    m_changed.notify_all();
    return false;
}

bool LKEntryStreamWorker::failDisk(int errnum, const QString& path)
{
    return fail(lkPosixError(errnum, path), false);
}

bool LKEntryStreamWorker::cancelled() const
{
    return m_cancel && m_cancel->load(std::memory_order_relaxed);
}

LKError LKEntryStreamWorker::error() const
{
    std::lock_guard lock(m_mutex);
    return m_failed || m_stopAt == noStop ? m_error : lkInstallCancelled();
}

bool LKEntryStreamWorker::badArchive() const
{
    std::lock_guard lock(m_mutex);
    return m_failed && m_bad;
}

QList<LKListedFile> LKEntryStreamWorker::files() const
{
    std::lock_guard lock(m_mutex);
    return m_finished ? m_files : QList<LKListedFile>();
}

// A fresh staging folder and journal, from the archive's first byte.
bool LKEntryStreamWorker::startOver()
{
    m_startIndex = 0;
    m_resumeOffset = 0;
    m_sha = LKResumableSha256();
    m_files.clear();
    // The journal first: a staging folder without one is never taken up.
    if (const int e = m_journal.create(m_journalPath, m_identity))
        return failDisk(e, m_journalPath);
    if (::mkdir(QFile::encodeName(m_stagingDir).constData(), 0755) != 0) {
        const int e = errno;
        return e == EEXIST && lkIsLink(m_stagingDir) ? fail(lkLinkRefused(m_stagingDir), false)
                                                     : failDisk(e, m_stagingDir);
    }
    return true;
}

bool LKEntryStreamWorker::open()
{
    m_hasher = std::make_unique<LKFileHasher>();
    m_chunker = std::make_unique<LKFileHasher>();
    m_writeback = std::make_unique<LKWriteback>();
    m_writer = std::make_unique<LKEntryWriter>(LKEntryWriter::Helpers{
        m_hasher.get(), m_writeback.get(), m_cancel,
        [this](LKEntryCheckpoint& c) { return saveCheckpoint(c); }, m_chunker.get()});
    std::optional<LKJournalState> state = LKStreamJournal::read(m_journalPath, m_identity);
    int root = -1;
    bool resumed = false;
    // Before its first entry is done a journal has no hash state of its own: only a
    // checkpoint inside that entry, which carries the archive's hash, can be taken up.
    const bool firstEntry =
        state && state->done == 0 && state->hashState.isEmpty() && state->checkpoint.has_value();
    if (state && state->done >= 0 && state->done <= m_entries.size() &&
        (firstEntry || m_sha.restore(state->hashState)) &&
        (root = lkOpenOwnFolder(m_stagingDir)) >= 0) {
        m_tree = std::make_unique<LKStagingTree>(root);
        resumed = true;
        // Every file counted as done is still as it was written (the journal may outlive a
        // power loss that took the files' last blocks).
        for (const LKListedFile& file : std::as_const(state->files)) {
            struct stat st;
            if (::fstatat(root, QFile::encodeName(file.path).constData(), &st,
                          AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode) || st.st_size != file.size || st.st_ino != file.inode ||
                lkMtimeNs(st) != file.mtimeNs) {
                resumed = false;
                break;
            }
        }
        const bool inside = resumed && takeCheckpoint(*state);
        if (firstEntry && !inside)
            resumed = false;
        // What the entries not done left is made again from their start.
        for (int i = state->done + (inside ? 1 : 0); resumed && i < m_entries.size(); ++i) {
            const std::optional<QStringList> parts =
                lkEntryComponents(QString::fromUtf8(m_entries[i].name));
            if (parts && !parts->isEmpty() && !lkIsFolderEntry(m_entries[i]) &&
                m_tree->removeEntry(*parts) != 0)
                resumed = false;
        }
        if (resumed && m_journal.reopen(m_journalPath, state->length) != 0)
            resumed = false;
    }
    if (resumed) {
        m_startIndex = state->done;
        if (m_phase != Phase::data)
            m_resumeOffset = entryStart(state->done);
        m_files = state->files;
        m_journaled = state->done;
    } else {
        closeFile();
        m_phase = Phase::gap;
        m_tree.reset();
        m_sha = LKResumableSha256();
        // A journal that cannot be taken up takes its staging folder with it; without one,
        // whatever is at the name stays and the folder is not made.
        if (lkEntryExists(m_journalPath) && lkEntryExists(m_stagingDir) &&
            !lkRemoveItem(m_stagingDir))
            return failDisk(EACCES, m_stagingDir);
        if (!startOver())
            return false;
        root = lkOpenOwnFolder(m_stagingDir);
        if (root < 0)
            return failDisk(errno, m_stagingDir);
        m_tree = std::make_unique<LKStagingTree>(root);
    }
    m_position = m_resumeOffset;
    m_at = m_resumeOffset;
    m_index = m_startIndex;
    m_arrivalState = resumed ? state->hashState : m_sha.state();
    m_arrivalIndex = m_startIndex;
    m_nextMark = m_startIndex;
    while (m_nextMark <= m_entries.size() && entryStart(m_nextMark) <= m_position)
        ++m_nextMark;
    m_thread = std::thread([this] { run(); });
    return true;
}

// A buffer for the end of the queue, or nothing once the stream failed or was cancelled.
bool LKEntryStreamWorker::newChunk(std::unique_lock<std::mutex>& lock, quint64 start,
                                   const QByteArray& state)
{
    // Waits while every buffer is queued, waking to see a cancel or a failure.
    while (m_spare.empty() && m_allocated == chunkCount && !m_failed) {
        if (cancelled()) {
            lock.unlock();
            fail(lkInstallCancelled(), false);
            lock.lock();
            return false;
        }
        m_changed.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (m_failed)
        return false;
    Chunk chunk;
    if (!m_spare.empty()) {
        chunk = std::move(m_spare.back());
        m_spare.pop_back();
    } else {
        chunk.data = std::make_unique<char[]>(chunkBytes);
        ++m_allocated;
    }
    chunk.start = start;
    chunk.startState = state;
    m_queued.push_back(std::move(chunk));
    return true;
}

bool LKEntryStreamWorker::feed(const char* data, size_t size)
{
    if (m_failed)
        return false;
    if (cancelled())
        return fail(lkInstallCancelled(), false);
    if (size > m_archive.directoryOffset - m_position)
        return failArchive(); // more than the entries hold
    if (m_stopAt != noStop && ((m_fedSinceStop += size), waitedEnough()))
        return false; // waited enough: what is queued is written, no more
    while (size > 0) {
        // Up to the next entry start, where the hash state is kept for the journal.
        size_t n = size;
        if (m_nextMark <= m_entries.size())
            n = size_t(std::min<quint64>(n, entryStart(m_nextMark) - m_position));
        const QByteArray before = m_sha.state();
        const char* const segment = data;
        m_sha.update(data, n);
        m_position += n;
        QByteArray mark;
        if (m_nextMark <= m_entries.size() && entryStart(m_nextMark) == m_position)
            mark = m_sha.state();
        while (m_nextMark <= m_entries.size() && entryStart(m_nextMark) <= m_position)
            ++m_nextMark;

        // Into the last queued buffer while the thread has not taken it, so bytes never wait
        // for more to come.
        std::unique_lock lock(m_mutex);
        for (size_t left = n; left > 0;) {
            if (m_queued.empty() || m_queued.back().size == chunkBytes) {
                // Each buffer knows the hash at its start, for checkpoints inside it.
                LKResumableSha256 start;
                start.restore(before);
                start.update(segment, size_t(data - segment));
                if (!newChunk(lock, m_position - left, start.state()))
                    return false;
            }
            Chunk& chunk = m_queued.back();
            const size_t piece = std::min(left, chunkBytes - chunk.size);
            std::memcpy(chunk.data.get() + chunk.size, data, piece);
            chunk.size += piece;
            data += piece;
            left -= piece;
        }
        if (!mark.isEmpty())
            m_queued.back().marks.emplace_back(m_position, mark);
        lock.unlock();
        m_changed.notify_all();
        size -= n;
    }
    return !m_failed;
}

bool LKEntryStreamWorker::skipTo(quint64 offset)
{
    if (m_failed)
        return false;
    if (cancelled())
        return fail(lkInstallCancelled(), false);
    // Never into or over an entry: only the gap before the next one.
    const bool atEntry = m_nextMark > 0 && entryStart(m_nextMark - 1) == m_position &&
                         m_nextMark - 1 < m_entries.size();
    if (offset < m_position || offset > m_archive.directoryOffset || atEntry ||
        (m_nextMark <= m_entries.size() && offset > entryStart(m_nextMark)))
        return failArchive();
    if (offset == m_position)
        return true;
    const QByteArray state = m_sha.state();
    const quint64 start = m_position;
    m_position = offset;
    QByteArray mark;
    if (m_nextMark <= m_entries.size() && entryStart(m_nextMark) == m_position)
        mark = state;
    while (m_nextMark <= m_entries.size() && entryStart(m_nextMark) <= m_position)
        ++m_nextMark;
    std::unique_lock lock(m_mutex);
    if (!newChunk(lock, start, state))
        return false;
    m_queued.back().skipped = offset - start;
    if (!mark.isEmpty())
        m_queued.back().marks.emplace_back(m_position, mark);
    lock.unlock();
    m_changed.notify_all();
    return true;
}

std::optional<QString> LKEntryStreamWorker::finish()
{
    if (!m_thread.joinable() || m_failed)
        return std::nullopt;
    if (m_position != m_archive.directoryOffset)
        failArchive(); // an entry's bytes are missing
    {
        std::lock_guard lock(m_mutex);
        m_inputEnded = true;
    }
    m_changed.notify_all();
    m_thread.join();
    if (m_failed)
        return std::nullopt;
    m_sha.update(m_archive.tail.constData(), size_t(m_archive.tail.size()));
    return m_sha.hex();
}

void LKEntryStreamWorker::run()
{
    while (stopReached(false)) {
        Chunk chunk;
        {
            std::unique_lock lock(m_mutex);
            while (m_queued.empty() && !m_inputEnded && !m_stop && !m_failed && !cancelled() &&
                   !stopDue())
                m_changed.wait_for(lock, std::chrono::milliseconds(20));
            if (m_failed)
                break;
            if (cancelled()) {
                lock.unlock();
                fail(lkInstallCancelled(), false);
                break;
            }
            if (m_queued.empty()) {
                if (stopDue())
                    continue;
                if (m_inputEnded) {
                    lock.unlock();
                    complete();
                }
                break;
            }
            chunk = std::move(m_queued.front());
            m_queued.pop_front();
        }
        for (auto& mark : chunk.marks)
            m_marks.push_back(std::move(mark));
        chunk.marks.clear();
        m_chunkData = chunk.data.get();
        m_chunkStart = chunk.start;
        m_chunkState = chunk.startState;
        const bool ok =
            chunk.skipped > 0 ? pass(chunk.skipped) : consume(chunk.data.get(), chunk.size);
        {
            std::lock_guard lock(m_mutex);
            chunk.size = 0;
            chunk.skipped = 0;
            m_spare.push_back(std::move(chunk));
        }
        m_changed.notify_all();
        if (!ok)
            break;
    }
    keepForNextTime();
    closeFile();
    std::lock_guard lock(m_mutex);
    m_finished = !m_failed;
}

bool LKEntryStreamWorker::consume(const char* data, size_t size)
{
    while (size > 0) {
        size_t used = 0;
        switch (m_phase) {
        case Phase::gap: {
            const quint64 target = entryStart(m_index);
            if (m_at == target) {
                if (m_index == m_entries.size() || !arrive())
                    return m_index == m_entries.size() ? failArchive() : false;
                continue;
            }
            // Data descriptors and whatever else lies between entries: hashed, not used.
            used = size_t(std::min<quint64>(size, target - m_at));
            break;
        }
        case Phase::header: {
            const auto need = [this] { return lkLocalHeaderLength(m_header); };
            used = std::min(size, size_t(need() - m_header.size()));
            m_header.append(data, qsizetype(used));
            if (m_header.size() >= 30 && m_header.size() == need() && !startEntry())
                return false;
            break;
        }
        case Phase::data:
            used = size_t(std::min<quint64>(size, m_writer->left()));
            if (m_at >= m_stopAt)
                used = std::min(used, stopPieceBytes);
            if (!m_writer->write(data, used))
                return writerFailed();
            break;
        }
        m_at += used;
        m_sinceJournal += used;
        data += used;
        size -= used;
        if ((m_phase == Phase::data && m_writer->left() == 0 && !endEntry()) ||
            !stopReached(size > 0))
            return false;
    }
    return true;
}

// Bytes between entries that were not fetched.
bool LKEntryStreamWorker::pass(quint64 bytes)
{
    if (m_phase != Phase::gap || m_at >= entryStart(m_index) || bytes > entryStart(m_index) - m_at)
        return failArchive();
    m_at += bytes;
    return true;
}

// At the start of entry m_index, with every one before it written and checked.
bool LKEntryStreamWorker::arrive()
{
    if (m_failed)
        return false;
    if (cancelled())
        return fail(lkInstallCancelled(), false);
    takeState();
    journal(false);
    m_phase = Phase::header;
    m_header.clear();
    return true;
}

// The hash state at the start of entry m_index, once its bytes have come.
void LKEntryStreamWorker::takeState()
{
    const quint64 start = entryStart(m_index);
    while (!m_marks.empty() && m_marks.front().first < start)
        m_marks.pop_front();
    if (!m_marks.empty() && m_marks.front().first == start) {
        m_arrivalState = m_marks.front().second;
        m_arrivalIndex = m_index;
    }
}

void LKEntryStreamWorker::journal(bool force)
{
    if (m_phase == Phase::gap)
        takeState();
    const int done = m_arrivalIndex;
    if (done <= m_journaled)
        return;
    if (!force && done - m_journaled < journalEntries && m_sinceJournal < journalBytes)
        return;
    // No fsync of the files: a killed process leaves them in the page cache, and a power loss
    // that takes their last blocks shows on resuming as stat data that differ.
    QList<LKListedFile> files;
    while (!m_unjournaled.empty() && m_unjournaled.front().first < done) {
        files << m_unjournaled.front().second;
        m_unjournaled.pop_front();
    }
    if (const int e = m_journal.append(done, m_arrivalState, files)) {
        if (!force)
            failDisk(e, m_journalPath);
        return;
    }
    m_journaled = done;
    m_sinceJournal = 0;
}
