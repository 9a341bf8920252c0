#pragma once

#include "install/delta/deltaplan.h"
#include "install/place/filelist.h"
#include "install/place/teststop.h"
#include "install/remotezip/entrywriter.h"
#include "install/remotezip/filecheckpoint.h"
#include "platform/error.h"
#include "platform/zipdirectory.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QString>
#include <atomic>
#include <memory>

// One broken file and the archive's entry that holds it.
struct LKRepairTarget
{
    int entry = -1;
    LKListedFile listed;
    QString path;      // the file, absolute
    QString temporary; // beside it
};

// Puts the target's temporary file, complete and synced, in the file's place (the temporary
// goes when it cannot) and sets placed's stat data to the file's now. 0 or the errno.
int lkPlaceRepaired(const LKRepairTarget& target, LKListedFile* placed);

// Where a writer keeps its checkpoints, and what they say of the archive.
struct LKRepairSaving
{
    QString path;
    LKFileCheckpoint base; // uuid, validator, archiveSize
};

// Writes the entries of one fetched range, its bytes fed in order, each into its temporary
// file: the local header checked against the directory, the data inflated, size, CRC-32 and
// the list's SHA-256 checked, synced and renamed over the target. A file that fails any of
// this never reaches its target, and its temporary file goes. Inside a large file a
// checkpoint is saved every 16 MiB of its compressed bytes (the file synced first), so a
// repair stopped with suspend(), or killed, goes on there next time.
class LKRepairWriter
{
public:
    enum class Fault { none, archive, disk, cancelled };

    LKRepairWriter(const QList<LKZipDirectoryEntry>& entries, const LKDeltaRange& range,
                   const QHash<int, LKRepairTarget>& targets, const LKTestStop& testStop,
                   const std::atomic_bool* cancel, const std::atomic_bool* quitting,
                   const LKRepairSaving& saving);
    ~LKRepairWriter();
    LKRepairWriter(const LKRepairWriter&) = delete;
    LKRepairWriter& operator=(const LKRepairWriter&) = delete;

    // The range's next bytes; false once it has failed.
    bool take(const char* data, size_t size);
    // After the range's last byte: whether every entry of it was placed.
    bool finish();
    // Before the first byte: goes on with the checkpoint's file, the range being the rest of
    // its entry. False (nothing changed) when the file or the checkpoint cannot be taken up.
    bool resume(const LKFileCheckpoint& checkpoint);
    // Keeps the file being written and its checkpoint for the next repair (a stored file's
    // checkpoint moved to where it stands); otherwise the writer removes both when it goes.
    // Whether there was one to keep.
    bool suspend();
    // After a quit inside a file's data: whether its bytes are still wanted, until it holds a
    // checkpoint near them (a deflated file's at its next block), for at most 1 MiB or 2 s.
    bool windDown();
    const LKDeltaRange& range() const { return m_range; }

    Fault fault = Fault::none;
    LKError error; // disk
    QString why;   // archive, for the log
    // The files placed, with their stat data now.
    QList<LKListedFile> placed;

private:
    enum class Phase { skip, header, data, done };
    bool startEntry();
    LKEntryWriter::Saved saveCheckpoint(LKEntryCheckpoint& at);
    bool writerFailed();
    bool endEntry();
    bool failArchive(const QString& reason);
    bool failDisk(int errnum, const QString& path);
    void dropFile();

    const QList<LKZipDirectoryEntry>& m_entries;
    const LKDeltaRange m_range;
    const QHash<int, LKRepairTarget>& m_targets;
    const LKTestStop m_testStop;
    const std::atomic_bool* const m_cancel;
    const std::atomic_bool* const m_quitting;
    const LKRepairSaving m_saving;
    quint64 m_at = 0;     // archive offset of the next byte
    qsizetype m_next = 0; // in m_range.entries
    Phase m_phase = Phase::skip;
    QByteArray m_header;
    const LKRepairTarget* m_target = nullptr;
    int m_fd = -1;
    LKEntryWriter m_writer;
    bool m_saved = false; // a checkpoint of this file is on disk
    bool m_suspended = false;
    QElapsedTimer m_sinceQuit;
    quint64 m_quitAt = 0; // m_at when the quit was seen
};
