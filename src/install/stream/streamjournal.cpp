/*
 * Keeps an append-only log of how far a stream has got and reads it back later. create or reopen
 * sets the descriptor; append and appendCheckpoint hand a serialised payload to appendRecord,
 * which writes it on the caller's thread and wakes syncLoop to call fdatasync. The mutex guards
 * the flags and the error the two threads share, while the write and the fdatasync run outside it.
 * parse replays the records into one LKJournalState, whose length tells reopen where to go on.
 */
#include "install/stream/streamjournal.h"

#include "install/remotezip/resumablesha256.h"
#include "platform/files.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char magic[8] = {'L', 'K', 'S', 'T', 'R', 'M', '0', '1'};
constexpr char recordStart = 1;
// Progress whose files carry no chunks, as journals before the chunks were kept have it.
constexpr char recordProgress = 2;
constexpr char recordCheckpoint = 3;
constexpr char recordProgressChunks = 4;
constexpr int digestBytes = 32;
constexpr qint64 largestJournal = qint64(1) << 30;

// readFiles takes the fields back in this same order, and the stream stores no field names, so a
// changed layout needs a record type of its own for journals already on disk to stay readable.
void writeFiles(QDataStream& out, const QList<LKListedFile>& files)
{
    out << qint64(files.size());
    for (const LKListedFile& file : files)
        out << file.path << file.size << file.crc32 << file.sha256.toHex() << file.mode
            << file.mtimeNs << file.inode
            << (file.chunks.isEmpty() ? QByteArray() : lkEncodeChunks(file.chunks));
}

bool readFiles(QDataStream& in, bool withChunks, QList<LKListedFile>* files)
{
    qint64 count = 0;
    in >> count;
    // The status check ends the loop at the first read past the payload, so a count larger than
    // the data can fill doesn't run on.
    for (qint64 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        LKListedFile file;
        QString sha256;
        in >> file.path >> file.size >> file.crc32 >> sha256 >> file.mode >> file.mtimeNs >>
            file.inode;
        const std::optional<LKSha256Digest> digest = LKSha256Digest::fromHex(sha256);
        if (!digest)
            return false;
        file.sha256 = *digest;
        QByteArray chunks;
        if (withChunks)
            in >> chunks;
        if (!chunks.isEmpty()) {
            std::optional<QList<LKChunk>> decoded = lkDecodeChunks(chunks, file.size);
            if (!decoded)
                return false;
            file.chunks = std::move(*decoded);
        }
        *files << file;
    }
    return count >= 0 && in.status() == QDataStream::Ok;
}

} // namespace

LKStreamJournal::~LKStreamJournal()
{
    // syncLoop looks at m_stop before m_due, so the flush has to finish first, or the last records
    // could miss their fdatasync.
    flush();
    if (m_syncer.joinable()) {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_syncer.join();
    }
    if (m_fd >= 0)
        ::close(m_fd);
}

int LKStreamJournal::flush()
{
    std::unique_lock lock(m_mutex);
    // m_due turns false when an fdatasync starts, not when it ends, so both flags are needed.
    // Before the first record there is no syncer thread, both are false and this returns at once.
    m_changed.wait(lock, [this] { return !m_due && !m_syncing; });
    return m_error;
}

void LKStreamJournal::syncLoop()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_stop || m_due; });
        if (m_stop)
            return;
        // Records appended while this flush runs wait for the next one.
        m_due = false;
        m_syncing = true;
        // Unlocked, so that appendRecord can set m_due again during a slow fdatasync; the loop
        // then makes another round for that record.
        lock.unlock();
        const int e = ::fdatasync(m_fd) == 0 ? 0 : errno;
        lock.lock();
        m_syncing = false;
        // The first error stays until release() clears it, so a later fdatasync that succeeds
        // doesn't hide it.
        if (e && !m_error)
            m_error = e;
        m_changed.notify_all();
    }
}

std::optional<LKJournalState> LKStreamJournal::read(const QString& path, const QByteArray& identity)
{
    return parse(path, &identity);
}

quint64 LKStreamJournal::received(const QString& path)
{
    const std::optional<LKJournalState> state = parse(path, nullptr);
    if (!state)
        return 0;
    LKResumableSha256 hash;
    // hashState only reaches the start of the entry a checkpoint stands inside, so the
    // checkpoint's state is preferred.
    const QByteArray& kept =
        state->checkpoint ? state->checkpoint->archiveHashState : state->hashState;
    return hash.restore(kept) ? hash.fed() : 0;
}

// Any archive's journal when identity is null.
std::optional<LKJournalState> LKStreamJournal::parse(const QString& path,
                                                     const QByteArray* identity)
{
    const std::optional<QByteArray> read = lkReadOwnFile(path, largestJournal);
    if (!read || !read->startsWith(QByteArray(magic, sizeof magic)))
        return std::nullopt;
    const QByteArray& bytes = *read;

    LKJournalState state;
    bool started = false;
    qsizetype at = sizeof magic;
    while (at < bytes.size()) {
        // Each record: its length, its type and payload, and the SHA-256 of both. A torn or
        // damaged one ends the journal: what it would have recorded is done again.
        quint32 length = 0;
        if (bytes.size() - at >= 4)
            std::memcpy(&length, bytes.constData() + at, 4);
        // The length counts type, payload and digest, so 33 is the least: a payload of 10 bytes
        // gives a length of 43 and, with the prefix, a record of 47. The first test also keeps the
        // unsigned subtraction in the last one from wrapping around.
        if (bytes.size() - at < 4 || length < 1 + digestBytes ||
            length > quint64(bytes.size() - at - 4))
            break;
        const QByteArray body = bytes.mid(at + 4, length - digestBytes);
        if (QCryptographicHash::hash(body, QCryptographicHash::Sha256) !=
            bytes.mid(at + 4 + body.size(), digestBytes))
            break;
        at += 4 + length;

        QDataStream in(body.mid(1));
        in.setVersion(QDataStream::Qt_6_4);
        // Only the first record may be a start record: a second one, or any other type before it,
        // falls through to the refusal in the last branch.
        if (body[0] == recordStart && !started) {
            QByteArray named;
            in >> named;
            if (identity && named != *identity)
                return std::nullopt;
            started = true;
        } else if ((body[0] == recordProgress || body[0] == recordProgressChunks) && started) {
            qint32 done = 0;
            QByteArray hashState;
            in >> done >> hashState;
            if (!readFiles(in, body[0] == recordProgressChunks, &state.files) || done < state.done)
                return std::nullopt;
            // With done at 3 and a checkpoint inside entry 3, progress to 4 makes the checkpoint
            // obsolete, while another progress record at 3 leaves it standing.
            if (done > state.done)
                state.checkpoint.reset();
            state.done = done;
            state.hashState = hashState;
        } else if (body[0] == recordCheckpoint && started) {
            LKEntryCheckpoint c;
            in >> c.index >> c.resumeAt >> c.compressedLeft >> c.written >> c.crc >>
                c.fileHashState >> c.archiveHashState >> c.bits >> c.bitValue >> c.window;
            if (c.index != state.done)
                return std::nullopt;
            state.checkpoint = c;
        } else {
            return std::nullopt;
        }
        // A record whose checksum holds was written so: one that does not parse is no tear.
        if (in.status() != QDataStream::Ok || !in.atEnd())
            return std::nullopt;
        // Moves on only after a record has been accepted, so it marks the point where reopen() may
        // cut off a torn tail.
        state.length = at;
    }
    if (!started)
        return std::nullopt;
    return state;
}

void LKStreamJournal::release()
{
    flush();
    std::lock_guard lock(m_mutex);
    // After flush() the syncer is idle, so no fdatasync is running on the descriptor being closed.
    // The thread itself lives on and serves the next journal.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_error = 0;
}

int LKStreamJournal::create(const QString& path, const QByteArray& identity)
{
    release();
    const QByteArray name = QFile::encodeName(path);
    // Removing first replaces a link at the name rather than writing through it.
    if (::unlink(name.constData()) != 0 && errno != ENOENT)
        return errno;
    m_fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                  0600);
    if (m_fd < 0)
        return errno;
    // The magic gets no flush of its own: the fdatasync that follows the start record covers it.
    if (const int e = lkWriteAll(m_fd, magic, sizeof magic))
        return e;
    QByteArray payload;
    QDataStream out(&payload, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_4);
    out << identity;
    return appendRecord(recordStart, payload);
}

int LKStreamJournal::reopen(const QString& path, qint64 length)
{
    release();
    m_fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (m_fd < 0)
        return errno;
    // A torn record left there would hide every record after it.
    struct stat st;
    if (::fstat(m_fd, &st) != 0)
        return errno;
    // A shorter file no longer holds all the records that were read, and ftruncate would fill the
    // gap with zeros.
    if (st.st_size < length)
        return EIO;
    if (st.st_size > length && ::ftruncate(m_fd, length) != 0)
        return errno;
    return 0;
}

int LKStreamJournal::append(int done, const QByteArray& hashState,
                            const QList<LKListedFile>& newFiles)
{
    QByteArray payload;
    QDataStream out(&payload, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_4);
    out << qint32(done) << hashState;
    writeFiles(out, newFiles);
    return appendRecord(recordProgressChunks, payload);
}

int LKStreamJournal::appendCheckpoint(const LKEntryCheckpoint& c)
{
    QByteArray payload;
    QDataStream out(&payload, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_4);
    out << qint32(c.index) << c.resumeAt << c.compressedLeft << c.written << c.crc
        << c.fileHashState << c.archiveHashState << c.bits << c.bitValue << c.window;
    return appendRecord(recordCheckpoint, payload);
}

int LKStreamJournal::appendRecord(char type, const QByteArray& payload)
{
    if (m_fd < 0)
        return EBADF;
    const QByteArray body = type + payload;
    const QByteArray digest = QCryptographicHash::hash(body, QCryptographicHash::Sha256);
    const quint32 length = quint32(body.size() + digest.size());
    const QByteArray record = QByteArray(reinterpret_cast<const char*>(&length), 4) + body + digest;
    // Written before m_due is set: the other way round, an fdatasync could clear the flag without
    // covering this record.
    if (const int e = lkWriteAll(m_fd, record.constData(), size_t(record.size())))
        return e;
    if (!m_syncer.joinable())
        m_syncer = std::thread([this] { syncLoop(); });
    std::lock_guard lock(m_mutex);
    m_due = true;
    m_changed.notify_all();
    // A flush that failed fails the next record.
    return m_error;
}
