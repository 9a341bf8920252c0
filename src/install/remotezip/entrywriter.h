#pragma once

#include "install/remotezip/entrycheckpoint.h"
#include "install/remotezip/inflater.h"
#include "install/remotezip/resumablesha256.h"
#include "platform/chunker.h"
#include "platform/zipdirectory.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>

class LKFileHasher;
class LKWriteback;

// A folder by its name's trailing slash or by its mode, as the extraction takes it.
inline bool lkIsFolderEntry(const LKZipDirectoryEntry& e)
{
    return e.folder || (e.mode & 0170000) == 0040000;
}

// Writes the data of one zip entry as its compressed bytes arrive, stored or deflated, into a
// file (or, without one, into memory: a link's target), with its CRC-32 and the file's
// SHA-256. Inside a file, once 16 MiB of compressed bytes have come since the start or the
// last checkpoint, it stops at the next point between deflate blocks (a stored file at any
// byte), syncs the file and offers the owner a checkpoint to keep; a later writer takes it
// up with resume(). The stream, the delta and the repair all write their entries with it;
// what is theirs is where the file goes and where a checkpoint is kept.
class LKEntryWriter
{
public:
    enum class Fault {
        none,
        archive,   // the entry's data: why says what
        disk,      // errnum, for the owner's file
        cancelled, // the cancel flag, seen inside the data
        owner,     // the owner's save refused with a failure it recorded
    };
    // What the owner did with a checkpoint offered.
    enum class Saved { saved, skipped, failed };
    // The checkpoint's index and archive hash state are the owner's to fill in.
    using Save = std::function<Saved(LKEntryCheckpoint& checkpoint)>;

    struct Helpers
    {
        // Hashes large files on a thread of its own; without one the writer hashes.
        LKFileHasher* hasher = nullptr;
        // Starts large files' writeback while they are written.
        LKWriteback* writeback = nullptr;
        const std::atomic_bool* cancel = nullptr;
        Save save;
        // Cuts large files' chunks on a thread of its own; without one the hasher does, or the
        // writer.
        LKFileHasher* chunker = nullptr;
        // Whether big files' chunks are cut at all: not when the owner has them already.
        bool chunks = true;
        // Whether the file's SHA-256 is kept: not when the owner checks every byte by its
        // chunks (then it also checks the bytes a resume keeps, and fileSha256() is empty).
        bool fileHash = true;
    };

    explicit LKEntryWriter(Helpers helpers);
    ~LKEntryWriter();
    LKEntryWriter(const LKEntryWriter&) = delete;
    LKEntryWriter& operator=(const LKEntryWriter&) = delete;

    // Why a complete local header cannot start this entry's data (it disagrees with the
    // directory, is encrypted, or uses a method other than stored or deflate); empty when
    // it can.
    static QString headerProblem(const QByteArray& header, const LKZipDirectoryEntry& entry);

    // The entry's data starts at dataStart in the archive; fd (the caller's, or -1 to keep
    // the bytes in memory) is empty.
    void start(const LKZipDirectoryEntry& entry, quint64 dataStart, int fd);
    // Goes on from a checkpoint inside entry, with fd the file written up to it (the
    // caller's): taken only when the checkpoint fits the entry and the file's first bytes
    // still have its SHA-256, the file cut back to them. False changes nothing but the file's
    // length.
    bool resume(const LKZipDirectoryEntry& entry, const LKEntryCheckpoint& checkpoint, int fd);

    // The entry's next compressed bytes, at most left(); false once the writer failed.
    bool write(const char* data, size_t size);
    // The next length bytes of a stored file, copied from fd at `from` by the kernel
    // (copy_file_range: a reflink where blocks can be shared), their CRC-32 the owner's who
    // checked them; only without the file's hash. No checkpoint of its own: a sync per 16 MiB
    // would hold up a copy that costs no fetch again, so the owner asks for one after a run of
    // them (stopCheckpoint). False once the writer failed.
    bool copy(int fd, qint64 from, quint64 length, quint32 crc);
    // After the last compressed byte: the rest of the inflater's output, then the size and
    // CRC-32 against the directory.
    bool end();
    // Stopping inside a file: a checkpoint as near as its data allows, so little is fetched
    // again. A stored file's at the byte it stands at (with a good deal written since the
    // last one); a deflated file's at the next point between blocks, taken now when the
    // inflater stands at one, else by the write() that reaches one (stopPending() until
    // then). True when nothing failed.
    bool stopCheckpoint();
    bool stopPending() const { return m_stopDue; }

    quint64 left() const { return m_compressedLeft; }
    quint64 written() const { return m_written; }
    quint32 crc() const { return m_crc; }
    // The file's bytes whose writeback was started.
    quint64 flushed() const { return m_flushed; }
    // The SHA-256 of the file's bytes written (waits for the hasher).
    QString fileSha256();
    // The bytes kept in memory (no file).
    const QByteArray& kept() const { return m_kept; }
    // A big file's chunks, cut from the bytes as they were written (for one resumed from a
    // checkpoint, with its first bytes as resume() read them); empty for a small file.
    QList<LKChunk> takeChunks();

    Fault fault = Fault::none;
    int errnum = 0;
    QString why;

private:
    // A checkpoint inside a file after this many of its compressed bytes.
    static constexpr quint64 checkpointBytes = 16 * 1024 * 1024;

    void begin(const LKZipDirectoryEntry& entry, quint64 dataStart, int fd,
               const LKResumableSha256& sha, std::unique_ptr<LKChunker> chunker);
    bool inflateSome(const char* data, size_t size, quint64 inputEnd);
    bool checkpoint(quint64 inputEnd);
    bool checkpointDue() const { return m_sinceCheckpoint >= checkpointBytes || m_stopDue; }
    bool output(const char* data, size_t size);
    void startWriteback();
    LKResumableSha256 fileHash();
    bool failArchive(const QString& reason);
    bool failDisk(int err);
    QString name() const;

    const Helpers m_helpers;
    LKZipDirectoryEntry m_entry;
    int m_fd = -1;
    std::unique_ptr<LKInflater> m_inflater;
    bool m_streamEnded = false;
    quint64 m_compressedLeft = 0;
    quint64 m_dataEnd = 0; // in the archive
    quint64 m_written = 0;
    quint64 m_flushed = 0;
    quint32 m_crc = 0;
    LKResumableSha256 m_sha;
    std::unique_ptr<LKChunker> m_chunker;
    bool m_chunkAside = false; // the hasher cuts this file's chunks
    bool m_hashAside = false;  // the file's hash is the hasher's
    QByteArray m_kept;
    std::unique_ptr<char[]> m_out;
    quint64 m_sinceCheckpoint = 0; // compressed bytes since the start or the last checkpoint
    bool m_stopDue = false;        // a stop waits for the next point between blocks
    QByteArray m_window;           // the last output, for continuing a deflate stream
    QByteArray m_recent;           // the last input, ending at m_recentEnd
    quint64 m_recentEnd = 0;
};
