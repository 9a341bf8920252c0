/*
 * Turns a stream of archive bytes into repaired files, one entry after another. take() accepts
 * pieces of whatever size and moves each entry through skip, header and data, with m_at as the
 * archive offset of the next byte; finish() then tells whether every entry was completed. One file
 * at most is open at a time, held by m_fd and m_target, and m_saved says that a checkpoint for it
 * is on disk. The first fault ends the writing. After a cancel, suspend() must run before the
 * destructor if the open file is to be kept, and resume() belongs before the first take().
 */
#include "install/check/repairwriter.h"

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

int lkPlaceRepaired(const LKRepairTarget& target, LKListedFile* placed)
{
    const QByteArray from = QFile::encodeName(target.temporary);
    const QByteArray to = QFile::encodeName(target.path);
    if (std::rename(from.constData(), to.constData()) != 0) {
        // Kept at once, since removing the file can change errno.
        const int err = errno;
        lkRemoveOwnFile(target.temporary);
        return err;
    }
    // Syncing the folder makes the new name itself last through a power cut.
    lkSyncFolder(QFileInfo(target.path).path());
    struct stat st = {};
    // The file is already in place here, so a failed lstat only leaves *placed without new stat
    // data and is not reported as an error.
    if (::lstat(to.constData(), &st) == 0)
        lkTakeStatData(placed, st);
    return 0;
}

LKRepairWriter::LKRepairWriter(const QList<LKZipDirectoryEntry>& entries, const LKDeltaRange& range,
                               const QHash<int, LKRepairTarget>& targets,
                               const LKTestStop& testStop, const std::atomic_bool* cancel,
                               const std::atomic_bool* quitting, const LKRepairSaving& saving)
    : m_entries(entries), m_range(range), m_targets(targets), m_testStop(testStop),
      m_cancel(cancel), m_quitting(quitting), m_saving(saving), m_at(range.from),
      m_writer(
          {nullptr, nullptr, cancel, [this](LKEntryCheckpoint& at) { return saveCheckpoint(at); }})
{}

LKRepairWriter::~LKRepairWriter()
{
    // A suspended file is only closed: its temporary copy and checkpoint stay for a later
    // resume(). Any other open file is removed.
    if (m_suspended && m_fd >= 0) {
        ::close(m_fd);
        return;
    }
    dropFile();
}

// Does nothing when no file is open, so the fault paths can call it at any point. The checkpoint
// goes with the file, as it describes bytes that no longer exist.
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

bool LKRepairWriter::suspend()
{
    if (m_fd < 0 || fault == Fault::archive || fault == Fault::disk)
        return false;
    // A stored file with a good deal written goes on from its last byte; a deflated one from
    // its last checkpoint.
    if (!m_writer.stopCheckpoint())
        return writerFailed();
    // Without a saved checkpoint nothing could find its place in the file again, so it is not kept
    // and the destructor removes it.
    m_suspended = m_saved;
    return m_suspended;
}

// Tells take() whether to go on for a moment after a quit, so that a pending checkpoint can still
// be reached. A plain cancel gets no such delay.
bool LKRepairWriter::windDown()
{
    static constexpr qint64 waitMs = 2000;
    static constexpr quint64 waitBytes = 1024 * 1024;
    if (!m_quitting || !m_quitting->load() || m_phase != Phase::data || fault != Fault::none)
        return false;
    // The first call after the quit starts the clock and notes the offset; later calls measure
    // against both.
    if (!m_sinceQuit.isValid()) {
        m_sinceQuit.start();
        m_quitAt = m_at;
        if (!m_writer.stopCheckpoint())
            return writerFailed();
    }
    // With the quit noticed at offset 5000000, pieces are taken while m_at is at most 6048576, two
    // seconds have not passed and the checkpoint is still pending.
    return m_writer.stopPending() && m_sinceQuit.elapsed() < waitMs && m_at - m_quitAt <= waitBytes;
}

bool LKRepairWriter::resume(const LKFileCheckpoint& c)
{
    const LKEntryCheckpoint& at = c.at;
    const auto found = m_targets.constFind(at.index);
    // The checkpoint must name the same listed file with the same hash, and the range must hold
    // this entry alone and be exactly its rest: resumeAt 7000 with compressedLeft 3000 needs a
    // range from 7000 to 10000. Otherwise the incoming bytes would land at the wrong place in the
    // file.
    if (found == m_targets.cend() || at.index < 0 || at.index >= m_entries.size() ||
        found->listed.path != c.path || found->listed.sha256.toHex() != c.sha256 ||
        m_range.entries != QList<int>{at.index} || m_range.from != at.resumeAt ||
        m_range.to != at.resumeAt + at.compressedLeft)
        return false;
    // Without O_CREAT a missing copy makes this fail, and O_NOFOLLOW refuses a link at its name.
    const int fd =
        ::open(QFile::encodeName(found->temporary).constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    if (!m_writer.resume(m_entries[at.index], at, fd)) {
        ::close(fd);
        return false;
    }
    m_target = &*found;
    m_fd = fd;
    // The loaded checkpoint now counts as this file's own, so it is removed when the file is
    // finished or dropped.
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

bool LKRepairWriter::take(const char* bytes, size_t size)
{
    if (fault != Fault::none)
        return false;
    if (m_cancel && m_cancel->load() && !windDown()) {
        fault = Fault::cancelled; // the file stays until suspend() or the writer goes
        return false;
    }
    // Each round either uses up n bytes within one phase or only changes the phase, so one piece
    // may end an entry and begin the next.
    while (size > 0) {
        if (m_next >= m_range.entries.size())
            return true; // a data descriptor or the gap before the directory
        const LKZipDirectoryEntry& e = m_entries[m_range.entries[m_next]];
        size_t n = 0;
        switch (m_phase) {
        case Phase::skip:
            // Passes over bytes before the entry: at offset 1000 with the entry at 1016, 16 bytes
            // of a 4096-byte piece are skipped and 4080 are left for the header.
            if (m_at < e.offset) {
                n = size_t(std::min<quint64>(size, e.offset - m_at));
                break;
            }
            if (m_at > e.offset)
                return failArchive(QStringLiteral("entries out of order"));
            m_phase = Phase::header;
            m_header.clear();
            continue;
        case Phase::header:
            n = size_t(std::min<qsizetype>(qsizetype(size),
                                           lkLocalHeaderLength(m_header) - m_header.size()));
            m_header.append(bytes, qsizetype(n));
            // The length is asked for again after the append, because a local header states the
            // lengths of its own name and extra field. It is complete only when the two sizes
            // agree.
            if (m_header.size() == lkLocalHeaderLength(m_header) && !startEntry())
                return false;
            break;
        case Phase::data:
            n = size_t(std::min<quint64>(size, m_writer.left()));
            if (!m_writer.write(bytes, n))
                return writerFailed();
            if (m_writer.left() == 0 && !endEntry())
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
    if (const QString problem = LKEntryWriter::headerProblem(m_header, e); !problem.isEmpty())
        return failArchive(problem);
    // The data must lie inside what this range fetches.
    const quint64 dataStart = e.offset + quint64(m_header.size());
    // The first test keeps the subtraction from wrapping below zero. With the range ending at 5000
    // and data starting at 4100, 900 compressed bytes fit and 901 are refused.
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
    // fchmod sets the listed permission bits exactly, whatever the umask; until then the file is
    // open to its owner only.
    if (::fchmod(m_fd, m_target->listed.mode & 0777) != 0)
        return failDisk(errno, m_target->temporary);
    m_writer.start(e, dataStart, m_fd);
    m_phase = Phase::data;
    // An entry with no data never gets a round in the data phase, so it is ended here.
    return m_writer.left() > 0 || endEntry();
}

// The writer offers a checkpoint: saved with what names the file and the archive.
LKEntryWriter::Saved LKRepairWriter::saveCheckpoint(LKEntryCheckpoint& at)
{
    at.index = m_range.entries[m_next];
    LKFileCheckpoint c = m_saving.base;
    c.path = m_target->listed.path;
    c.sha256 = m_target->listed.sha256.toHex();
    c.at = at;
    if (const int err = lkSaveFileCheckpoint(m_saving.path, c)) {
        // Set here because writerFailed() sets no fault of its own in the owner case.
        fault = Fault::disk;
        error = lkPosixError(err, m_saving.path);
        return LKEntryWriter::Saved::failed;
    }
    m_saved = true;
    if (m_testStop)
        m_testStop("checkpoint-saved");
    return LKEntryWriter::Saved::saved;
}

// A cancel inside the data keeps the file until suspend() or the writer goes; any other
// fault takes it.
bool LKRepairWriter::writerFailed()
{
    switch (m_writer.fault) {
    case LKEntryWriter::Fault::archive:
        return failArchive(m_writer.why);
    case LKEntryWriter::Fault::disk:
        return failDisk(m_writer.errnum, m_target->temporary);
    case LKEntryWriter::Fault::cancelled:
        fault = Fault::cancelled;
        return false;
    case LKEntryWriter::Fault::owner:
    case LKEntryWriter::Fault::none:
        break;
    }
    dropFile();
    return false;
}

// Every byte of the entry is in: the checks, then the file takes the target's place.
bool LKRepairWriter::endEntry()
{
    const LKListedFile& listed = m_target->listed;
    if (!m_writer.end())
        return writerFailed();
    // The hash comes from the list, not the archive, so an entry that agrees with its own archive
    // but holds another file's bytes is still refused.
    if (m_writer.fileSha256() != listed.sha256.toHex())
        return failArchive(QStringLiteral("\"%1\" is not the listed file").arg(listed.path));
    // Synced before the rename, so that a crash cannot leave the target's name on a file whose
    // data never reached the disk.
    if (::fsync(m_fd) != 0)
        return failDisk(errno, m_target->temporary);
    const int fd = m_fd;
    // Cleared before the close, so that dropFile() cannot close the descriptor a second time; the
    // error path therefore removes the file itself.
    m_fd = -1;
    if (::close(fd) != 0) {
        const int err = errno;
        lkRemoveOwnFile(m_target->temporary);
        return failDisk(err, m_target->temporary);
    }
    if (m_testStop)
        m_testStop("file-written");
    if (m_saved)
        lkRemoveOwnFile(m_saving.path);
    m_saved = false;
    LKListedFile now = listed;
    if (const int err = lkPlaceRepaired(*m_target, &now))
        return failDisk(err, m_target->path);
    // A list written before chunks were kept gets them now.
    if (now.chunks.isEmpty())
        now.chunks = m_writer.takeChunks();
    placed << now;
    qCInfo(lkLog) << "Repaired" << listed.path;
    if (m_testStop)
        m_testStop("file-placed");
    m_target = nullptr;
    // The next entry starts in skip, which passes over a data descriptor or padding up to its
    // offset.
    m_phase = ++m_next < m_range.entries.size() ? Phase::skip : Phase::done;
    return true;
}
