// LKEntryStreamWorker's side that writes one entry: its local header, its data, its checks.
#include "install/entryworker.h"
#include "install/installer.h"
#include "platform/archive.h"
#include "platform/digest.h"
#include "platform/files.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t outBytes = 256 * 1024;
// A checkpoint inside an entry after this many of its compressed bytes.
constexpr quint64 checkpointBytes = 16 * 1024 * 1024;
constexpr qsizetype windowBytes = 32 * 1024;
// While a checkpoint is due, the inflater gets this much at a time, so it stops between
// blocks now and then.
constexpr size_t probeBytes = 64;
constexpr quint64 largestLink = 4096;
// Files from this size are hashed on the hasher's thread; smaller ones cost less to hash
// than to hand over.
constexpr quint64 hashAsideBytes = 1024 * 1024;
// The disk starts writing a file's pages after this many bytes of it, so the sync before the
// swap has little left to do.
constexpr quint64 writebackBytes = 8 * 1024 * 1024;

} // namespace

bool LKEntryStreamWorker::failEntry(int errnum)
{
    // Names that collide with what the archive made before are its fault, not the disk's.
    if (errnum == ELOOP || errnum == ENOTDIR || errnum == EEXIST || errnum == EISDIR)
        return failArchive();
    return failDisk(errnum, m_stagingDir + u'/' + m_parts.join(u'/'));
}

void LKEntryStreamWorker::closeFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

// The local header is complete: it must say what the central directory says.
bool LKEntryStreamWorker::startEntry()
{
    const LKZipDirectoryEntry& e = m_entries[m_index];
    const std::optional<LKLocalHeader> local = lkParseLocalHeader(m_header);
    if (!local || !lkLocalHeaderAgrees(*local, e) || ((local->flags ^ e.flags) & 0x8) ||
        (e.flags & 0x1) || e.name.contains('\0'))
        return failArchive();
    // The data stays before the next entry.
    const quint64 dataStart = e.offset + quint64(m_header.size());
    const quint64 next = entryStart(m_index + 1);
    if (dataStart > next || e.compressedSize > next - dataStart)
        return failArchive();
    if (!(e.method == 8 || (e.method == 0 && e.compressedSize == e.size)))
        return failArchive();

    const std::optional<QStringList> parts = lkEntryComponents(QString::fromUtf8(e.name));
    if (!parts)
        return failArchive();
    m_parts = *parts;
    const quint32 type = e.mode & 0170000;
    if (m_parts.isEmpty())
        m_kind = Kind::none; // the archive's own root folder
    else if (lkIsFolderEntry(e))
        m_kind = Kind::folder;
    else if (e.link)
        m_kind = Kind::link;
    else if (type == 0 || type == 0100000)
        m_kind = Kind::file;
    else
        return failArchive(); // neither file, folder nor link
    if ((m_kind == Kind::none || m_kind == Kind::folder) && e.size != 0)
        return failArchive();
    if (m_kind == Kind::link && e.size > largestLink)
        return failArchive();

    int err = 0;
    // No set-id bits; the owner can always read, write and (for folders) enter, or the next
    // update could not remove this game.
    if (m_kind == Kind::folder && (err = m_tree->makeFolder(m_parts, (e.mode & 0777) | 0700)))
        return failEntry(err);
    if (m_kind == Kind::file && (m_fd = m_tree->createFile(m_parts, &err)) < 0)
        return failEntry(err);

    m_inflater = e.method == 8 ? LKInflater::make() : nullptr;
    m_streamEnded = false;
    m_written = 0;
    m_flushed = 0;
    m_crc = 0;
    m_fileSha = LKResumableSha256();
    m_hashAside = m_kind == Kind::file && e.size >= hashAsideBytes;
    if (m_hashAside)
        m_hasher->begin(m_fileSha);
    m_linkTarget.clear();
    m_compressedLeft = e.compressedSize;
    m_dataEnd = dataStart + e.compressedSize;
    m_sinceCheckpoint = 0;
    m_window.clear();
    m_phase = Phase::data;
    return true;
}

bool LKEntryStreamWorker::entryData(const char* data, size_t size)
{
    m_compressedLeft -= size;
    const bool due =
        m_kind == Kind::file && m_sinceCheckpoint + size >= checkpointBytes && m_compressedLeft > 0;
    m_sinceCheckpoint += size;
    if (!m_inflater) {
        if (!output(data, size))
            return false;
        return !due || checkpoint(m_at + size);
    }
    if (m_streamEnded)
        return size == 0 || failArchive(); // bytes after the end of the deflate stream
    if (!due)
        return inflateSome(data, size, m_at + size);
    for (size_t at = 0; at < size; at += probeBytes) {
        const size_t piece = std::min(probeBytes, size - at);
        if (!inflateSome(data + at, piece, m_at + at + piece))
            return false;
        if (m_sinceCheckpoint < checkpointBytes)
            return at + piece == size ||
                   inflateSome(data + at + piece, size - at - piece, m_at + size);
    }
    return true;
}

// Inflates input that ends at inputEnd in the archive, taking a checkpoint at the first
// point between blocks once one is due.
bool LKEntryStreamWorker::inflateSome(const char* data, size_t size, quint64 inputEnd)
{
    if (m_streamEnded)
        return size == 0 || failArchive();
    m_inflater->setInput(data, size);
    for (;;) {
        if (cancelled())
            return fail(lkInstallCancelled(), false);
        const size_t before = m_inflater->inputLeft();
        size_t produced = 0;
        const LKInflater::Status status = m_inflater->inflate(m_out.get(), outBytes, &produced);
        if (status == LKInflater::Status::bad)
            return failArchive();
        if (produced > 0 && !output(m_out.get(), produced))
            return false;
        if (status == LKInflater::Status::end) {
            m_streamEnded = true;
            return m_inflater->inputLeft() == 0 || failArchive();
        }
        quint64 bitsBack = 0;
        if (m_kind == Kind::file && m_sinceCheckpoint >= checkpointBytes &&
            m_inflater->accessPoint(&bitsBack) && !checkpoint(inputEnd))
            return false;
        const size_t left = m_inflater->inputLeft();
        if (produced < outBytes && left == 0)
            return true;
        if (produced == 0 && left == before)
            return failArchive(); // no way forward
    }
}

// Records where the file entry being written can be continued: for a stored one right at
// inputEnd, for a deflated one at the block header the inflater stands before.
bool LKEntryStreamWorker::checkpoint(quint64 inputEnd)
{
    LKEntryCheckpoint c;
    c.index = m_index;
    c.resumeAt = inputEnd;
    if (m_inflater) {
        quint64 bitsBack = 0;
        if (!m_inflater->accessPoint(&bitsBack) || bitsBack > inputEnd * 8)
            return true;
        const quint64 position = inputEnd * 8 - bitsBack; // in bits
        const quint64 byte = position / 8;
        const int used = int(position % 8);
        c.resumeAt = used ? byte + 1 : byte;
        // The byte whose last bits start the header must be in this buffer (else the next
        // header will do).
        if (byte < m_chunkStart)
            return true;
        c.bits = used ? 8 - used : 0;
        c.bitValue = used ? quint8(m_chunkData[byte - m_chunkStart]) >> used : 0;
        c.window = m_window.right(windowBytes);
    }
    if (c.resumeAt < m_chunkStart || c.resumeAt > m_dataEnd)
        return true;
    c.compressedLeft = m_dataEnd - c.resumeAt;
    c.written = m_written;
    c.crc = m_crc;
    c.fileHashState = fileHash().state();
    LKResumableSha256 archive;
    archive.restore(m_chunkState);
    archive.update(m_chunkData, size_t(c.resumeAt - m_chunkStart));
    c.archiveHashState = archive.state();
    // The entries before this one are recorded first.
    journal(true);
    if (m_journaled != m_index)
        return true;
    // The bytes the checkpoint covers reach the disk before it does, so a power cut cannot
    // leave a checkpoint over bytes that never got there.
    if (::fdatasync(m_fd) != 0)
        return failEntry(errno);
    if (const int e = m_journal.appendCheckpoint(c))
        return failDisk(e, m_journalPath);
    m_sinceCheckpoint = 0;
    return true;
}

// Takes up the journal's checkpoint inside entry `done`: its file cut back to the length
// then, its hashes, CRC-32 and inflater as they were. False leaves the entry to start over.
bool LKEntryStreamWorker::takeCheckpoint(const LKJournalState& state)
{
    if (!state.checkpoint || state.done >= m_entries.size())
        return false;
    const LKEntryCheckpoint& c = *state.checkpoint;
    const LKZipDirectoryEntry& e = m_entries[state.done];
    const std::optional<QStringList> parts = lkEntryComponents(QString::fromUtf8(e.name));
    const bool deflate = e.method == 8;
    if (!parts || parts->isEmpty() || lkIsFolderEntry(e) || e.link || c.index != state.done ||
        c.resumeAt <= e.offset || c.resumeAt > entryStart(state.done + 1) ||
        c.compressedLeft > e.compressedSize || c.written > e.size || c.bits < 0 || c.bits > 7 ||
        c.bitValue < 0 || c.bitValue >= (1 << c.bits) ||
        (deflate && c.window.size() != std::min<qint64>(windowBytes, qint64(c.written))) ||
        (!deflate && (c.compressedLeft != e.size - c.written || !c.window.isEmpty())))
        return false;
    LKResumableSha256 fileSha;
    LKResumableSha256 archiveSha;
    if (!fileSha.restore(c.fileHashState) || !archiveSha.restore(c.archiveHashState))
        return false;
    int err = 0;
    const int at = m_tree->parent(*parts, false, &err);
    if (at < 0)
        return false;
    const int fd =
        ::openat(at, QFile::encodeName(parts->last()).constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0)
        return false;
    // The bytes staged are taken only when they are still the ones the checkpoint hashed:
    // synced before it was recorded, they differ only when something else changed them.
    LKSha256 staged;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || quint64(st.st_size) < c.written ||
        ::ftruncate(fd, off_t(c.written)) != 0 || staged.updateFromFd(fd, qint64(c.written)) ||
        staged.hex() != fileSha.hex() || ::lseek(fd, 0, SEEK_END) != off_t(c.written)) {
        ::close(fd);
        return false;
    }
    m_inflater = deflate ? LKInflater::resume(c.bits, c.bitValue, c.window) : nullptr;
    m_fd = fd;
    m_parts = *parts;
    m_kind = Kind::file;
    m_index = state.done;
    m_written = c.written;
    m_flushed = 0;
    m_crc = c.crc;
    m_fileSha = fileSha;
    m_hashAside = true;
    m_hasher->begin(fileSha);
    m_sha = archiveSha;
    m_streamEnded = false;
    m_linkTarget.clear();
    m_window = c.window;
    m_compressedLeft = c.compressedLeft;
    m_dataEnd = c.resumeAt + c.compressedLeft;
    m_sinceCheckpoint = 0;
    m_phase = Phase::data;
    m_resumeOffset = c.resumeAt;
    return true;
}

LKResumableSha256 LKEntryStreamWorker::fileHash()
{
    if (m_hashAside)
        m_fileSha = m_hasher->result();
    return m_fileSha;
}

bool LKEntryStreamWorker::output(const char* data, size_t size)
{
    const LKZipDirectoryEntry& e = m_entries[m_index];
    if (size > e.size - m_written)
        return failArchive(); // longer than announced
    m_crc = lkFastCrc32(m_crc, data, size);
    m_written += size;
    if (m_kind == Kind::file) {
        if (m_hashAside)
            m_hasher->update(data, size);
        else
            m_fileSha.update(data, size);
        if (const int err = lkWriteAll(m_fd, data, size))
            return failEntry(err);
        if (m_written - m_flushed >= writebackBytes) {
            m_writeback->start(m_fd, m_flushed);
            m_flushed = m_written;
        }
        if (m_inflater) {
            // The last output, which continuing a deflate stream needs.
            const size_t last = std::min<size_t>(size, windowBytes);
            m_window.append(data + size - last, qsizetype(last));
            if (m_window.size() > 2 * windowBytes)
                m_window.remove(0, m_window.size() - windowBytes);
        }
    } else if (m_kind == Kind::link) {
        m_linkTarget.append(data, qsizetype(size));
    }
    return true;
}

bool LKEntryStreamWorker::endEntry()
{
    const LKZipDirectoryEntry& e = m_entries[m_index];
    // What the inflater still holds; short of the stream's end the entry is shorter than
    // announced.
    if (m_inflater && !m_streamEnded &&
        !m_inflater->drain(m_out.get(), outBytes,
                           [this](const char* data, size_t size) { return output(data, size); }))
        return m_failed ? false : failArchive();
    if (m_written != e.size || m_crc != e.crc)
        return failArchive();

    if (m_kind == Kind::file) {
        const timespec times[2] = {{time_t(e.mtime), 0}, {time_t(e.mtime), 0}};
        struct stat st;
        if (::fchmod(m_fd, (e.mode & 0777) | 0600) != 0 || ::futimens(m_fd, times) != 0 ||
            ::fstat(m_fd, &st) != 0)
            return failEntry(errno);
        const int fd = m_fd;
        m_fd = -1;
        m_writeback->start(fd, m_flushed);
        // A failed close can be a write that never reached the disk.
        if (::close(fd) != 0)
            return failEntry(errno);
        LKListedFile listed;
        listed.path = m_parts.join(u'/');
        listed.size = st.st_size;
        listed.crc32 = m_crc;
        listed.sha256 = fileHash().hex();
        listed.mode = st.st_mode & 07777;
        listed.mtimeNs = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
        listed.inode = st.st_ino;
        m_files << listed;
        m_unjournaled.emplace_back(m_index, listed);
    } else if (m_kind == Kind::link) {
        if (m_linkTarget.contains('\0') ||
            !lkLinkStaysInside(m_parts, QString::fromUtf8(m_linkTarget)))
            return failArchive();
        if (const int err = m_tree->makeLink(m_parts, m_linkTarget, e.mtime))
            return failEntry(err);
        m_links << m_parts.join(u'/');
    }
    m_inflater.reset();
    ++m_index;
    m_phase = Phase::gap;
    return true;
}

// Every byte up to the central directory has come.
bool LKEntryStreamWorker::complete()
{
    if (m_phase != Phase::gap || m_index != m_entries.size() || m_at != m_archive.directoryOffset)
        return failArchive();
    for (const LKZipDirectoryEntry& e : std::as_const(m_entries)) {
        const std::optional<QStringList> parts = lkEntryComponents(QString::fromUtf8(e.name));
        if (lkIsFolderEntry(e) && parts && !parts->isEmpty()) {
            if (const int err = m_tree->setFolderTime(*parts, e.mtime))
                return failDisk(err, m_stagingDir + u'/' + parts->join(u'/'));
        }
    }
    // A chain of links can leave the tree even when each one alone does not
    // ("d/l" → "..", then "e" → "d/l/..").
    const QString root = QFileInfo(m_stagingDir).canonicalFilePath();
    for (const QString& link : std::as_const(m_links)) {
        const QString resolved = QFileInfo(m_stagingDir + u'/' + link).canonicalFilePath();
        if (!resolved.isEmpty() && resolved != root && !resolved.startsWith(root + u'/'))
            return failArchive();
    }
    if (const int err = m_writeback->finish())
        return failDisk(err, m_stagingDir);
    journal(true);
    return true;
}
