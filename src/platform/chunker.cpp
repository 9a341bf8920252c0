/*
 * Splits a byte stream into chunks whose ends depend on the content, and turns chunk lists into
 * text and back. lkChunkFile opens a file and lkFeedChunker reads it in blocks of at most 1 MiB;
 * LKChunker::feed asks LKChunkBoundaries::next where to cut and hashes the bytes in between. The
 * state between blocks lives in these two objects, so the blocks must arrive in stream order.
 * finish has to follow the last feed, since only it lists the tail after the last cut.
 */
#include "platform/chunker.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The gear table from SplitMix64 with a fixed seed: the same on every machine and run.
struct Gear
{
    // One 64-bit word per byte value, worked out at compile time; cutIn indexes it with the raw
    // byte, so 256 entries cover any index.
    std::array<quint64, 256> values{};
    constexpr Gear()
    {
        quint64 state = 0x426f69736b6f7231; // "Boiskor1"
        for (quint64& value : values) {
            state += 0x9e3779b97f4a7c15;
            quint64 z = state;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
            z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
            value = z ^ (z >> 31);
        }
    }
};
constexpr Gear gear;

// Normalized chunking, level 2: a harder mask (average × 4) before the average, an easier one
// (average ÷ 4) after it, so lengths gather around the average. The top bits of the hash
// depend on the last 64 bytes.
constexpr quint64 hardMask = ~quint64(0) << (64 - 18);
// With evenly spread hashes a byte cuts with a chance of 1 in 2^14 here, about once in 16 KiB,
// against 1 in 2^18 (256 KiB) under the hard mask.
constexpr quint64 easyMask = ~quint64(0) << (64 - 14);
// The shifts are 16 + 2 and 16 - 2, which fits only an average of 2^16. Another average stops the
// build here until both masks are adapted.
static_assert(lkChunkAverage == qint64(1) << 16);

struct FileCloser
{
    int fd;
    ~FileCloser() { ::close(fd); } // only read
};

// Just past the first cut in bytes [from, end), or -1; the hash goes on either way.
qint64 cutIn(const quint8* bytes, qint64 from, qint64 end, quint64 mask, quint64* state)
{
    quint64 hash = *state;
    for (qint64 i = from; i < end; ++i) {
        // Each step shifts older bytes up by one bit until they drop out at the top. That is why
        // the cuts fall into step again some way after an insertion.
        hash = (hash << 1) + gear.values[bytes[i]];
        if (!(hash & mask)) {
            *state = hash;
            // The byte that makes the cut is the last one of the chunk it ends.
            return i + 1;
        }
    }
    *state = hash;
    return -1;
}

} // namespace

qint64 LKChunkBoundaries::next(const char* data, qint64 size)
{
    const auto* bytes = reinterpret_cast<const quint8*>(data);
    // Clears length and hash together, so the following call starts a new chunk at the byte after
    // the cut.
    const auto over = [this](qint64 at) {
        m_length = 0;
        m_hash = 0;
        return at;
    };
    qint64 i = 0;
    // With 10000 bytes pending and a block of 20000, the first 6384 are skipped unhashed and the
    // search starts there. A block of 5000 is skipped whole, leaving 15000 pending and the result
    // -1.
    if (m_length < lkChunkMinimum) {
        // A chunk's hash starts at its minimum: nothing before it can cut.
        i = std::min(lkChunkMinimum - m_length, size);
        m_length += i;
    }
    if (m_length >= lkChunkMinimum && m_length < lkChunkAverage) {
        // The limit is counted from the chunk's start, not the block's, so the masks change at the
        // same byte of the stream however it is split.
        const qint64 end = std::min(size, i + (lkChunkAverage - m_length));
        const qint64 cut = cutIn(bytes, i, end, hardMask, &m_hash);
        if (cut >= 0)
            return over(cut);
        m_length += end - i;
        i = end;
    }
    // Not an else: one block may pass the average above and go on here with the easier mask and
    // the same hash.
    if (m_length >= lkChunkAverage) {
        const qint64 end = std::min(size, i + (lkChunkMaximum - m_length));
        const qint64 cut = cutIn(bytes, i, end, easyMask, &m_hash);
        if (cut >= 0)
            return over(cut);
        m_length += end - i;
        // No content cut was found in time, so the chunk is ended by force at 262144 bytes.
        if (m_length == lkChunkMaximum)
            return over(end);
    }
    return -1;
}

void LKChunker::feed(const char* data, qint64 size)
{
    // A block may hold several chunks; each round consumes one cut, or the rest of the block when
    // there is none.
    while (size > 0) {
        const qint64 cut = m_boundaries.next(data, size);
        const qint64 taken = cut < 0 ? size : cut;
        m_sha.update(data, taken);
        m_length += taken;
        if (cut >= 0)
            close();
        data += taken;
        size -= taken;
    }
}

void LKChunker::close()
{
    LKChunk chunk{m_length, {}};
    // bytes() leaves the running hash as it was, hence the reset below; without it the next digest
    // would cover this chunk too.
    const QByteArray digest = m_sha.bytes();
    std::copy_n(digest.constData(), lkChunkDigestBytes, chunk.digest.begin());
    m_chunks.append(chunk);
    m_sha.reset();
    m_length = 0;
}

QList<LKChunk> LKChunker::finish()
{
    // The tail may be shorter than the minimum. When the last cut fell on the final byte nothing
    // is pending, and no empty chunk is added.
    if (m_length > 0)
        close();
    // The tail ended without a cut, so its length and hash are still held here and would shift the
    // cuts of the next stream.
    m_boundaries = {};
    return std::exchange(m_chunks, {});
}

int lkFeedChunker(int fd, qint64 offset, qint64 length, LKChunker* chunker, LKSha256* whole)
{
    constexpr qint64 block = 1024 * 1024;
    std::vector<char> buffer(size_t(std::min(block, std::max<qint64>(length, 1))));
    for (qint64 done = 0; done < length;) {
        const ssize_t got = ::pread(fd, buffer.data(), size_t(std::min(block, length - done)),
                                    off_t(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        // End of file sets no errno, so a read of 0 bytes is turned into EIO.
        if (got <= 0)
            return got < 0 ? errno : EIO; // shorter than promised
        if (chunker)
            chunker->feed(buffer.data(), got);
        if (whole)
            whole->update(buffer.data(), got);
        done += got;
    }
    return 0;
}

std::optional<QList<LKChunk>> lkChunkFile(const QString& path, qint64 offset, qint64 length,
                                          LKError* error, QString* sha256)
{
    const auto fail = [&](int errnum) {
        if (error)
            *error = lkPosixError(errnum, path);
        return std::nullopt;
    };
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(errno);
    FileCloser closer{fd};
    LKChunker chunker;
    LKSha256 whole;
    if (const int e = lkFeedChunker(fd, offset, length, &chunker, sha256 ? &whole : nullptr))
        return fail(e);
    if (sha256)
        *sha256 = whole.hex();
    return chunker.finish();
}

QByteArray lkEncodeChunks(const QList<LKChunk>& chunks)
{
    QByteArray raw;
    // Three bytes are enough for a length: the maximum, 2^18, fits into 3 × 7 = 21 bits.
    raw.reserve(chunks.size() * (3 + lkChunkDigestBytes));
    for (const LKChunk& chunk : chunks) {
        auto n = quint64(chunk.length);
        // Seven bits at a time, lowest first, with the top bit set while more follow: 65536
        // becomes 80 80 04 in hex.
        do {
            const auto low = char(n & 0x7f);
            n >>= 7;
            raw.append(n ? char(low | 0x80) : low);
        } while (n);
        raw.append(reinterpret_cast<const char*>(chunk.digest.data()), lkChunkDigestBytes);
    }
    return raw.toBase64();
}

std::optional<QList<LKChunk>> lkDecodeChunks(const QByteArray& text, qint64 size)
{
    const auto decoded =
        QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    // Only the canonical text of those bytes: no missing padding, no stray bits.
    if (!decoded || decoded.decoded.toBase64() != text)
        return std::nullopt;
    const QByteArray& raw = decoded.decoded;
    QList<LKChunk> chunks;
    qint64 total = 0;
    for (qsizetype at = 0; at < raw.size();) {
        quint64 length = 0;
        for (int shift = 0;; shift += 7) {
            // Three bytes hold every allowed length; a fourth or a final zero byte is not
            // canonical.
            if (at >= raw.size() || shift > 14)
                return std::nullopt;
            const auto byte = quint8(raw[at++]);
            length |= quint64(byte & 0x7f) << shift;
            if (!(byte & 0x80)) {
                if (byte == 0 && shift > 0)
                    return std::nullopt;
                break;
            }
        }
        // The digest's 16 bytes must still be there before they are copied below.
        if (length < 1 || qint64(length) > lkChunkMaximum || raw.size() - at < lkChunkDigestBytes)
            return std::nullopt;
        // Only the last one may be shorter than the minimum.
        if (!chunks.isEmpty() && chunks.last().length < lkChunkMinimum)
            return std::nullopt;
        LKChunk chunk{qint64(length), {}};
        std::copy_n(raw.constData() + at, lkChunkDigestBytes, chunk.digest.begin());
        at += lkChunkDigestBytes;
        total += chunk.length;
        if (total > size)
            return std::nullopt;
        chunks.append(chunk);
    }
    // An empty list is refused even for a size of 0, although lkEncodeChunks would write one.
    if (chunks.isEmpty() || total != size)
        return std::nullopt;
    return chunks;
}
