#pragma once

#include "platform/digest.h"
#include "platform/error.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <array>
#include <optional>

// Content-defined chunks: FastCDC's normalized gear hash, so that bytes inserted into a big
// file move the boundaries around them only and every later chunk is found again, shifted.
// The parameters are part of what a manifest and a file list state; a change of any of them
// (or of the gear table) is a new chunker name.
inline constexpr qint64 lkChunkMinimum = 16 * 1024;
inline constexpr qint64 lkChunkAverage = 64 * 1024;
inline constexpr qint64 lkChunkMaximum = 256 * 1024;
inline constexpr qsizetype lkChunkDigestBytes = 16; // of the chunk's SHA-256
inline const QString lkChunkerName = QStringLiteral("fastcdc-gear-splitmix64/1");
// Files from this size on are kept with their chunks (smaller ones are fetched whole).
inline constexpr qint64 lkChunkedFileMinimum = 8 * 1024 * 1024;

// One chunk: its length and the first 128 bits of its SHA-256.
struct LKChunk
{
    qint64 length = 0;
    std::array<quint8, lkChunkDigestBytes> digest{};

    friend bool operator==(const LKChunk&, const LKChunk&) = default;
};

// The boundaries alone, fed any blocks: the same cuts whatever the feeding.
class LKChunkBoundaries
{
public:
    // Where the current chunk ends within data (1 to size; the chunk is then over and the next
    // one starts after it), or -1 when it goes on past the block.
    qint64 next(const char* data, qint64 size);
    // Bytes of the current, unfinished chunk.
    qint64 pending() const { return m_length; }

private:
    qint64 m_length = 0;
    quint64 m_hash = 0;
};

// The chunks of a stream fed in blocks of any size.
class LKChunker
{
public:
    void feed(const char* data, qint64 size);
    // Ends the last chunk (none for an empty stream) and hands over the list; the chunker
    // starts over.
    QList<LKChunk> finish();

private:
    void close();

    LKChunkBoundaries m_boundaries;
    LKSha256 m_sha;
    qint64 m_length = 0;
    QList<LKChunk> m_chunks;
};

// Feeds length bytes of fd from offset (its file offset stays) to the chunker and to whole,
// each when given: one read for both. 0, or the errno (EIO when the file is shorter).
int lkFeedChunker(int fd, qint64 offset, qint64 length, LKChunker* chunker, LKSha256* whole);

// The chunks of length bytes of a file from offset; sha256, when given, receives the hex
// SHA-256 of those bytes. Nothing with the error when they cannot be read.
std::optional<QList<LKChunk>> lkChunkFile(const QString& path, qint64 offset, qint64 length,
                                          LKError* error, QString* sha256 = nullptr);

// Compact form: each chunk's length as an unsigned LEB128 varint and its digest's raw bytes,
// the lot in standard base64.
QByteArray lkEncodeChunks(const QList<LKChunk>& chunks);
// Strict: canonical base64 and varints, no byte left over, at least one chunk, lengths that
// add up to size, each between the minimum and the maximum (the last one from 1 byte).
std::optional<QList<LKChunk>> lkDecodeChunks(const QByteArray& text, qint64 size);
