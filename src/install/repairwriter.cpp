#include "install/repairwriter.h"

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

} // namespace

LKRepairWriter::LKRepairWriter(const QList<LKZipDirectoryEntry>& entries, const LKDeltaRange& range,
                               const QHash<int, LKRepairTarget>& targets,
                               const LKCheckpoint& checkpoint, const std::atomic_bool* cancel)
    : m_entries(entries), m_range(range), m_targets(targets), m_checkpoint(checkpoint),
      m_cancel(cancel), m_at(range.from), m_out(new char[outBytes])
{}

LKRepairWriter::~LKRepairWriter()
{
    dropFile();
}

void LKRepairWriter::dropFile()
{
    if (m_fd < 0)
        return;
    ::close(m_fd);
    m_fd = -1;
    lkRemoveOwnFile(m_target->temporary);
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
    if (m_cancel && m_cancel->load()) {
        fault = Fault::cancelled;
        dropFile();
        return false;
    }
    while (size > 0) {
        if (m_next >= m_range.entries.size())
            return true; // a data descriptor or the gap before the directory
        const LKZipDirectoryEntry& e = m_entries[m_range.entries[m_next]];
        size_t n = 0;
        switch (m_phase) {
        case Phase::skip:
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
            if (m_header.size() == lkLocalHeaderLength(m_header) && !startEntry())
                return false;
            break;
        case Phase::data:
            n = size_t(std::min<quint64>(size, m_compressedLeft));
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
    if (!local || !lkLocalHeaderAgrees(*local, e) || ((local->flags ^ e.flags) & 0x8) ||
        (local->flags & 0x41))
        return failArchive(QStringLiteral("the local header of \"%1\" disagrees").arg(name));
    if (!(e.method == 8 || (e.method == 0 && e.compressedSize == e.size)))
        return failArchive(QStringLiteral("\"%1\" uses method %2").arg(name).arg(e.method));
    // The data must lie inside what this range fetches.
    const quint64 dataStart = e.offset + quint64(m_header.size());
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
    if (m_fd < 0)
        return failDisk(errno, m_target->temporary);
    if (::fchmod(m_fd, m_target->listed.mode & 0777) != 0)
        return failDisk(errno, m_target->temporary);
    m_inflater = e.method == 8 ? LKInflater::make() : nullptr;
    m_streamEnded = false;
    m_written = 0;
    m_crc = 0;
    m_sha.reset();
    m_compressedLeft = e.compressedSize;
    m_phase = Phase::data;
    return m_compressedLeft > 0 || endEntry();
}

bool LKRepairWriter::output(const char* bytes, size_t size)
{
    if (m_written + size > quint64(m_target->listed.size))
        return failArchive(
            QStringLiteral("\"%1\" is longer than listed").arg(m_target->listed.path));
    if (const int err = lkWriteAll(m_fd, bytes, size))
        return failDisk(err, m_target->temporary);
    m_crc = lkFastCrc32(m_crc, bytes, size);
    m_sha.update(bytes, qint64(size));
    m_written += size;
    return true;
}

bool LKRepairWriter::data(const char* bytes, size_t size)
{
    if (!m_inflater)
        return output(bytes, size);
    if (m_streamEnded)
        return size == 0 || failArchive(QStringLiteral("bytes after the deflate stream"));
    m_inflater->setInput(bytes, size);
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
        const size_t left = m_inflater->inputLeft();
        if (produced < outBytes && left == 0)
            return true;
        if (produced == 0 && left == before)
            return failArchive(QStringLiteral("bad deflate data"));
    }
}

// Every byte of the entry is in: the checks, then the file takes the target's place.
bool LKRepairWriter::endEntry()
{
    const LKListedFile& listed = m_target->listed;
    if ((m_inflater && !m_streamEnded) || m_written != quint64(listed.size) ||
        m_crc != listed.crc32 || m_sha.hex() != listed.sha256)
        return failArchive(QStringLiteral("\"%1\" is not the listed file").arg(listed.path));
    if (::fsync(m_fd) != 0)
        return failDisk(errno, m_target->temporary);
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0) {
        const int err = errno;
        lkRemoveOwnFile(m_target->temporary);
        return failDisk(err, m_target->temporary);
    }
    if (m_checkpoint)
        m_checkpoint("file-written");
    const QByteArray from = QFile::encodeName(m_target->temporary);
    const QByteArray to = QFile::encodeName(m_target->path);
    if (std::rename(from.constData(), to.constData()) != 0) {
        const int err = errno;
        lkRemoveOwnFile(m_target->temporary);
        return failDisk(err, m_target->path);
    }
    lkSyncFolder(QFileInfo(m_target->path).path());
    LKListedFile now = listed;
    struct stat st = {};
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
    m_phase = ++m_next < m_range.entries.size() ? Phase::skip : Phase::done;
    return true;
}
