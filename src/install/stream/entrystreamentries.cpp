// LKEntryStreamWorker's side that writes one entry: its local header, its data, its checks.
#include "install/place/installerror.h"
#include "install/stream/entrystreamworker.h"
#include "platform/archive.h"
#include "platform/files.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr quint64 largestLink = 4096;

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
    if (!LKEntryWriter::headerProblem(m_header, e).isEmpty())
        return failArchive();
    // The data stays before the next entry.
    const quint64 dataStart = e.offset + quint64(m_header.size());
    const quint64 next = entryStart(m_index + 1);
    if (dataStart > next || e.compressedSize > next - dataStart)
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

    m_writer->start(e, dataStart, m_kind == Kind::file ? m_fd : -1);
    m_phase = Phase::data;
    return true;
}

// The writer offers a checkpoint: kept in the journal with the archive's hash there, once
// the entries before this one are recorded.
LKEntryWriter::Saved LKEntryStreamWorker::saveCheckpoint(LKEntryCheckpoint& c)
{
    // The byte the checkpoint starts in must be in this buffer (else the next one will do).
    if (c.resumeAt - (c.bits ? 1 : 0) < m_chunkStart)
        return LKEntryWriter::Saved::skipped;
    c.index = m_index;
    LKResumableSha256 archive;
    archive.restore(m_chunkState);
    archive.update(m_chunkData, size_t(c.resumeAt - m_chunkStart));
    c.archiveHashState = archive.state();
    journal(true);
    if (m_journaled != m_index)
        return LKEntryWriter::Saved::skipped;
    if (const int e = m_journal.appendCheckpoint(c)) {
        failDisk(e, m_journalPath);
        return LKEntryWriter::Saved::failed;
    }
    return LKEntryWriter::Saved::saved;
}

bool LKEntryStreamWorker::failArchive(const QString& why)
{
    LKError error = lkFail(QStringLiteral("Nie udało się rozpakować paczki z grą."));
    error.detail = why;
    return fail(error, true);
}

bool LKEntryStreamWorker::writerFailed()
{
    switch (m_writer->fault) {
    case LKEntryWriter::Fault::archive:
        return failArchive(m_writer->why);
    case LKEntryWriter::Fault::disk:
        return failEntry(m_writer->errnum);
    case LKEntryWriter::Fault::cancelled:
        return fail(lkInstallCancelled(), false);
    case LKEntryWriter::Fault::none:
    case LKEntryWriter::Fault::owner:
        break;
    }
    return false;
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
    // What the writer checks of the checkpoint, and this stream's place of it.
    if (!parts || parts->isEmpty() || lkIsFolderEntry(e) || e.link || c.index != state.done ||
        c.resumeAt > entryStart(state.done + 1))
        return false;
    LKResumableSha256 archiveSha;
    if (!archiveSha.restore(c.archiveHashState))
        return false;
    int err = 0;
    const int at = m_tree->parent(*parts, false, &err);
    if (at < 0)
        return false;
    const int fd =
        ::openat(at, QFile::encodeName(parts->last()).constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    if (!m_writer->resume(e, c, fd)) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_parts = *parts;
    m_kind = Kind::file;
    m_index = state.done;
    m_sha = archiveSha;
    m_phase = Phase::data;
    m_resumeOffset = c.resumeAt;
    return true;
}

bool LKEntryStreamWorker::endEntry()
{
    const LKZipDirectoryEntry& e = m_entries[m_index];
    if (!m_writer->end())
        return writerFailed();

    if (m_kind == Kind::file) {
        const timespec times[2] = {{time_t(e.mtime), 0}, {time_t(e.mtime), 0}};
        struct stat st;
        if (::fchmod(m_fd, (e.mode & 0777) | 0600) != 0 || ::futimens(m_fd, times) != 0 ||
            ::fstat(m_fd, &st) != 0)
            return failEntry(errno);
        const int fd = m_fd;
        m_fd = -1;
        m_writeback->start(fd, m_writer->flushed());
        // A failed close can be a write that never reached the disk.
        if (::close(fd) != 0)
            return failEntry(errno);
        LKListedFile listed;
        listed.path = m_parts.join(u'/');
        listed.size = st.st_size;
        listed.crc32 = m_writer->crc();
        listed.sha256 = LKSha256Digest::fromHex(m_writer->fileSha256()).value_or(LKSha256Digest());
        listed.chunks = m_writer->takeChunks();
        lkTakeStatData(&listed, st);
        m_files << listed;
        m_unjournaled.emplace_back(m_index, listed);
    } else if (m_kind == Kind::link) {
        const QByteArray& target = m_writer->kept();
        if (target.contains('\0') || !lkLinkStaysInside(m_parts, QString::fromUtf8(target)))
            return failArchive();
        if (const int err = m_tree->makeLink(m_parts, target, e.mtime))
            return failEntry(err);
        m_links << m_parts.join(u'/');
    }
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
