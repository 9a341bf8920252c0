#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

// One entry of a zip archive's central directory, read by hand: libarchive takes each
// entry's sizes from its local header, so an archive whose two headers disagree would pass
// unnoticed.
struct LKZipDirectoryEntry
{
    QByteArray name;
    quint32 crc = 0;
    quint64 compressedSize = 0;
    quint64 size = 0; // uncompressed
    quint16 method = 0;
    quint16 flags = 0;
    quint64 offset = 0; // of the local header
    bool folder = false;
    bool link = false;
    // Type and permission bits as the extraction takes them (from the external attributes
    // of an entry made on Unix, defaults otherwise).
    quint32 mode = 0;
    // Modification time in seconds since the epoch (the extended timestamp, else the DOS time
    // in local time).
    qint64 mtime = 0;
};

// A central directory and where it lies in its archive.
struct LKZipDirectory
{
    QList<LKZipDirectoryEntry> entries; // in the directory's own order
    quint64 offset = 0;                 // of the directory; the entries' bytes lie before it
    quint64 size = 0;
};

// Reads `size` bytes of the archive from `offset`; nothing when it cannot.
using LKZipReader = std::function<std::optional<QByteArray>(quint64 offset, quint64 size)>;

// The central directory of an archive of archiveSize bytes, read through `read` (the end
// records first, then the directory): one parser for files on disk and archives on a server.
// Nothing when the directory is unreadable or announces more than it holds.
std::optional<LKZipDirectory> lkParseZipDirectory(quint64 archiveSize, const LKZipReader& read);

// How many of the archive's last bytes are read first: they hold the end record with the
// longest comment.
inline constexpr quint64 lkZipTailBytes = 65536 + 22;

// The central directory's entries in its own order, and the count it announces; nothing
// when the directory is unreadable.
// directoryOffset, when given, receives where the central directory starts.
std::optional<QList<LKZipDirectoryEntry>> lkReadZipDirectory(const QString& zip,
                                                             quint64* directoryOffset = nullptr);

// What an entry's local header says (the zip64 field's sizes taken).
struct LKLocalHeader
{
    quint16 flags = 0;
    quint16 method = 0;
    quint32 crc = 0;
    quint64 compressedSize = 0;
    quint64 size = 0;
    QByteArray name;
};

// How long the local header that starts with these bytes is: 30 until they are there, then
// with its name and extra field.
qsizetype lkLocalHeaderLength(const QByteArray& start);

// A whole local header; nothing when it is none (its signature, its length).
std::optional<LKLocalHeader> lkParseLocalHeader(const QByteArray& header);

// Whether a local header says what the central directory says of its entry: the name, the
// method, the CRC-32 and sizes (any of them may be left at zero when a data descriptor
// follows).
bool lkLocalHeaderAgrees(const LKLocalHeader& header, const LKZipDirectoryEntry& entry);

// The name of the first entry whose local header disagrees with the central directory
// (name, method, CRC-32 or sizes, the last two unless left to a data descriptor), or whose
// local header is missing; nothing when every entry agrees.
std::optional<QString> lkLocalHeaderMismatch(const QString& zip,
                                             const QList<LKZipDirectoryEntry>& entries);

// CRC-32 as zip uses it, continued from crc (0 to start).
quint32 lkCrc32(quint32 crc, const void* data, size_t size);
