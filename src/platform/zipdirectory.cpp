/*
 * Reads a zip archive's central directory and checks local headers against it. lkParseZipDirectory
 * finds the end record near the end of the archive, takes the directory's position from it or from
 * its zip64 counterpart, and turns each record into an entry. It gets its bytes through a
 * callback; lkReadZipDirectory supplies one that reads a file on disk. The resulting entries tell
 * lkLocalHeaderMismatch where each local header lies and what it must say. No state is kept
 * between calls, and a malformed directory yields no result rather than a partial list.
 */
#include "platform/zipdirectory.h"

#include <QFile>
#include <algorithm>
#include <array>
#include <ctime>
#include <limits>
#include <zlib.h>

namespace {

// Zip numbers are little-endian, so the loop starts at the last, highest byte: 50 4b 05 06 gives
// 0x06054b50. The caller must have checked that all the bytes are there; at most 8 fit the result.
quint64 le(const uchar* p, int bytes)
{
    quint64 value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

constexpr quint32 full32 = 0xffffffff;

// The zip64 extra field holds, in order, the values whose 32-bit fields are all ones.
void readZip64(const uchar* extra, qsizetype length, quint64* size, quint64* compressed,
               quint64* offset)
{
    // Each extra record is a 2-byte id, a 2-byte length and that many bytes of data, hence the
    // step of 4 plus the length.
    for (qsizetype x = 0; x + 4 <= length; x += 4 + qsizetype(le(extra + x + 2, 2))) {
        if (le(extra + x, 2) != 0x0001)
            continue;
        // A record that claims more than the extra field holds is cut off at the field's end.
        const qsizetype end = std::min(length, x + 4 + qsizetype(le(extra + x + 2, 2)));
        qsizetype at = x + 4;
        for (quint64* value : {size, compressed, offset}) {
            // A value that fitted its 32-bit field takes no room in the record, so `at` must not
            // move for it.
            if (!value || *value != full32)
                continue;
            if (at + 8 > end)
                return;
            *value = le(extra + at, 8);
            at += 8;
        }
        return;
    }
}

// The extended timestamp's modification time when the entry has one, else the DOS time,
// which zip keeps in local time.
qint64 readTime(const uchar* extra, qsizetype length, quint16 dosTime, quint16 dosDate)
{
    for (qsizetype x = 0; x + 4 <= length; x += 4 + qsizetype(le(extra + x + 2, 2))) {
        const qsizetype size = qsizetype(le(extra + x + 2, 2));
        // The data is a flag byte, whose lowest bit says a modification time is present, then the
        // time as signed 32-bit seconds; dates before 1970 come out negative.
        if (le(extra + x, 2) == 0x5455 && size >= 5 && x + 4 + size <= length && (extra[x + 4] & 1))
            return qint64(qint32(le(extra + x + 5, 4)));
    }
    struct tm t = {};
    // DOS years count from 1980 and tm_year from 1900. The date 0x5821 splits into 44, 1 and 1: 1
    // January 2024.
    t.tm_year = ((dosDate >> 9) & 0x7f) + 80;
    t.tm_mon = ((dosDate >> 5) & 0xf) - 1;
    t.tm_mday = dosDate & 0x1f;
    t.tm_hour = (dosTime >> 11) & 0x1f;
    t.tm_min = (dosTime >> 5) & 0x3f;
    // DOS keeps seconds in steps of two, so the low five bits are doubled.
    t.tm_sec = (dosTime << 1) & 0x3e;
    // Lets mktime work out for itself whether daylight saving time applied on that date.
    t.tm_isdst = -1;
    return qint64(mktime(&t));
}

} // namespace

std::optional<LKZipDirectory> lkParseZipDirectory(quint64 archiveSize, const LKZipReader& read)
{
    if (archiveSize < 22)
        return std::nullopt;
    const quint64 tailSize = std::min<quint64>(archiveSize, lkZipTailBytes);
    const std::optional<QByteArray> tail = read(archiveSize - tailSize, tailSize);
    if (!tail || quint64(tail->size()) != tailSize)
        return std::nullopt;
    const auto* t = reinterpret_cast<const uchar*>(tail->constData());
    qsizetype end = -1;
    // The search runs backwards, and the comment length must reach exactly to the end of the
    // archive; a signature that merely turns up inside the comment fails that test unless its
    // length fits too.
    for (qsizetype i = tail->size() - 22; i >= 0; --i) {
        if (le(t + i, 4) == 0x06054b50 && i + 22 + qsizetype(le(t + i + 20, 2)) == tail->size()) {
            end = i;
            break;
        }
    }
    if (end < 0)
        return std::nullopt;
    quint64 count = le(t + end + 10, 2);
    quint64 size = le(t + end + 12, 4);
    quint64 offset = le(t + end + 16, 4);
    if (count == 0xffff || size == full32 || offset == full32) {
        // Zip64: the locator right before the end record points at the larger record; only
        // behind the longest comments does it lie before the tail.
        const quint64 endAt = archiveSize - tailSize + quint64(end);
        if (endAt < 20)
            return std::nullopt;
        const std::optional<QByteArray> locator =
            end >= 20 ? tail->mid(end - 20, 20) : read(endAt - 20, 20);
        if (!locator || locator->size() != 20)
            return std::nullopt;
        const auto* l = reinterpret_cast<const uchar*>(locator->constData());
        if (le(l, 4) != 0x07064b50)
            return std::nullopt;
        const quint64 at = le(l + 8, 8);
        // Subtracting after the first test avoids `at + 56`, which could wrap round for a huge
        // offset.
        if (at > archiveSize || archiveSize - at < 56)
            return std::nullopt;
        const std::optional<QByteArray> record = read(at, 56);
        if (!record || record->size() != 56)
            return std::nullopt;
        const auto* r = reinterpret_cast<const uchar*>(record->constData());
        if (le(r, 4) != 0x06064b50)
            return std::nullopt;
        count = le(r + 32, 8);
        size = le(r + 40, 8);
        offset = le(r + 48, 8);
    }
    // The size test comes first so that the subtraction cannot go below zero. An entry takes at
    // least 46 bytes, so a directory of 100 bytes may claim no more than 2.
    if (size > archiveSize || offset > archiveSize - size || count > size / 46)
        return std::nullopt;
    const std::optional<QByteArray> directory = read(offset, size);
    if (!directory || directory->size() != qsizetype(size))
        return std::nullopt;

    const auto* d = reinterpret_cast<const uchar*>(directory->constData());
    LKZipDirectory result;
    result.offset = offset;
    result.size = size;
    QList<LKZipDirectoryEntry>& entries = result.entries;
    entries.reserve(qsizetype(count)); // bounded by the directory's size above
    qsizetype at = 0;
    for (quint64 n = 0; n < count; ++n) {
        if (at + 46 > directory->size() || le(d + at, 4) != 0x02014b50)
            return std::nullopt;
        const quint64 nameLength = le(d + at + 28, 2);
        const quint64 extraLength = le(d + at + 30, 2);
        const quint64 commentLength = le(d + at + 32, 2);
        // Three 16-bit lengths cannot overflow the sum; checking `next` here covers the reads of
        // the name and the extra field below.
        const qsizetype next = at + 46 + qsizetype(nameLength + extraLength + commentLength);
        if (next > directory->size())
            return std::nullopt;
        LKZipDirectoryEntry entry;
        entry.flags = quint16(le(d + at + 8, 2));
        entry.method = quint16(le(d + at + 10, 2));
        entry.crc = quint32(le(d + at + 16, 4));
        entry.compressedSize = le(d + at + 20, 4);
        entry.size = le(d + at + 24, 4);
        entry.offset = le(d + at + 42, 4);
        entry.name = directory->mid(at + 46, qsizetype(nameLength));
        // Runs after the 32-bit fields are set, since their all-ones values decide what is taken
        // from the extra field.
        readZip64(d + at + 46 + nameLength, qsizetype(extraLength), &entry.size,
                  &entry.compressedSize, &entry.offset);
        // The high byte of "version made by" names the system; for Unix (3) the upper half of the
        // external attributes is the file's st_mode, whose type bits mark a symbolic link.
        const bool madeOnUnix = le(d + at + 5, 1) == 3;
        const quint64 type = (le(d + at + 38, 4) >> 16) & 0170000;
        entry.folder = entry.name.endsWith('/');
        entry.link = madeOnUnix && type == 0120000;
        // Elsewhere the MS-DOS attributes hold only a folder bit and a read-only bit.
        const quint32 attributes = quint32(le(d + at + 38, 4));
        // Without a Unix mode one is made up: a read-only file gets 0100664 less the write bits,
        // 0100444, and a read-only folder 0040555.
        entry.mode = madeOnUnix ? attributes >> 16
                                : (entry.folder || (attributes & 0x10) ? 0040775 : 0100664) &
                                      ((attributes & 0x01) ? ~0222u : ~0u);
        entry.mtime = readTime(d + at + 46 + nameLength, qsizetype(extraLength),
                               quint16(le(d + at + 12, 2)), quint16(le(d + at + 14, 2)));
        // One size too large for a signed 64-bit number rejects the whole directory.
        if (entry.size > quint64(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        entries << entry;
        at = next;
    }
    return result;
}

std::optional<QList<LKZipDirectoryEntry>> lkReadZipDirectory(const QString& zip,
                                                             quint64* directoryOffset)
{
    QFile file(zip);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // A failed seek returns nothing and a short read returns fewer bytes; the parser's length
    // checks turn both into failure.
    const auto directory =
        lkParseZipDirectory(quint64(file.size()), [&](quint64 offset, quint64 size) {
            std::optional<QByteArray> bytes;
            if (file.seek(qint64(offset)))
                bytes = file.read(qint64(size));
            return bytes;
        });
    if (!directory)
        return std::nullopt;
    if (directoryOffset)
        *directoryOffset = directory->offset;
    return directory->entries;
}

// Tells how many bytes the whole local header takes once its first 30 are known: a name of 8 and
// an extra field of 28 give 66. With fewer than 30 bytes the answer is 30, the amount needed to
// find out.
qsizetype lkLocalHeaderLength(const QByteArray& start)
{
    if (start.size() < 30)
        return 30;
    const auto* h = reinterpret_cast<const uchar*>(start.constData());
    return 30 + qsizetype(le(h + 26, 2) + le(h + 28, 2));
}

std::optional<LKLocalHeader> lkParseLocalHeader(const QByteArray& header)
{
    const auto* h = reinterpret_cast<const uchar*>(header.constData());
    // The length test must stay first, as it guards the reads after it. The buffer has to hold
    // exactly one header, with no file data behind it.
    if (header.size() < 30 || le(h, 4) != 0x04034b50 ||
        header.size() != lkLocalHeaderLength(header))
        return std::nullopt;
    const qsizetype nameLength = qsizetype(le(h + 26, 2));
    LKLocalHeader local;
    local.flags = quint16(le(h + 6, 2));
    local.method = quint16(le(h + 8, 2));
    local.crc = quint32(le(h + 14, 4));
    local.compressedSize = le(h + 18, 4);
    local.size = le(h + 22, 4);
    local.name = header.mid(30, nameLength);
    // A local header has no offset field, so null is passed for it.
    readZip64(h + 30 + nameLength, header.size() - 30 - nameLength, &local.size,
              &local.compressedSize, nullptr);
    return local;
}

bool lkLocalHeaderAgrees(const LKLocalHeader& header, const LKZipDirectoryEntry& entry)
{
    // Flag bit 3 means the CRC and sizes were written after the data, so zeros are accepted here;
    // a value that is not zero must still match the directory.
    const bool deferred = (header.flags & 0x8) != 0;
    const auto differs = [deferred](quint64 local, quint64 central) {
        return local != central && !(deferred && local == 0);
    };
    return header.name == entry.name && header.method == entry.method &&
           !differs(header.crc, entry.crc) &&
           !differs(header.compressedSize, entry.compressedSize) &&
           !differs(header.size, entry.size);
}

// Gives nullopt when every header agrees, the name of the first entry that does not, or a null
// string when the archive cannot be opened. Test for a value, not for an empty name.
std::optional<QString> lkLocalHeaderMismatch(const QString& zip,
                                             const QList<LKZipDirectoryEntry>& entries)
{
    QFile file(zip);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    for (const LKZipDirectoryEntry& entry : entries) {
        const QString name = QString::fromUtf8(entry.name);
        if (!file.seek(qint64(entry.offset)))
            return name;
        QByteArray header = file.read(30);
        // Fetches the name and extra field, 36 more bytes for a header of 66. If the file ends
        // early, the header stays too short and the parser refuses it.
        header += file.read(lkLocalHeaderLength(header) - header.size());
        const std::optional<LKLocalHeader> local = lkParseLocalHeader(header);
        if (!local || !lkLocalHeaderAgrees(*local, entry))
            return name;
    }
    return std::nullopt;
}

// Continues a running checksum: start with 0 and pass each result into the next call, and the
// pieces give the same CRC as the whole. An empty piece changes nothing.
quint32 lkCrc32(quint32 crc, const void* data, size_t size)
{
    // zlib's folding CRC is several times faster than a byte table, which shows when every
    // byte of a game passes through it. zlib takes a null buffer as "start again".
    if (size == 0)
        return crc;
    return quint32(::crc32_z(crc, static_cast<const Bytef*>(data), size));
}
