#pragma once

#include "install/deltaplan.h"
#include "install/filelist.h"
#include "install/inflater.h"
#include "install/installer.h"
#include "platform/digest.h"
#include "platform/error.h"
#include "platform/zipdirectory.h"

#include <QByteArray>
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

// Writes the entries of one fetched range, its bytes fed in order, each into its temporary
// file: the local header checked against the directory, the data inflated, size, CRC-32 and
// the list's SHA-256 checked, synced and renamed over the target. A file that fails any of
// this never reaches its target, and its temporary file goes.
class LKRepairWriter
{
public:
    enum class Fault { none, archive, disk, cancelled };

    LKRepairWriter(const QList<LKZipDirectoryEntry>& entries, const LKDeltaRange& range,
                   const QHash<int, LKRepairTarget>& targets, const LKCheckpoint& checkpoint,
                   const std::atomic_bool* cancel);
    ~LKRepairWriter();
    LKRepairWriter(const LKRepairWriter&) = delete;
    LKRepairWriter& operator=(const LKRepairWriter&) = delete;

    // The range's next bytes; false once it has failed.
    bool take(const char* data, size_t size);
    // After the range's last byte: whether every entry of it was placed.
    bool finish();

    Fault fault = Fault::none;
    LKError error; // disk
    QString why;   // archive, for the log
    // The files placed, with their stat data now.
    QList<LKListedFile> placed;

private:
    enum class Phase { skip, header, data, done };
    bool startEntry();
    bool data(const char* bytes, size_t size);
    bool output(const char* bytes, size_t size);
    bool endEntry();
    bool failArchive(const QString& reason);
    bool failDisk(int errnum, const QString& path);
    void dropFile();

    const QList<LKZipDirectoryEntry>& m_entries;
    const LKDeltaRange m_range;
    const QHash<int, LKRepairTarget>& m_targets;
    const LKCheckpoint m_checkpoint;
    const std::atomic_bool* const m_cancel;
    quint64 m_at = 0;     // archive offset of the next byte
    qsizetype m_next = 0; // in m_range.entries
    Phase m_phase = Phase::skip;
    QByteArray m_header;
    const LKRepairTarget* m_target = nullptr;
    int m_fd = -1;
    std::unique_ptr<LKInflater> m_inflater;
    bool m_streamEnded = false;
    quint64 m_compressedLeft = 0;
    quint64 m_written = 0;
    quint32 m_crc = 0;
    LKSha256 m_sha;
    std::unique_ptr<char[]> m_out;
};
