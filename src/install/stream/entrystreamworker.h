#pragma once

#include "install/place/stagingtree.h"
#include "install/remotezip/entrywriter.h"
#include "install/remotezip/filehasher.h"
#include "install/remotezip/remotedirectory.h"
#include "install/remotezip/resumablesha256.h"
#include "install/remotezip/writeback.h"
#include "install/stream/streamjournal.h"

#include <QElapsedTimer>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

// LKEntryStream's work: the caller's thread hashes the archive and queues its bytes in a few
// buffers of fixed size; one thread of its own parses the local headers and inflates and
// writes each entry, handing large files' hashing and the start of their writeback to two
// more. A second inflating thread (entries side by side) gained nothing here: two
// streams at once on two cores took as long as one after the other, and the receiving
// thread's TLS needs a core too.
class LKEntryStreamWorker
{
public:
    LKEntryStreamWorker(const LKStreamArchive& archive, const QString& stagingDir,
                        const QString& journalPath, const std::atomic_bool* cancel);
    ~LKEntryStreamWorker();

    bool open();
    quint64 resumeOffset() const { return m_resumeOffset; }
    bool feed(const char* data, size_t size);
    bool skipTo(quint64 offset);
    std::optional<QString> finish();
    void stop();
    bool stopped() const;
    LKError error() const;
    bool badArchive() const;
    QList<LKListedFile> files() const;

private:
    static constexpr size_t chunkBytes = 1024 * 1024;
    static constexpr size_t chunkCount = 6;
    // A stop waits at most this long, and for at most this many bytes more, for a point a
    // deflated entry can be continued from.
    static constexpr qint64 stopWaitMs = 2000;
    static constexpr quint64 stopWaitBytes = 1024 * 1024;
    static constexpr quint64 noStop = ~quint64(0);
    // After the stop the writer gets at most this much at a time, each piece ending with a
    // checkpoint asked for, so the last one is near the last byte that came.
    static constexpr size_t stopPieceBytes = 64 * 1024;

    // A piece of the archive with the hash states at the entry starts it reaches.
    struct Chunk
    {
        std::unique_ptr<char[]> data;
        size_t size = 0;
        quint64 skipped = 0; // archive bytes passed over instead of data
        std::vector<std::pair<quint64, QByteArray>> marks;
        quint64 start = 0;     // in the archive
        QByteArray startState; // the archive's hash there
    };
    enum class Phase { gap, header, data };
    enum class Kind { none, file, folder, link };

    // Caller's side.
    bool startOver();
    bool newChunk(std::unique_lock<std::mutex>& lock, quint64 start, const QByteArray& state);
    bool takeCheckpoint(const LKJournalState& state);
    bool fail(const LKError& error, bool bad);
    bool failDisk(int errnum, const QString& path);
    // why: what failed, in English, for the log line the failure gets.
    bool failArchive(const QString& why = {});
    bool cancelled() const;
    quint64 entryStart(int index) const;

    // The thread's side.
    void run();
    bool consume(const char* data, size_t size);
    bool pass(quint64 bytes);
    bool arrive();
    void takeState();
    bool startEntry();
    LKEntryWriter::Saved saveCheckpoint(LKEntryCheckpoint& checkpoint);
    bool writerFailed();
    bool endEntry();
    bool complete();
    void journal(bool force);
    bool failEntry(int errnum);
    void closeFile();
    bool waitedEnough() const;
    bool stopReached(bool more);
    bool stopDue() const { return !m_stopSeen && m_at >= m_stopAt; }
    void keepForNextTime();

    const LKStreamArchive m_archive;
    QList<LKZipDirectoryEntry> m_entries; // in offset order
    const QString m_stagingDir;
    const QString m_journalPath;
    const std::atomic_bool* const m_cancel;
    QByteArray m_identity;
    quint64 m_resumeOffset = 0;
    int m_startIndex = 0;

    LKResumableSha256 m_sha;
    quint64 m_position = 0; // the next byte fed
    int m_nextMark = 0;     // the first entry start after m_position

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Chunk> m_queued;
    std::vector<Chunk> m_spare;
    size_t m_allocated = 0;
    bool m_inputEnded = false;
    bool m_stop = false;
    bool m_finished = false;
    std::atomic_bool m_failed{false};
    LKError m_error;
    bool m_bad = false;
    std::thread m_thread;
    // The stop: the archive offset after the last byte fed before it (noStop without one),
    // and on the caller's side how long and how much it has waited since.
    std::atomic<quint64> m_stopAt{noStop};
    QElapsedTimer m_sinceStop;
    quint64 m_fedSinceStop = 0;

    // Owned by the thread while it runs.
    std::unique_ptr<LKStagingTree> m_tree;
    std::unique_ptr<LKWriteback> m_writeback;
    LKStreamJournal m_journal;
    quint64 m_at = 0; // the next byte parsed
    int m_index = 0;  // the entry being written, or the next one
    Phase m_phase = Phase::gap;
    QByteArray m_header;
    Kind m_kind = Kind::none;
    QStringList m_parts;
    int m_fd = -1;
    std::unique_ptr<LKFileHasher> m_hasher;
    std::unique_ptr<LKFileHasher> m_chunker; // a big file's chunks, beside its hash
    std::unique_ptr<LKEntryWriter> m_writer;
    // The chunk being parsed.
    const char* m_chunkData = nullptr;
    quint64 m_chunkStart = 0;
    QByteArray m_chunkState;
    std::deque<std::pair<quint64, QByteArray>> m_marks;
    QByteArray m_arrivalState; // the hash at the start of entry m_arrivalIndex
    int m_arrivalIndex = 0;
    int m_journaled = 0;
    quint64 m_sinceJournal = 0;
    std::deque<std::pair<int, LKListedFile>> m_unjournaled; // with their entries' index
    QList<LKListedFile> m_files;
    QStringList m_links;
    bool m_stopSeen = false; // the thread has reached the stop
};
