/*
 * Turns a fetched byte range of a zip into repaired files, each written under a temporary name and
 * renamed over its target once its size, CRC-32 and SHA-256 match the list. take() walks the range
 * through the phases skip, header and data for each entry; stored and inflated bytes alike pass
 * through output(), which keeps the file, the hashes and the window in step. During long entries
 * saveCheckpoint() records where to go on. resume() must come before the first take(), finish()
 * after the last one, and suspend() before destruction if the unfinished file is to be kept.
 */
#include "install/repairwriter.h"

#include "platform/digest.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "platform/log.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t outBytes = 256 * 1024;
// Counted in compressed bytes taken in, not in bytes written.
constexpr quint64 checkpointBytes = 16 * 1024 * 1024;
constexpr quint64 stopCheckpointBytes = 1024 * 1024;
// Deflate's back references reach no further than 32 KiB, so this much output is all a continued
// stream needs.
constexpr qsizetype windowBytes = 32 * 1024;
// While a checkpoint is due, the inflater gets this much at a time, so it stops between
// blocks now and then; the last input is kept for the byte a block header starts in.
constexpr size_t probeBytes = 64;
constexpr qsizetype recentBytes = 1024; // more than a block header

} // namespace

LKRepairWriter::LKRepairWriter(const QList<LKZipDirectoryEntry>& entries, const LKDeltaRange& range,
                               const QHash<int, LKRepairTarget>& targets,
                               const LKCheckpoint& checkpoint, const std::atomic_bool* cancel,
                               const LKRepairSaving& saving)
    : m_entries(entries), m_range(range), m_targets(targets), m_checkpoint(checkpoint),
      m_cancel(cancel), m_saving(saving), m_at(range.from), m_out(new char[outBytes])
{}

// After a successful suspend() the temporary file and its checkpoint stay for a later resume();
// otherwise both go.
LKRepairWriter::~LKRepairWriter()
{
    if (m_suspended && m_fd >= 0) {
        ::close(m_fd);
        return;
    }
    dropFile();
}

// An open m_fd means m_target is set and its file unfinished. With none open nothing is removed,
// so files already placed are not touched. The checkpoint goes along, being of no use without its
// file.
void LKRepairWriter::dropFile()
{
    if (m_fd < 0)
        return;
    ::close(m_fd);
    m_fd = -1;
    lkRemoveOwnFile(m_target->temporary);
    if (m_saved)
        lkRemoveOwnFile(m_saving.path);
    m_saved = false;
}

// True only when a checkpoint exists to go on from. A cancelled writer may be suspended; after an
// archive or disk fault the file is already gone.
bool LKRepairWriter::suspend()
{
    if (m_fd < 0 || fault == Fault::archive || fault == Fault::disk)
        return false;
    // A stored file with a good deal written goes on from its last byte; a deflated one from
    // its last checkpoint.
    if (!m_inflater && m_sinceCheckpoint >= stopCheckpointBytes && m_compressedLeft > 0 &&
        !saveCheckpoint(m_at))
        return false;
    m_suspended = m_saved;
    return m_suspended;
}

// Takes up the one file the checkpoint names. The range must hold just that entry and begin at
// resumeAt, because m_at was set to the range's start and has to match the stream's position. The
// writer's own members change only after all checks have passed.
bool LKRepairWriter::resume(const LKRepairCheckpoint& c)
{
    const LKEntryCheckpoint& at = c.at;
    const auto found = m_targets.constFind(at.index);
    if (found == m_targets.cend() || at.index < 0 || at.index >= m_entries.size() ||
        found->listed.path != c.path || found->listed.sha256 != c.sha256 ||
        m_range.entries != QList<int>{at.index} || m_range.from != at.resumeAt ||
        m_range.to != at.resumeAt + at.compressedLeft)
        return false;
    const LKZipDirectoryEntry& e = m_entries[at.index];
    const bool deflate = e.method == 8;
    // Values that cannot belong together are refused: data starts after the local header, so
    // resumeAt lies beyond the entry's offset; `bits` of 3 allows bitValue 0–7; a deflated file
    // with 10 KiB written has a 10 KiB window, a longer one exactly 32 KiB. A stored file has as
    // many bytes left as are missing from it.
    if (!(deflate || e.method == 0) || at.compressedLeft == 0 ||
        at.compressedLeft > e.compressedSize || at.resumeAt <= e.offset || at.written > e.size ||
        at.bits < 0 || at.bits > 7 || at.bitValue < 0 || at.bitValue >= (1 << at.bits) ||
        (deflate && at.window.size() != std::min<qint64>(windowBytes, qint64(at.written))) ||
        (!deflate && (at.compressedLeft != e.size - at.written || !at.window.isEmpty())))
        return false;
    LKResumableSha256 sha;
    if (!sha.restore(at.fileHashState))
        return false;
    // Opened for reading too, since the kept bytes are hashed again.
    const int fd =
        ::open(QFile::encodeName(found->temporary).constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The copy is taken only while its bytes still have the checkpoint's SHA-256 state: synced
    // before it was saved, they differ only when something else changed them.
    LKSha256 kept;
    struct stat st;
    // What was written after the checkpoint is cut off, as the stream will produce it again: a 20
    // MiB file with a checkpoint at 16 MiB shrinks to 16 MiB. The seek then puts the next write
    // right behind the kept bytes.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || quint64(st.st_size) < at.written ||
        ::ftruncate(fd, off_t(at.written)) != 0 || kept.updateFromFd(fd, qint64(at.written)) ||
        kept.hex() != sha.hex() || ::lseek(fd, 0, SEEK_END) != off_t(at.written)) {
        ::close(fd);
        return false;
    }
    m_target = &*found;
    m_fd = fd;
    m_inflater = deflate ? LKInflater::resume(at.bits, at.bitValue, at.window) : nullptr;
    m_streamEnded = false;
    m_written = at.written;
    m_crc = at.crc;
    m_sha = sha;
    m_window = at.window;
    m_compressedLeft = at.compressedLeft;
    m_dataEnd = at.resumeAt + at.compressedLeft;
    m_sinceCheckpoint = 0;
    // The checkpoint on disk belongs to this file now, so it is removed when the file is placed or
    // dropped.
    m_saved = true;
    m_phase = Phase::data;
    qCInfo(lkLog) << "Repair goes on with" << c.path << "at" << at.written << "bytes";
    return true;
}

bool LKRepairWriter::failArchive(const QString& reason)
{
    fault = Fault::archive;
    why = reason;
    dropFile();
    return false;
}

bool LKRepairWriter::failDisk(int errnum, const QString& path)
{
    fault = Fault::disk;
    error = lkPosixError(errnum, path);
    dropFile();
    return false;
}

// Accepts pieces of any size: a header may be split over several calls, and one call may span
// several entries. Each pass handles n bytes for the current phase, and m_at moves on only after
// they were handled. Bytes after the last entry are ignored.
bool LKRepairWriter::take(const char* bytes, size_t size)
{
    if (fault != Fault::none)
        return false;
    if (m_cancel && m_cancel->load()) {
        fault = Fault::cancelled; // the file stays until suspend() or the writer goes
        return false;
    }
    while (size > 0) {
        if (m_next >= m_range.entries.size())
            return true; // a data descriptor or the gap before the directory
        const LKZipDirectoryEntry& e = m_entries[m_range.entries[m_next]];
        size_t n = 0;
        switch (m_phase) {
        case Phase::skip:
            // Passes over what lies between entries, such as a data descriptor: at 1000 with the
            // next entry at 1016, 16 bytes are skipped.
            if (m_at < e.offset) {
                n = size_t(std::min<quint64>(size, e.offset - m_at));
                break;
            }
            // The range's entries must come in ascending order of offset, because the stream
            // cannot go back.
            if (m_at > e.offset)
                return failArchive(QStringLiteral("entries out of order"));
            m_phase = Phase::header;
            m_header.clear();
            continue;
        case Phase::header:
            // The wanted length is asked for again before and after the append, since it depends
            // on the header bytes gathered so far.
            n = size_t(std::min<qsizetype>(qsizetype(size),
                                           lkLocalHeaderLength(m_header) - m_header.size()));
            m_header.append(bytes, qsizetype(n));
            if (m_header.size() == lkLocalHeaderLength(m_header) && !startEntry())
                return false;
            break;
        case Phase::data:
            n = size_t(std::min<quint64>(size, m_compressedLeft));
            // While data() runs, m_at and m_compressedLeft still stand before these bytes. That is
            // why it works out the input's end as m_at + size, and why saveCheckpoint() counts
            // what is left from m_dataEnd.
            if (!data(bytes, n))
                return false;
            m_compressedLeft -= n;
            if (m_compressedLeft == 0 && !endEntry())
                return false;
            break;
        case Phase::done:
            return true;
        }
        bytes += n;
        size -= n;
        m_at += n;
    }
    return true;
}

bool LKRepairWriter::finish()
{
    if (fault != Fault::none)
        return false;
    if (m_next < m_range.entries.size())
        return failArchive(QStringLiteral("the range ended inside an entry"));
    return true;
}

// The local header is complete: it must say what the central directory says.
bool LKRepairWriter::startEntry()
{
    const int index = m_range.entries[m_next];
    const LKZipDirectoryEntry& e = m_entries[index];
    const QString name = QString::fromUtf8(e.name);
    const std::optional<LKLocalHeader> local = lkParseLocalHeader(m_header);
    // Both headers must agree on the data descriptor bit (0x8), and neither encryption bit (0x41)
    // may be set in the local one.
    if (!local || !lkLocalHeaderAgrees(*local, e) || ((local->flags ^ e.flags) & 0x8) ||
        (local->flags & 0x41))
        return failArchive(QStringLiteral("the local header of \"%1\" disagrees").arg(name));
    if (!(e.method == 8 || (e.method == 0 && e.compressedSize == e.size)))
        return failArchive(QStringLiteral("\"%1\" uses method %2").arg(name).arg(e.method));
    // The data must lie inside what this range fetches.
    const quint64 dataStart = e.offset + quint64(m_header.size());
    // Compared by subtraction so a huge size cannot wrap. With the range ending at 5000 and data
    // from 4200, 800 bytes fit and 801 do not.
    if (dataStart > m_range.to || e.compressedSize > m_range.to - dataStart)
        return failArchive(QStringLiteral("\"%1\" runs past its range").arg(name));

    const auto found = m_targets.constFind(index);
    if (found == m_targets.cend())
        return failArchive(QStringLiteral("\"%1\" was not asked for").arg(name));
    m_target = &*found;
    const QString folder = QFileInfo(m_target->temporary).path();
    if (const int err = lkMakePath(folder))
        return failDisk(err, folder);
    lkRemoveOwnFile(m_target->temporary); // one a killed repair left unnamed
    const QByteArray native = QFile::encodeName(m_target->temporary);
    // O_EXCL makes sure the file is a new one, and O_NOFOLLOW keeps a link at the name from being
    // opened.
    m_fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        const int err = errno;
        // A link at the name is never written through nor removed: the player is told.
        if (err == EEXIST && lkIsLink(m_target->temporary)) {
            fault = Fault::disk;
            error = lkLinkRefused(m_target->temporary);
            return false;
        }
        return failDisk(err, m_target->temporary);
    }
    // Set on the open file, so the umask takes no bits away.
    if (::fchmod(m_fd, m_target->listed.mode & 0777) != 0)
        return failDisk(errno, m_target->temporary);
    // From here on a null m_inflater marks a stored entry.
    m_inflater = e.method == 8 ? LKInflater::make() : nullptr;
    m_streamEnded = false;
    m_written = 0;
    m_crc = 0;
    m_sha = LKResumableSha256();
    m_window.clear();
    m_compressedLeft = e.compressedSize;
    m_dataEnd = dataStart + e.compressedSize;
    m_sinceCheckpoint = 0;
    m_phase = Phase::data;
    // An empty stored file has no data bytes to wait for. It is finished at once, or the range
    // could end with it still open.
    return m_compressedLeft > 0 || endEntry();
}

// The one way into the file, for drain() too. The size is checked before writing, so a stream that
// unpacks to more than listed never puts the excess on disk. Since the file, CRC, SHA-256, count
// and window advance together, a checkpoint taken between two calls is consistent.
bool LKRepairWriter::output(const char* bytes, size_t size)
{
    if (m_written + size > quint64(m_target->listed.size))
        return failArchive(
            QStringLiteral("\"%1\" is longer than listed").arg(m_target->listed.path));
    if (const int err = lkWriteAll(m_fd, bytes, size))
        return failDisk(err, m_target->temporary);
    m_crc = lkFastCrc32(m_crc, bytes, size);
    m_sha.update(bytes, size);
    m_written += size;
    if (m_inflater) {
        const qsizetype last = std::min<qsizetype>(qsizetype(size), windowBytes);
        m_window.append(bytes + size - size_t(last), last);
        // Trimmed only beyond 64 KiB, so the bytes are not moved on each call; saveCheckpoint()
        // takes the last 32 KiB.
        if (m_window.size() > 2 * windowBytes)
            m_window.remove(0, m_window.size() - windowBytes);
    }
    return true;
}

bool LKRepairWriter::data(const char* bytes, size_t size)
{
    // No checkpoint is due when these bytes are the entry's last, as nothing would be left to
    // continue.
    const bool due = m_sinceCheckpoint + size >= checkpointBytes && m_at + size < m_dataEnd;
    // Counted up front for the whole input, so the count stays over the limit for each small piece
    // below until a save sets it to 0.
    m_sinceCheckpoint += size;
    if (!m_inflater) {
        if (!output(bytes, size))
            return false;
        return !due || saveCheckpoint(m_at + size);
    }
    if (!due)
        return inflateSome(bytes, size, m_at + size);
    for (size_t at = 0; at < size; at += probeBytes) {
        const size_t piece = std::min(probeBytes, size - at);
        if (!inflateSome(bytes + at, piece, m_at + at + piece))
            return false;
        // The count was reset, so a checkpoint was written and the rest can go in at full size.
        if (m_sinceCheckpoint < checkpointBytes) // saved
            return at + piece == size ||
                   inflateSome(bytes + at + piece, size - at - piece, m_at + size);
    }
    return true;
}

// Inflates input that ends at inputEnd in the archive, saving a checkpoint at the first
// point between blocks once one is due.
bool LKRepairWriter::inflateSome(const char* bytes, size_t size, quint64 inputEnd)
{
    if (m_streamEnded)
        return size == 0 || failArchive(QStringLiteral("bytes after the deflate stream"));
    // Kept without gaps: a header's first byte is looked up counting back from inputEnd.
    if (size >= size_t(recentBytes)) {
        m_recent = QByteArray(bytes + size - size_t(recentBytes), recentBytes);
    } else {
        m_recent.append(bytes, qsizetype(size));
        if (m_recent.size() > 2 * recentBytes)
            m_recent.remove(0, m_recent.size() - recentBytes);
    }
    m_recentEnd = inputEnd;
    m_inflater->setInput(bytes, size);
    // Goes round until the input is used up and the output buffer was not filled: a full buffer
    // may mean that more output is waiting.
    for (;;) {
        const size_t before = m_inflater->inputLeft();
        size_t produced = 0;
        const LKInflater::Status status = m_inflater->inflate(m_out.get(), outBytes, &produced);
        if (status == LKInflater::Status::bad)
            return failArchive(QStringLiteral("bad deflate data"));
        if (produced > 0 && !output(m_out.get(), produced))
            return false;
        if (status == LKInflater::Status::end) {
            m_streamEnded = true;
            return m_inflater->inputLeft() == 0 ||
                   failArchive(QStringLiteral("bytes after the deflate stream"));
        }
        quint64 bitsBack = 0;
        if (m_sinceCheckpoint >= checkpointBytes && m_inflater->accessPoint(&bitsBack) &&
            !saveCheckpoint(inputEnd))
            return false;
        const size_t left = m_inflater->inputLeft();
        if (produced < outBytes && left == 0)
            return true;
        // Neither output nor input moved, so another round would change nothing and the loop would
        // not end.
        if (produced == 0 && left == before)
            return failArchive(QStringLiteral("bad deflate data"));
    }
}

// Saves where the file can be continued: for a stored one right at inputEnd, for a deflated
// one at the block header the inflater stands before. The file's bytes reach the disk first.
bool LKRepairWriter::saveCheckpoint(quint64 inputEnd)
{
    LKRepairCheckpoint c = m_saving.base;
    c.path = m_target->listed.path;
    c.sha256 = m_target->listed.sha256;
    c.at.index = m_range.entries[m_next];
    c.at.resumeAt = inputEnd;
    if (m_inflater) {
        quint64 bitsBack = 0;
        if (!m_inflater->accessPoint(&bitsBack) || bitsBack > inputEnd * 8)
            return true;
        // With inputEnd 1000 and bitsBack 13 the header starts at bit 7987, which is byte 998, bit
        // 3. The stream then continues at byte 999, with the upper 5 bits of byte 998 as bitValue;
        // that byte is the second last in m_recent.
        const quint64 position = inputEnd * 8 - bitsBack;
        const quint64 byte = position / 8;
        const int used = int(position % 8);
        // The byte whose last bits start the header must still be at hand (else the next
        // header will do).
        if (byte >= m_recentEnd || m_recentEnd - byte > quint64(m_recent.size()))
            return true;
        c.at.resumeAt = used ? byte + 1 : byte;
        c.at.bits = used ? 8 - used : 0;
        c.at.bitValue =
            used ? quint8(m_recent[m_recent.size() - qsizetype(m_recentEnd - byte)]) >> used : 0;
        c.at.window = m_window.right(windowBytes);
    }
    // resume() refuses a checkpoint with no compressed bytes left, so none is written.
    if (c.at.resumeAt >= m_dataEnd)
        return true;
    c.at.compressedLeft = m_dataEnd - c.at.resumeAt;
    c.at.written = m_written;
    c.at.crc = m_crc;
    c.at.fileHashState = m_sha.state();
    // In the other order a power cut could leave a checkpoint that counts bytes the file never
    // got.
    if (::fdatasync(m_fd) != 0)
        return failDisk(errno, m_target->temporary);
    if (const int err = lkSaveRepairCheckpoint(m_saving.path, c))
        return failDisk(err, m_saving.path);
    m_saved = true;
    m_sinceCheckpoint = 0;
    if (m_checkpoint)
        m_checkpoint("checkpoint-saved");
    return true;
}

// Every byte of the entry is in: the checks, then the file takes the target's place.
bool LKRepairWriter::endEntry()
{
    const LKListedFile& listed = m_target->listed;
    if (m_inflater && !m_streamEnded) {
        // The inflater may still hold output or not have reported the end. When output() refused,
        // the fault it set is kept; otherwise the stream was too short.
        if (!m_inflater->drain(m_out.get(), outBytes, [this](const char* data, size_t size) {
                return output(data, size);
            }))
            return fault == Fault::none
                       ? failArchive(
                             QStringLiteral("\"%1\" is shorter than listed").arg(listed.path))
                       : false;
        m_streamEnded = true;
    }
    // Up to here the target is untouched, so a mismatch costs only the temporary file.
    if (m_written != quint64(listed.size) || m_crc != listed.crc32 || m_sha.hex() != listed.sha256)
        return failArchive(QStringLiteral("\"%1\" is not the listed file").arg(listed.path));
    // Synced before the rename, so the target's name does not come to stand for content that is
    // not yet on disk.
    if (::fsync(m_fd) != 0)
        return failDisk(errno, m_target->temporary);
    const int fd = m_fd;
    // Cleared before closing, so dropFile() cannot close the number a second time. It also does
    // nothing from here on, which is why the failures below remove the temporary file themselves.
    m_fd = -1;
    if (::close(fd) != 0) {
        const int err = errno;
        lkRemoveOwnFile(m_target->temporary);
        return failDisk(err, m_target->temporary);
    }
    if (m_checkpoint)
        m_checkpoint("file-written");
    // The checkpoint describes the temporary file, whose name is about to vanish.
    if (m_saved)
        lkRemoveOwnFile(m_saving.path);
    m_saved = false;
    const QByteArray from = QFile::encodeName(m_target->temporary);
    const QByteArray to = QFile::encodeName(m_target->path);
    // Replaces the target in one step: whoever opens it gets the old file or the new one whole.
    // Both names must be on the same file system.
    if (std::rename(from.constData(), to.constData()) != 0) {
        const int err = errno;
        lkRemoveOwnFile(m_target->temporary);
        return failDisk(err, m_target->path);
    }
    lkSyncFolder(QFileInfo(m_target->path).path());
    LKListedFile now = listed;
    struct stat st = {};
    // Records what is really on disk after the rename; if lstat fails, the listed values stand. A
    // time of 5 s and 20 ns becomes 5000000020.
    if (::lstat(to.constData(), &st) == 0) {
        now.mode = quint32(st.st_mode & 07777);
        now.mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        now.inode = quint64(st.st_ino);
    }
    placed << now;
    qCInfo(lkLog) << "Repaired" << listed.path;
    if (m_checkpoint)
        m_checkpoint("file-placed");
    m_inflater.reset();
    m_target = nullptr;
    // The next entry starts by skipping ahead to its offset; after the last one take() ignores
    // what follows.
    m_phase = ++m_next < m_range.entries.size() ? Phase::skip : Phase::done;
    return true;
}
