#pragma once

#include "install/place/filelist.h"
#include "install/remotezip/entrycheckpoint.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

// Where a stream stands, as its journal keeps it.
struct LKJournalState
{
    int done = 0;         // entries in offset order written and checked
    QByteArray hashState; // the archive's SHA-256 up to the first entry not done
    QList<LKListedFile> files;
    // Inside entry `done`, when it was checkpointed.
    std::optional<LKEntryCheckpoint> checkpoint;
    qint64 length = 0; // of the whole records read, where the next one goes
};

// The journal beside a staging folder: a first record naming the archive, then one record per
// step forward, each with its own checksum, appended and flushed to the disk. A record is
// never changed, so a crash can only leave a torn last record: reading stops at the first
// record that is torn or damaged and keeps every whole one before it, so it costs only the
// entries it would have recorded. The flush runs on a thread of its own: the writer goes on
// while the disk commits, and records only ever reach it in order.
class LKStreamJournal
{
public:
    LKStreamJournal() = default;
    ~LKStreamJournal();
    LKStreamJournal(const LKStreamJournal&) = delete;
    LKStreamJournal& operator=(const LKStreamJournal&) = delete;

    // What the journal at path says of the archive `identity`; nothing when it is missing,
    // damaged, a link, or kept for another archive.
    static std::optional<LKJournalState> read(const QString& path, const QByteArray& identity);
    // The archive's bytes the journal at path keeps, whichever archive it was kept for: what
    // its hash took in, the ranges of a delta only. 0 when there is no journal to read.
    static quint64 received(const QString& path);

    // Starts a new journal for the archive, replacing whatever is at path. 0 or the errno.
    int create(const QString& path, const QByteArray& identity);
    // Goes on appending to a journal read() accepted, after its whole records (`length`, what
    // came after them is cut off). 0 or the errno.
    int reopen(const QString& path, qint64 length);
    // Records `done` entries with the hash state at the next one and the files among them
    // not recorded yet, big ones with their chunks. 0 or the errno.
    int append(int done, const QByteArray& hashState, const QList<LKListedFile>& newFiles);
    // Records a checkpoint inside the entry after the last `done`. 0 or the errno.
    int appendCheckpoint(const LKEntryCheckpoint& checkpoint);
    // Waits until every record appended is on the disk. 0 or the errno of a flush that failed.
    int flush();

private:
    static std::optional<LKJournalState> parse(const QString& path, const QByteArray* identity);
    int appendRecord(char type, const QByteArray& payload);
    // Flushes and closes the journal open before, if any.
    void release();
    void syncLoop();

    int m_fd = -1;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_due = false;     // records appended since the last flush started
    bool m_syncing = false; // a flush is running
    bool m_stop = false;
    int m_error = 0;
    std::thread m_syncer;
};
