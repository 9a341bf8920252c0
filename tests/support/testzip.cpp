/*
 * Makes zip archives in two ways. One hands entries to libarchive, which writes a consistent
 * archive to disk; the other puts every header together in memory, so that single fields can be
 * made to disagree with the data. The test game only builds a list of entries for the second way,
 * filled with seeded noise, so equal settings give equal bytes.
 */
#include "testzip.h"

#include <QFile>
#include <archive.h>
#include <archive_entry.h>
#include <memory>

quint32 lkBitwiseCrc32(const QByteArray& data)
{
    quint32 crc = 0xffffffffu;
    for (const char c : data) {
        crc ^= quint8(c);
        // The mask is all ones when the lowest bit is set and zero otherwise, so the polynomial is
        // XORed in only for a set bit, without a branch.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

bool lkWriteZip(const QString& zipPath, const QList<LKZipEntry>& entries)
{
    // The deleter frees the writer on the early returns too.
    std::unique_ptr<archive, int (*)(archive*)> writer(archive_write_new(), archive_write_free);
    if (archive_write_set_format_zip(writer.get()) != ARCHIVE_OK ||
        archive_write_open_filename(writer.get(), QFile::encodeName(zipPath).constData()) !=
            ARCHIVE_OK)
        return false;

    for (const LKZipEntry& item : entries) {
        std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                       archive_entry_free);
        archive_entry_set_pathname_utf8(entry.get(), item.path.toUtf8().constData());
        archive_entry_set_perm(entry.get(), mode_t(item.mode));
        archive_entry_set_mtime(entry.get(), 1700000000, 0);
        switch (item.kind) {
        case LKZipEntry::file:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            // The header goes out before the data, so the size must already count the repeats:
            // 1000 bytes repeated 3 times are announced as 3000, and the loop below writes just
            // that many.
            archive_entry_set_size(entry.get(), item.content.size() * item.repeat);
            break;
        case LKZipEntry::folder:
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            archive_entry_set_size(entry.get(), 0);
            break;
        case LKZipEntry::symlink:
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_symlink_utf8(entry.get(), item.target.toUtf8().constData());
            archive_entry_set_size(entry.get(), 0);
            break;
        }
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK)
            return false;
        // Folders, links and empty files have no data to write and skip the loop.
        for (qint64 i = 0;
             item.kind == LKZipEntry::file && !item.content.isEmpty() && i < item.repeat; ++i) {
            if (archive_write_data(writer.get(), item.content.constData(),
                                   size_t(item.content.size())) != item.content.size())
                return false;
        }
    }
    // Closing writes the central directory, so an archive is complete only if this succeeds too.
    return archive_write_close(writer.get()) == ARCHIVE_OK;
}

namespace {

void put16(QByteArray& out, quint32 value)
{
    // Zip numbers are little-endian, lowest byte first: 0x0800 becomes 00 08.
    out += char(value & 0xff);
    out += char((value >> 8) & 0xff);
}

void put32(QByteArray& out, quint32 value)
{
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

// Raw deflate: qCompress adds a length prefix and the zlib header and trailer.
QByteArray rawDeflate(const QByteArray& data, int level)
{
    const QByteArray z = qCompress(data, level);
    // Six bytes go in front (4 of length, 2 of zlib header) and 4 at the end (the checksum): of 30
    // bytes, the 20 from offset 6 remain.
    return z.mid(6, z.size() - 10);
}

} // namespace

void put64(QByteArray& out, quint64 value)
{
    put32(out, quint32(value & 0xffffffffu));
    put32(out, quint32(value >> 32));
}

QByteArray lkRawZip(const QList<LKRawZipEntry>& entries, bool zip64End)
{
    QByteArray out;
    QByteArray central;
    const quint32 dosTime = 0, dosDate = (44 << 9) | (1 << 5) | 1; // 2024-01-01
    for (const LKRawZipEntry& e : entries) {
        const QByteArray name = e.path.toUtf8();
        // A ready-made stream counts only when deflate is set; without it the content is stored as
        // it is.
        const QByteArray data = !e.deflate             ? e.content
                                : e.deflated.isEmpty() ? rawDeflate(e.content, e.level)
                                                       : e.deflated;
        // Taken over the uncompressed content, also when the entry brings its own deflate stream.
        const quint32 crc = lkBitwiseCrc32(e.content) ^ e.crcChange;
        // A header's own size wins over the announced one, and that over the real one. With 10
        // bytes of content, announcedSize 50 and localSize 5, the local header says 5 and the
        // central directory 50.
        const qint64 real = e.announcedSize >= 0 ? e.announcedSize : e.content.size();
        const quint32 localSize = quint32(e.localSize >= 0 ? e.localSize : real);
        const quint32 centralSize = quint32(e.centralSize >= 0 ? e.centralSize : real);
        const quint32 method = e.deflate ? 8 : 0;
        // Must be read before the local header is appended: the central directory points to where
        // that header starts.
        const quint32 offset = quint32(out.size());

        const QByteArray localName = e.localPath.isEmpty() ? name : e.localPath.toUtf8();
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, 0x0800); // UTF-8 names
        put16(out, e.localMethod >= 0 ? quint32(e.localMethod) : method);
        put16(out, dosTime);
        put16(out, dosDate);
        // Goes on top of crcChange, which crc already holds, so equal values in both cancel out
        // here.
        put32(out, crc ^ e.localCrcChange);
        put32(out,
              e.localCompressedSize >= 0 ? quint32(e.localCompressedSize) : quint32(data.size()));
        put32(out, localSize);
        put16(out, quint32(localName.size()));
        put16(out, 0);
        out += localName;
        out += data;

        // The directory grows in a buffer of its own, because it has to follow the last entry's
        // data.
        put32(central, 0x02014b50);
        put16(central, (3 << 8) | 20); // made on Unix
        put16(central, 20);
        put16(central, 0x0800);
        put16(central, method);
        put16(central, dosTime);
        put16(central, dosDate);
        put32(central, crc);
        // All ones send the reader to the zip64 field after the name for the real size.
        put32(central, e.zip64 ? 0xffffffffu : quint32(data.size()));
        put32(central, e.zip64 ? 0xffffffffu : centralSize);
        put16(central, quint32(name.size()));
        put16(central, e.zip64 ? 20 : 0); // extra
        put16(central, 0);                // comment
        put16(central, 0);                // disk
        put16(central, 0);                // internal attributes
        // The upper half of the external attributes holds the Unix mode, which readers take into
        // account because the entry says it was made on Unix.
        put32(central, e.mode << 16);
        put32(central, offset);
        central += name;
        if (e.zip64) {
            // The field is 20 bytes, as announced above: 2 of id, 2 of length and two sizes of 8,
            // the uncompressed one first.
            put16(central, 0x0001);
            put16(central, 16);
            put64(central, centralSize);
            put64(central, quint64(data.size()));
        }
    }
    // Taken before the directory is appended, as the end records state where it starts.
    const quint32 centralOffset = quint32(out.size());
    out += central;
    if (zip64End) {
        const quint64 recordOffset = quint64(out.size());
        put32(out, 0x06064b50);
        // Two fields of 2 bytes, two of 4 and four of 8 make the 44.
        put64(out, 44); // the record's size after this field
        put16(out, (3 << 8) | 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, quint64(entries.size()));
        put64(out, quint64(entries.size()));
        put64(out, quint64(central.size()));
        put64(out, centralOffset);
        put32(out, 0x07064b50); // locator
        put32(out, 0);
        // The locator leads from the end of the archive back to the zip64 record.
        put64(out, recordOffset);
        put32(out, 1);
    }
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // With zip64 the counts, the size and the offset are filled with ones, so a reader has to
    // follow the locator to find them.
    put16(out, zip64End ? 0xffff : quint32(entries.size()));
    put16(out, zip64End ? 0xffff : quint32(entries.size()));
    put32(out, zip64End ? 0xffffffffu : quint32(central.size()));
    put32(out, zip64End ? 0xffffffffu : centralOffset);
    put16(out, 0);
    return out;
}

QByteArray lkNoise(qsizetype size, quint32 seed)
{
    QByteArray out(size, Qt::Uninitialized);
    // A zero state would stay zero through every shift and XOR, so seed 0 gives the same bytes as
    // seed 1.
    quint32 x = seed ? seed : 1;
    for (qsizetype i = 0; i < size; ++i) {
        x ^= x << 13; // xorshift32
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = char(x & 0xff);
    }
    return out;
}

// Without the variable the script writes nothing and ends with the failed check's status, 1.
const QByteArray lkMarkerAppRun =
    "#!/bin/sh\n[ -n \"$BOISKOR_TEST_MARKER\" ] && echo started > \"$BOISKOR_TEST_MARKER\"\n";

QList<LKRawZipEntry> LKTestGame::entries() const
{
    QList<LKRawZipEntry> entries{
        {.path = "Boiskor/", .mode = 040755},
        {.path = "Boiskor/Boiskor.app/", .mode = 040755},
    };
    if (!appRun.isEmpty())
        entries << LKRawZipEntry{
            .path = "Boiskor/Boiskor.app/AppRun", .content = appRun, .mode = 0100755};
    // A zip keeps a link's target as the entry's content; the type bits in the mode make it a
    // link.
    if (startLink)
        entries << LKRawZipEntry{
            .path = "Boiskor/Boiskor.app/start", .content = "AppRun", .mode = 0120777};
    // The seed picks the letter: seed 1 fills the map with 'b'.
    if (mapSize > 0)
        entries << LKRawZipEntry{.path = "Boiskor/mapa.txt",
                                 .content = QByteArray(mapSize, char('a' + seed)),
                                 .deflate = true,
                                 .mode = 0100640};
    // Seeds of neighbouring builds lie 100 apart, so their files share no noise while there are at
    // most 100 of them: seed 2 uses 200, 201 and so on. deflateEvery must not be 0, as it divides
    // the index.
    for (int i = 0; i < dataFiles; ++i)
        entries << LKRawZipEntry{.path = QStringLiteral("Boiskor/dane/plik%1.bin").arg(i),
                                 .content = lkNoise(dataSize, seed * 100 + quint32(i)),
                                 .deflate = i % deflateEvery == 0,
                                 .mode = i % 2 ? 0100600u : 0100644u};
    // Works on a copy of each entry, so files keeps its short paths and a second call gives the
    // same list.
    for (LKRawZipEntry file : files) {
        file.path.prepend(QStringLiteral("Boiskor/"));
        entries << file;
    }
    return entries;
}
