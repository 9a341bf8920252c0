/*
 * Builds one file of an archive in the staging folder from chunks of installed files and chunks
 * fetched by range. run() opens the file, anew or from its checkpoint, takes the plan's pieces in
 * order through copy() or fetch(), and lets finish() seal it. Both feed one LKEntryWriter, whose
 * written() alone says how far the file has come. No chunk is written before its digest matches.
 * What does not fit the plan, the manifest or the archive ends as refused; disk trouble ends as
 * failed.
 */
#include "install/delta/chunkassembly.h"

#include "install/delta/chunkcheck.h"
#include "install/net/rangefetch.h"
#include "install/place/stagingtree.h"
#include "install/remotezip/entrywriter.h"
#include "install/remotezip/filecheckpoint.h"
#include "install/remotezip/writeback.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/log.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Installed bytes are checked and copied this much at a time, so a checkpoint and a Cancel
// come between.
constexpr qint64 copySpan = 16 * 1024 * 1024;

using How = LKAssemblyOutcome::How;

// Lives for one lkAssemble() call. It cannot be copied, as the writer's callback holds this
// object's address and the destructor closes m_fd.
class Assembler
{
public:
    Assembler(const LKZipDirectoryEntry& entry, const LKAssembly& assembly,
              const QList<LKChunkSource>& sources, const LKAssemblyContext& context)
        : m_entry(entry), m_assembly(assembly), m_sources(sources), m_context(context),
          m_fetch(context.url, context.archiveSize, context.timings, context.cancel),
          // The chunks are the manifest's, and each is checked against its digest: none cut
          // again, no SHA-256 of the whole file.
          m_writer({nullptr, &m_writeback, context.cancel,
                    [this](LKEntryCheckpoint& at) { return save(at); }, nullptr, false, false})
    {
        m_fetch.expect(context.etag, context.lastModified);
        m_fetch.onRetry = context.onRetry;
        // Chunk lengths 100, 150 and 50 give the starts 0, 100 and 250. The list is in rising
        // order, which the upper_bound() lookups below need.
        qint64 at = 0;
        for (const LKChunk& chunk : assembly.chunks) {
            m_starts.append(at);
            at += chunk.length;
        }
    }
    ~Assembler()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Assembler(const Assembler&) = delete;
    Assembler& operator=(const Assembler&) = delete;

    LKAssemblyOutcome run();

private:
    // Each outcome carries the error so far and the bytes fetched, so m_error must be set before
    // the call. The listed file goes only with done.
    LKAssemblyOutcome outcome(How how, const QString& why = {}) const
    {
        LKAssemblyOutcome o;
        o.how = how;
        o.why = why;
        o.error = m_error;
        o.fetched = m_fetched;
        if (how == How::done)
            o.file = listed();
        return o;
    }
    LKAssemblyOutcome failDisk(int err, const QString& path)
    {
        m_error = lkPosixError(err, path);
        return outcome(How::failed);
    }
    bool cancelled() const { return m_context.cancel && m_context.cancel->load(); }
    void stop(const char* point) const
    {
        if (m_context.testStop)
            m_context.testStop(point);
    }
    // The staged file may have another name than the one in the archive; checkpoints and the
    // listed file keep m_assembly.path.
    QString name() const { return m_context.file.isEmpty() ? m_assembly.path : m_context.file; }
    QString stagedPath() const { return m_context.stagingDir + u'/' + name(); }
    // What ties a checkpoint to this file of this very archive. openFile() compares these fields
    // one by one, so a field added here must be compared there too.
    LKFileCheckpoint base() const
    {
        LKFileCheckpoint c;
        c.uuid = m_context.uuid;
        c.validator = m_context.etag.isEmpty() ? m_context.lastModified : m_context.etag;
        c.archiveSize = m_context.archiveSize;
        c.path = m_assembly.path;
        c.sha256 = m_assembly.sha256.toHex();
        c.at.index = m_assembly.entry;
        return c;
    }
    LKEntryWriter::Saved save(LKEntryCheckpoint& at);
    // For these steps nullopt means go on, and a value ends run() with that outcome. From
    // openFile() the value can also be done.
    std::optional<LKAssemblyOutcome> openFile(int parent, const QByteArray& leaf);
    std::optional<LKAssemblyOutcome> readHeader();
    std::optional<LKAssemblyOutcome> copy(const LKChunkPiece& piece, qint64 from);
    std::optional<LKAssemblyOutcome> fetch(const LKChunkPiece& piece, qint64 from);
    std::optional<LKAssemblyOutcome> writerFailed();
    LKAssemblyOutcome finish();
    bool whole(const LKFileCheckpoint& c, int parent, const QByteArray& leaf);
    bool resume(LKEntryCheckpoint at, int fd);
    LKListedFile listed() const
    {
        LKListedFile file;
        file.path = m_assembly.path;
        file.size = qint64(m_entry.size);
        file.crc32 = m_entry.crc;
        file.sha256 = m_assembly.sha256;
        // Must stay the mode that finish() sets, as a later check compares the two exactly. The
        // owner can always read and write: 0444 becomes 0644.
        file.mode = (m_entry.mode & 0777) | 0600;
        file.chunks = m_assembly.chunks;
        return file;
    }

    // References to lkAssemble()'s arguments, which have to outlive the assembler.
    const LKZipDirectoryEntry& m_entry;
    const LKAssembly& m_assembly;
    const QList<LKChunkSource>& m_sources;
    const LKAssemblyContext& m_context;
    LKRangeFetch m_fetch;
    LKWriteback m_writeback;
    LKEntryWriter m_writer;
    QList<qint64> m_starts; // of the chunks
    // The archive offset of the file's first byte. Byte n of the file is taken from m_dataStart +
    // n, which holds only for an entry stored without compression.
    quint64 m_dataStart = 0;
    // Owned here once openFile() succeeds; finish() takes it back out to close it itself.
    int m_fd = -1;
    LKError m_error;
    // Bytes received, headers included; copied chunks don't count.
    quint64 m_fetched = 0;
};

// The writer's callback: completes its position with what names the file and the archive. On a
// failure the error is kept in m_error, since the writer only learns that saving failed.
LKEntryWriter::Saved Assembler::save(LKEntryCheckpoint& at)
{
    LKFileCheckpoint c = base();
    at.index = m_assembly.entry;
    c.at = at;
    if (const int err = lkSaveFileCheckpoint(m_context.checkpointPath, c)) {
        m_error = lkPosixError(err, m_context.checkpointPath);
        return LKEntryWriter::Saved::failed;
    }
    stop("chunk-checkpoint");
    return LKEntryWriter::Saved::saved;
}

std::optional<LKAssemblyOutcome> Assembler::writerFailed()
{
    // Turns the writer's fault into an outcome. For owner no error is set here, because save() has
    // left its own in m_error. Callers that dereference the result count on a failed writer call
    // having set a fault.
    switch (m_writer.fault) {
    case LKEntryWriter::Fault::none:
        return std::nullopt;
    case LKEntryWriter::Fault::archive:
        return outcome(How::refused, m_writer.why);
    case LKEntryWriter::Fault::disk:
        return failDisk(m_writer.errnum, stagedPath());
    case LKEntryWriter::Fault::cancelled:
        return outcome(How::cancelled);
    case LKEntryWriter::Fault::owner:
        return outcome(How::failed);
    }
    return outcome(How::failed);
}

// The local header's length decides where the data starts; its name and extra field may
// differ from the directory's.
std::optional<LKAssemblyOutcome> Assembler::readHeader()
{
    QByteArray header;
    const quint64 last = m_context.archiveSize - 1;
    // Asks again only when the header is longer than the first guess. With 64 bytes asked for and
    // a header of 86, the second request covers bytes 64 to 85. min() keeps a request from passing
    // the archive's end.
    for (qsizetype wanted = qsizetype(lkLocalHeaderRequest(m_entry)); header.size() < wanted;) {
        const quint64 from = m_entry.offset + quint64(header.size());
        QByteArray more;
        const LKRangeFetch::Got got =
            m_fetch.fetch(from, std::min(last, m_entry.offset + quint64(wanted) - 1), &more);
        if (got == LKRangeFetch::Got::fallback)
            return outcome(How::refused, m_fetch.why);
        if (got != LKRangeFetch::Got::bytes) {
            m_error = m_fetch.error;
            return outcome(cancelled() ? How::cancelled : How::failed);
        }
        m_fetched += quint64(more.size());
        header += more;
        const qsizetype length = lkLocalHeaderLength(header);
        // Bytes beyond the header are cut off, because its size gives m_dataStart. An empty answer
        // ends the loop too, and headerProblem() then judges what came.
        if (length <= header.size() || more.isEmpty()) {
            header.truncate(length);
            break;
        }
        wanted = length;
    }
    if (const QString problem = LKEntryWriter::headerProblem(header, m_entry); !problem.isEmpty())
        return outcome(How::refused, problem);
    m_dataStart = m_entry.offset + quint64(header.size());
    stop("chunk-header");
    return std::nullopt;
}

std::optional<LKAssemblyOutcome> Assembler::openFile(int parent, const QByteArray& leaf)
{
    // Taken up from the checkpoint when it is this file's and the bytes before it still hash
    // as it says; otherwise written anew.
    if (const std::optional<LKFileCheckpoint> c = lkLoadFileCheckpoint(m_context.checkpointPath)) {
        const LKFileCheckpoint expected = base();
        const bool ours = c->uuid == expected.uuid && c->validator == expected.validator &&
                          c->archiveSize == expected.archiveSize && c->path == expected.path &&
                          c->sha256 == expected.sha256 && c->at.index == expected.at.index;
        // compressedLeft 0 marks a file with nothing left to fetch, as finish() records it; the
        // bytes are still checked before that is believed.
        if (ours && c->at.compressedLeft == 0 && whole(*c, parent, leaf))
            return outcome(How::done);
        const int fd = ours && c->at.compressedLeft > 0
                           ? ::openat(parent, leaf.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC)
                           : -1;
        if (fd >= 0 && resume(c->at, fd)) {
            m_fd = fd;
            // resume() moves its own copy of the checkpoint back, both numbers by the same amount,
            // so their difference here is still the start of the data.
            m_dataStart = c->at.resumeAt - c->at.written;
            qCInfo(lkLog).noquote()
                << "delta: assembling" << m_assembly.path << "on from" << c->at.written << "bytes";
            return std::nullopt;
        }
        if (fd >= 0)
            ::close(fd);
    }
    // The old checkpoint goes before the old file does. Otherwise a stop in between could leave it
    // describing bytes of a file begun anew.
    lkRemoveOwnFile(m_context.checkpointPath);
    if (std::optional<LKAssemblyOutcome> failed = readHeader())
        return failed;
    // With the old name gone, O_EXCL makes sure the writer gets a file created here, never one
    // that was already there or a link's target.
    if (::unlinkat(parent, leaf.constData(), 0) != 0 && errno != ENOENT)
        return failDisk(errno, stagedPath());
    m_fd = ::openat(parent, leaf.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
    if (m_fd < 0)
        return failDisk(errno, stagedPath());
    m_writer.start(m_entry, m_dataStart, m_fd);
    return std::nullopt;
}

// Whether the file recorded whole still has the size and each chunk: then nothing is fetched.
bool Assembler::whole(const LKFileCheckpoint& c, int parent, const QByteArray& leaf)
{
    const int fd = ::openat(parent, leaf.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    // fd is tested first, so st is read only after a successful fstat(). A wrong size skips the
    // reading and counts as a bad first chunk.
    const bool same = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                      quint64(st.st_size) == m_entry.size && c.at.written == m_entry.size;
    const LKChunkCheck check =
        same ? lkCheckChunks(fd, 0, m_assembly.chunks, 0, m_assembly.chunks.size())
             : LKChunkCheck{.bad = 0};
    if (fd >= 0)
        ::close(fd);
    return check.ok() && check.crc == m_entry.crc;
}

// The file kept by a checkpoint, up to the last chunk it holds whole, is taken up when each of
// those chunks still has its digest; the writer goes on after them.
bool Assembler::resume(LKEntryCheckpoint at, int fd)
{
    // A file already full has nothing to go on with, and resumeAt below written would make the
    // unsigned data start wrap around.
    if (at.written >= m_entry.size || at.resumeAt < at.written)
        return false;
    // The number of chunks wholly before the mark. With starts 0, 100 and 250 and 180 bytes
    // written, upper_bound() finds index 2, so kept is 1.
    const qsizetype kept =
        std::upper_bound(m_starts.cbegin(), m_starts.cend(), qint64(at.written)) -
        m_starts.cbegin() - 1;
    const LKChunkCheck check = lkCheckChunks(fd, 0, m_assembly.chunks, 0, kept);
    if (!check.ok())
        return false;
    // Goes back to the start of the chunk that was cut: from 180 to 100, so back is 80. The three
    // numbers move together, and the CRC is replaced by that of the kept chunks, as the saved one
    // covered the 80 bytes too.
    const quint64 back = at.written - quint64(m_starts[kept]);
    at.written -= back;
    at.resumeAt -= back;
    at.compressedLeft += back;
    at.crc = check.crc;
    return m_writer.resume(m_entry, at, fd);
}

std::optional<LKAssemblyOutcome> Assembler::copy(const LKChunkPiece& piece, qint64 from)
{
    const LKChunkSource& source = m_sources[piece.source];
    const int gameFd = lkOpenOwnFolder(m_context.gameDir);
    if (gameFd < 0)
        return failDisk(errno, m_context.gameDir);
    LKStagingTree game(gameFd);
    const QStringList parts = source.path.split(u'/');
    int err = 0;
    const int folder = game.parent(parts, false, &err);
    // O_NONBLOCK keeps the open from hanging should a pipe stand in the file's place.
    const int fd = folder < 0 ? -1
                              : ::openat(folder, QFile::encodeName(parts.last()).constData(),
                                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    // The plan was made for this very file, so its size, inode and time must be unchanged. A
    // missing file or folder leaves fd at -1 and ends as refused too.
    const bool same = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                      st.st_size == source.size && quint64(st.st_ino) == source.inode &&
                      lkMtimeNs(st) == source.mtimeNs;
    if (!same) {
        if (fd >= 0)
            ::close(fd);
        return outcome(How::refused, QStringLiteral("%1 changed since the plan").arg(source.path));
    }
    // Each installed chunk is taken only with the digest the manifest states for it: a span
    // of them checked on all cores, then copied by the kernel.
    qsizetype chunk =
        std::upper_bound(m_starts.cbegin(), m_starts.cend(), from) - m_starts.cbegin() - 1;
    qint64 at = from;
    const qint64 end = piece.at + piece.length;
    std::optional<LKAssemblyOutcome> result;
    if (m_starts[chunk] != from) // the writer stands between chunks only
        result = outcome(How::refused, QStringLiteral("%1 stopped inside a chunk").arg(name()));
    while (at < end && !result) {
        if (cancelled()) {
            result = outcome(How::cancelled);
            break;
        }
        // Takes whole chunks until the span reaches copySpan or the piece ends. Three chunks of 10
        // MiB give a first span of 20 MiB: after one chunk 10 is still below 16, after two it is
        // not.
        qsizetype last = chunk;
        qint64 spanEnd = m_starts[chunk];
        while (last < m_starts.size() && spanEnd < end && spanEnd - at < copySpan)
            spanEnd += m_assembly.chunks[last++].length;
        // Moves a place in the new file to the same place in the source. A piece at 100 taken from
        // 4000 has its chunk at 250 at 4150.
        const qint64 sourceAt = piece.sourceAt + (m_starts[chunk] - piece.at);
        const LKChunkCheck check = lkCheckChunks(fd, sourceAt, m_assembly.chunks, chunk, last);
        if (check.error)
            result = failDisk(check.error, m_context.gameDir + u'/' + source.path);
        else if (!check.ok())
            result =
                outcome(How::refused, QStringLiteral("the chunk of %1 at %2 is not the one "
                                                     "the plan took")
                                          .arg(source.path)
                                          .arg(sourceAt + m_starts[check.bad] - m_starts[chunk]));
        else if (!m_writer.copy(fd, sourceAt, quint64(spanEnd - m_starts[chunk]), check.crc))
            result = writerFailed();
        at = spanEnd;
        chunk = last;
    }
    ::close(fd);
    // One checkpoint for the run: copying it again would fetch nothing.
    if (!result && !m_writer.stopCheckpoint())
        result = writerFailed();
    if (!result)
        stop("chunk-copied");
    return result;
}

// The piece's chunks from the one holding `from`, each checked against its digest before its
// bytes (those from `from` on) reach the file.
std::optional<LKAssemblyOutcome> Assembler::fetch(const LKChunkPiece& piece, qint64 from)
{
    // The chunk that holds `from`. The request starts at that chunk's beginning, since a digest
    // can only be checked over the whole chunk.
    qsizetype chunk =
        std::upper_bound(m_starts.cbegin(), m_starts.cend(), from) - m_starts.cbegin() - 1;
    const qint64 first = m_starts[chunk];
    const qint64 end = piece.at + piece.length;
    QByteArray buffer;
    std::optional<LKAssemblyOutcome> result;
    const LKRangeFetch::Got got = m_fetch.fetch(
        m_dataStart + quint64(first), m_dataStart + quint64(end) - 1,
        [&](const char* data, size_t size) {
            m_fetched += size;
            while (size > 0) {
                const LKChunk& c = m_assembly.chunks[chunk];
                // Chunks and network blocks don't line up, so buffer lives across the calls. With
                // a chunk of 100 and blocks of 60 and 70, the second block gives 40 to this chunk
                // and 30 to the next.
                const size_t n = std::min(size, size_t(c.length - buffer.size()));
                buffer.append(data, qsizetype(n));
                data += n;
                size -= n;
                if (buffer.size() < c.length)
                    break;
                LKSha256 sha;
                sha.update(buffer.constData(), buffer.size());
                // Only the first lkChunkDigestBytes bytes of the SHA-256 are compared.
                if (std::memcmp(sha.bytes().constData(), c.digest.data(), lkChunkDigestBytes) !=
                    0) {
                    result = outcome(How::refused,
                                     QStringLiteral("a chunk of %1 at %2 does not match its digest")
                                         .arg(m_assembly.path)
                                         .arg(m_starts[chunk]));
                    return false;
                }
                // Bytes before `from` are in the file already: they count for the digest but are
                // not written twice. At a chunk's start this is 0.
                const qint64 skip = std::max<qint64>(0, from - m_starts[chunk]);
                if (!m_writer.write(buffer.constData() + skip, size_t(buffer.size() - skip))) {
                    result = writerFailed();
                    return false;
                }
                buffer.clear();
                ++chunk;
            }
            if (m_context.progress)
                m_context.progress(m_fetched);
            return true;
        });
    // Comes before got is looked at: returning false above also ends the fetch, and the reason in
    // result is the real one.
    if (result)
        return result;
    switch (got) {
    case LKRangeFetch::Got::bytes:
        break;
    case LKRangeFetch::Got::fallback:
        return outcome(How::refused, m_fetch.why);
    case LKRangeFetch::Got::failed:
    case LKRangeFetch::Got::stopped:
        // A cancel shows up as an unfinished fetch as well, so the flag decides which of the two
        // outcomes it is.
        m_error = m_fetch.error;
        return outcome(cancelled() ? How::cancelled : How::failed);
    }
    // What came is kept: the next run fetches none of it again.
    if (!m_writer.stopCheckpoint())
        return writerFailed();
    return std::nullopt;
}

LKAssemblyOutcome Assembler::finish()
{
    // Each chunk had its digest; the size and the CRC-32 of them all are the entry's.
    if (!m_writer.end())
        return *writerFailed();
    // The times are set after the last write, because a write would change them again.
    const timespec times[2] = {{time_t(m_entry.mtime), 0}, {time_t(m_entry.mtime), 0}};
    if (::fchmod(m_fd, (m_entry.mode & 0777) | 0600) != 0 || ::futimens(m_fd, times) != 0 ||
        ::fdatasync(m_fd) != 0)
        return failDisk(errno, stagedPath());
    if (const int err = m_writeback.finish())
        return failDisk(err, stagedPath());
    // A failed close can be a write that never reached the disk.
    const int fd = std::exchange(m_fd, -1);
    if (::close(fd) != 0)
        return failDisk(errno, stagedPath());
    // Saved last, after the sync and the close: once this checkpoint exists, the next run takes
    // the file as complete if its chunks still match.
    LKFileCheckpoint c = base();
    c.at.resumeAt = m_dataStart + m_entry.size;
    c.at.written = m_entry.size;
    c.at.crc = m_entry.crc;
    if (const int err = lkSaveFileCheckpoint(m_context.checkpointPath, c))
        return failDisk(err, m_context.checkpointPath);
    stop("chunk-whole");
    return outcome(How::done);
}

LKAssemblyOutcome Assembler::run()
{
    const int root = lkOpenOwnFolder(m_context.stagingDir);
    if (root < 0)
        return failDisk(errno, m_context.stagingDir);
    LKStagingTree tree(root);
    const QStringList parts = name().split(u'/');
    int err = 0;
    const int parent = tree.parent(parts, true, &err);
    if (parent < 0)
        return failDisk(err, stagedPath());
    const QByteArray leaf = QFile::encodeName(parts.last());
    if (const std::optional<LKAssemblyOutcome> o = openFile(parent, leaf))
        return *o;
    // The pieces must be in order and without gaps, as each one goes on from where the writer
    // stands and not from its own start.
    for (const LKChunkPiece& piece : m_assembly.pieces) {
        // Read anew for each piece. After a resume at 250, a piece of 0 to 250 is skipped and one
        // of 250 to 300 is the first to do any work.
        const qint64 at = qint64(m_writer.written());
        if (piece.at + piece.length <= at)
            continue;
        // A negative source means no installed file holds the piece, so it is fetched.
        const std::optional<LKAssemblyOutcome> o =
            piece.source >= 0 ? copy(piece, at) : fetch(piece, at);
        // copy() and fetch() save their stopping place only when they succeed, so after a cancel
        // it is done here. A refused or failed piece gets no such checkpoint.
        if (o && o->how == How::cancelled && !m_writer.stopCheckpoint())
            return *writerFailed();
        if (o)
            return *o;
    }
    return finish();
}

} // namespace

LKAssemblyOutcome lkAssemble(const LKZipDirectoryEntry& entry, const LKAssembly& assembly,
                             const QList<LKChunkSource>& sources, const LKAssemblyContext& context)
{
    Assembler assembler(entry, assembly, sources, context);
    LKAssemblyOutcome outcome = assembler.run();
    // Only a refusal is logged here; the other outcomes are left to the caller.
    if (outcome.how == How::refused)
        qCWarning(lkLog).noquote() << "delta: chunk assembly refused:" << outcome.why;
    return outcome;
}
