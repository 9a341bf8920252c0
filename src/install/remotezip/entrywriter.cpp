#include "install/remotezip/entrywriter.h"

#include "install/remotezip/filehasher.h"
#include "install/remotezip/writeback.h"
#include "platform/digest.h"
#include "platform/files.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

constexpr size_t outBytes = 256 * 1024;
// A stop inside a file keeps its place from this many bytes since the last checkpoint.
constexpr quint64 stopCheckpointBytes = 64 * 1024;
constexpr qsizetype windowBytes = 32 * 1024;
// While a checkpoint is due, the inflater gets this much at a time, so it stops between
// blocks now and then; the last input is kept for the byte a block header starts in.
constexpr size_t probeBytes = 64;
constexpr qsizetype recentBytes = 1024; // more than a block header
// Files from this size are hashed on the hasher's thread; smaller ones cost less to hash
// than to hand over.
constexpr quint64 hashAsideBytes = 1024 * 1024;
// The disk starts writing a file's pages after this many bytes of it, so the sync before the
// swap has little left to do.
constexpr quint64 writebackBytes = 8 * 1024 * 1024;

} // namespace

LKEntryWriter::LKEntryWriter(Helpers helpers)
    : m_helpers(std::move(helpers)), m_out(new char[outBytes])
{}

LKEntryWriter::~LKEntryWriter() = default;

QString LKEntryWriter::headerProblem(const QByteArray& header, const LKZipDirectoryEntry& e)
{
    const QString name = QString::fromUtf8(e.name);
    const std::optional<LKLocalHeader> local = lkParseLocalHeader(header);
    // Encryption by either header's flags (0x1, and 0x40 for strong encryption).
    if (!local || !lkLocalHeaderAgrees(*local, e) || ((local->flags ^ e.flags) & 0x8) ||
        ((local->flags | e.flags) & 0x41) || e.name.contains('\0'))
        return QStringLiteral("the local header of \"%1\" disagrees").arg(name);
    if (!(e.method == 8 || (e.method == 0 && e.compressedSize == e.size)))
        return QStringLiteral("\"%1\" uses method %2").arg(name).arg(e.method);
    return {};
}

void LKEntryWriter::start(const LKZipDirectoryEntry& entry, quint64 dataStart, int fd)
{
    begin(entry, dataStart, fd, LKResumableSha256(), nullptr);
}

// The file's hash goes on from sha and its chunks, when it is big, from chunker (a new one
// when null).
void LKEntryWriter::begin(const LKZipDirectoryEntry& entry, quint64 dataStart, int fd,
                          const LKResumableSha256& sha, std::unique_ptr<LKChunker> chunker)
{
    m_entry = entry;
    m_fd = fd;
    m_inflater = entry.method == 8 ? LKInflater::make() : nullptr;
    m_streamEnded = false;
    m_compressedLeft = entry.compressedSize;
    m_dataEnd = dataStart + entry.compressedSize;
    m_written = 0;
    m_flushed = 0;
    m_crc = 0;
    m_sha = sha;
    m_hashAside = fd >= 0 && m_helpers.fileHash && m_helpers.hasher && entry.size >= hashAsideBytes;
    // A big file's chunks are cut beside its hash, off the thread that inflates and writes.
    const bool chunked = m_helpers.chunks && fd >= 0 && entry.size >= quint64(lkChunkedFileMinimum);
    if (chunked && !chunker)
        chunker = std::make_unique<LKChunker>();
    if (!chunked)
        chunker.reset();
    m_chunkAside = chunked && (m_helpers.chunker || m_hashAside);
    m_chunker.reset();
    std::unique_ptr<LKChunker> hasherChunks;
    if (!m_chunkAside)
        m_chunker = std::move(chunker); // null for a small file
    else if (m_helpers.chunker)
        m_helpers.chunker->beginChunks(std::move(chunker));
    else
        hasherChunks = std::move(chunker);
    if (m_hashAside)
        m_helpers.hasher->begin(m_sha, std::move(hasherChunks));
    m_kept.clear();
    m_sinceCheckpoint = 0;
    m_stopDue = false;
    m_window.clear();
    m_recent.clear();
    m_recentEnd = 0;
    fault = Fault::none;
    errnum = 0;
    why.clear();
}

bool LKEntryWriter::resume(const LKZipDirectoryEntry& e, const LKEntryCheckpoint& c, int fd)
{
    const bool deflate = e.method == 8;
    if (!(deflate || e.method == 0) || c.compressedLeft == 0 ||
        c.compressedLeft > e.compressedSize || c.resumeAt <= e.offset || c.written > e.size ||
        c.bits < 0 || c.bits > 7 || c.bitValue < 0 || c.bitValue >= (1 << c.bits) ||
        (deflate && c.window.size() != std::min<qint64>(windowBytes, qint64(c.written))) ||
        (!deflate && (c.compressedLeft != e.size - c.written || !c.window.isEmpty())))
        return false;
    LKResumableSha256 sha;
    if (m_helpers.fileHash && !sha.restore(c.fileHashState))
        return false;
    // The bytes are taken only while they are still the ones the checkpoint hashed: synced
    // before it was kept, they differ only when something else changed them. A big file's
    // chunker gets the same bytes as they are read for that.
    LKSha256 kept;
    auto chunker = m_helpers.chunks && e.size >= quint64(lkChunkedFileMinimum)
                       ? std::make_unique<LKChunker>()
                       : nullptr;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || quint64(st.st_size) < c.written ||
        ::ftruncate(fd, off_t(c.written)) != 0 ||
        (m_helpers.fileHash &&
         (lkFeedChunker(fd, 0, qint64(c.written), chunker.get(), &kept) != 0 ||
          kept.hex() != sha.hex())) ||
        ::lseek(fd, 0, SEEK_END) != off_t(c.written))
        return false;
    begin(e, c.resumeAt, fd, sha, std::move(chunker));
    m_inflater = deflate ? LKInflater::resume(c.bits, c.bitValue, c.window) : nullptr;
    m_compressedLeft = c.compressedLeft;
    m_dataEnd = c.resumeAt + c.compressedLeft;
    m_written = c.written;
    m_crc = c.crc;
    m_window = c.window;
    return true;
}

QString LKEntryWriter::name() const
{
    return QString::fromUtf8(m_entry.name);
}

bool LKEntryWriter::failArchive(const QString& reason)
{
    if (fault == Fault::none) {
        fault = Fault::archive;
        why = reason;
    }
    return false;
}

bool LKEntryWriter::failDisk(int err)
{
    if (fault == Fault::none) {
        fault = Fault::disk;
        errnum = err;
    }
    return false;
}

bool LKEntryWriter::write(const char* data, size_t size)
{
    if (fault != Fault::none)
        return false;
    if (size > m_compressedLeft)
        return failArchive(QStringLiteral("\"%1\" runs past its data").arg(name()));
    m_compressedLeft -= size;
    const quint64 inputEnd = m_dataEnd - m_compressedLeft;
    const quint64 inputStart = inputEnd - size;
    m_sinceCheckpoint += size;
    const bool due = m_fd >= 0 && checkpointDue() && m_compressedLeft > 0;
    if (!m_inflater) {
        if (!output(data, size))
            return false;
        return !due || checkpoint(inputEnd);
    }
    if (!due)
        return inflateSome(data, size, inputEnd);
    for (size_t at = 0; at < size; at += probeBytes) {
        const size_t piece = std::min(probeBytes, size - at);
        if (!inflateSome(data + at, piece, inputStart + at + piece))
            return false;
        if (!checkpointDue()) // taken
            return at + piece == size ||
                   inflateSome(data + at + piece, size - at - piece, inputEnd);
    }
    return true;
}

bool LKEntryWriter::copy(int fd, qint64 from, quint64 length, quint32 crc)
{
    if (fault != Fault::none)
        return false;
    if (m_inflater || m_fd < 0 || m_helpers.fileHash || m_chunker || m_chunkAside)
        return failArchive(QStringLiteral("\"%1\" cannot be copied into").arg(name()));
    if (length > m_compressedLeft || length > m_entry.size - m_written)
        return failArchive(QStringLiteral("\"%1\" runs past its data").arg(name()));
    if (const int err = lkCopyFileRange(fd, from, m_fd, qint64(length)))
        return failDisk(err);
    m_compressedLeft -= length;
    m_sinceCheckpoint += length;
    m_crc = quint32(crc32_combine(m_crc, crc, z_off_t(length)));
    m_written += length;
    startWriteback();
    return true;
}

// Inflates input that ends at inputEnd in the archive, taking a checkpoint at the first
// point between blocks once one is due.
bool LKEntryWriter::inflateSome(const char* data, size_t size, quint64 inputEnd)
{
    if (m_streamEnded)
        return size == 0 || failArchive(QStringLiteral("bytes after the deflate stream"));
    // Kept without gaps: a header's first byte is looked up counting back from inputEnd.
    if (size >= size_t(recentBytes)) {
        m_recent = QByteArray(data + size - size_t(recentBytes), recentBytes);
    } else {
        m_recent.append(data, qsizetype(size));
        if (m_recent.size() > 2 * recentBytes)
            m_recent.remove(0, m_recent.size() - recentBytes);
    }
    m_recentEnd = inputEnd;
    m_inflater->setInput(data, size);
    for (;;) {
        // A stop waiting for its next block goes on through the cancel that asked for it.
        if (!m_stopDue && m_helpers.cancel && m_helpers.cancel->load(std::memory_order_relaxed)) {
            fault = Fault::cancelled;
            return false;
        }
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
        if (m_fd >= 0 && checkpointDue() && m_inflater->accessPoint(&bitsBack) &&
            !checkpoint(inputEnd))
            return false;
        const size_t left = m_inflater->inputLeft();
        if (produced < outBytes && left == 0)
            return true;
        if (produced == 0 && left == before)
            return failArchive(QStringLiteral("bad deflate data")); // no way forward
    }
}

// Offers where the file can be continued: for a stored one right at inputEnd, for a
// deflated one at the block header the inflater stands before. The file's bytes reach the
// disk first, so a power cut cannot leave a checkpoint over bytes that never got there.
bool LKEntryWriter::checkpoint(quint64 inputEnd)
{
    LKEntryCheckpoint c;
    c.resumeAt = inputEnd;
    if (m_inflater) {
        quint64 bitsBack = 0;
        if (!m_inflater->accessPoint(&bitsBack) || bitsBack > inputEnd * 8)
            return true;
        const quint64 position = inputEnd * 8 - bitsBack; // in bits
        const quint64 byte = position / 8;
        const int used = int(position % 8);
        // The byte whose last bits start the header must still be at hand (else the next
        // header will do).
        if (used && (byte >= m_recentEnd || m_recentEnd - byte > quint64(m_recent.size())))
            return true;
        c.resumeAt = used ? byte + 1 : byte;
        c.bits = used ? 8 - used : 0;
        c.bitValue =
            used ? quint8(m_recent[m_recent.size() - qsizetype(m_recentEnd - byte)]) >> used : 0;
        c.window = m_window.right(windowBytes);
    }
    if (c.resumeAt >= m_dataEnd)
        return true;
    c.compressedLeft = m_dataEnd - c.resumeAt;
    c.written = m_written;
    c.crc = m_crc;
    c.fileHashState = fileHash().state();
    if (::fdatasync(m_fd) != 0)
        return failDisk(errno);
    switch (m_helpers.save ? m_helpers.save(c) : Saved::skipped) {
    case Saved::saved:
        m_sinceCheckpoint = 0;
        m_stopDue = false;
        return true;
    case Saved::skipped:
        return true;
    case Saved::failed:
        fault = Fault::owner;
        return false;
    }
    return true;
}

bool LKEntryWriter::stopCheckpoint()
{
    if (fault != Fault::none && fault != Fault::cancelled)
        return false;
    if (m_fd < 0 || m_compressedLeft == 0 || m_streamEnded ||
        m_sinceCheckpoint < stopCheckpointBytes)
        return true;
    // A deflated file: at once when the inflater stands between blocks, else at the next
    // point write() reaches.
    m_stopDue = m_inflater != nullptr;
    return checkpoint(m_dataEnd - m_compressedLeft);
}

LKResumableSha256 LKEntryWriter::fileHash()
{
    if (m_hashAside)
        m_sha = m_helpers.hasher->result();
    return m_sha;
}

QString LKEntryWriter::fileSha256()
{
    return m_helpers.fileHash ? fileHash().hex() : QString();
}

QList<LKChunk> LKEntryWriter::takeChunks()
{
    if (m_chunkAside) {
        m_chunkAside = false;
        LKFileHasher* cutter = m_helpers.chunker ? m_helpers.chunker : m_helpers.hasher;
        QList<LKChunk> chunks = cutter->takeChunks();
        return m_written == m_entry.size ? chunks : QList<LKChunk>();
    }
    if (!m_chunker || m_written != m_entry.size)
        return {};
    return std::exchange(m_chunker, nullptr)->finish();
}

// Starts writing the file's pages out once enough of them have come since the last start.
void LKEntryWriter::startWriteback()
{
    if (m_helpers.writeback && m_written - m_flushed >= writebackBytes) {
        m_helpers.writeback->start(m_fd, m_flushed);
        m_flushed = m_written;
    }
}

bool LKEntryWriter::output(const char* data, size_t size)
{
    if (size > m_entry.size - m_written)
        return failArchive(QStringLiteral("\"%1\" is longer than announced").arg(name()));
    m_crc = lkFastCrc32(m_crc, data, size);
    m_written += size;
    if (m_fd < 0) {
        m_kept.append(data, qsizetype(size));
        return true;
    }
    if (m_hashAside)
        m_helpers.hasher->update(data, size);
    else if (m_helpers.fileHash)
        m_sha.update(data, size);
    if (m_chunkAside && m_helpers.chunker)
        m_helpers.chunker->update(data, size);
    if (m_chunker)
        m_chunker->feed(data, qint64(size));
    if (const int err = lkWriteAll(m_fd, data, size))
        return failDisk(err);
    startWriteback();
    if (m_inflater) {
        // The last output, which continuing a deflate stream needs.
        const qsizetype last = std::min<qsizetype>(qsizetype(size), windowBytes);
        m_window.append(data + size - size_t(last), last);
        if (m_window.size() > 2 * windowBytes)
            m_window.remove(0, m_window.size() - windowBytes);
    }
    return true;
}

bool LKEntryWriter::end()
{
    if (fault != Fault::none)
        return false;
    // What the inflater still holds; short of the stream's end the entry is shorter than
    // announced.
    if (m_inflater && !m_streamEnded) {
        if (!m_inflater->drain(m_out.get(), outBytes, [this](const char* data, size_t size) {
                return output(data, size);
            }))
            return failArchive(QStringLiteral("\"%1\" is shorter than announced").arg(name()));
        m_streamEnded = true;
    }
    if (m_written != m_entry.size || m_crc != m_entry.crc)
        return failArchive(QStringLiteral("\"%1\" is not the announced data: %2 bytes with "
                                          "CRC-32 %3, the directory says %4 bytes with CRC-32 %5")
                               .arg(name())
                               .arg(m_written)
                               .arg(m_crc, 8, 16, QLatin1Char('0'))
                               .arg(m_entry.size)
                               .arg(m_entry.crc, 8, 16, QLatin1Char('0')));
    m_inflater.reset();
    return true;
}
