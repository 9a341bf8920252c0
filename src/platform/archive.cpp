#include "platform/archive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <sys/stat.h>

namespace {

struct ReaderFree
{
    void operator()(archive* a) const { archive_read_free(a); }
};

struct WriterFree
{
    void operator()(archive* a) const { archive_write_free(a); }
};

using Reader = std::unique_ptr<archive, ReaderFree>;
using Writer = std::unique_ptr<archive, WriterFree>;

// libarchive reports broken input as EILSEQ or EINVAL (its "file format" and "programmer"
// codes on POSIX systems) or -1; everything else is a real error of the disk.
bool isDiskErrno(int errnum)
{
    return errnum > 0 && errnum != EILSEQ && errnum != EINVAL;
}

LKError malformed()
{
    return {lkArchiveErrorDomain, lkArchiveErrorMalformed,
            QStringLiteral("Paczka nie jest poprawnym archiwum zip.")};
}

LKError unsafe(const QString& name)
{
    return {lkArchiveErrorDomain, lkArchiveErrorUnsafeEntry,
            QStringLiteral("Paczka zawiera niedozwoloną ścieżkę („%1”).").arg(name)};
}

LKError damaged(const QString& name)
{
    return {lkArchiveErrorDomain, lkArchiveErrorDamaged,
            QStringLiteral("Plik „%1” w paczce jest uszkodzony.").arg(name)};
}

LKError archiveError(archive* a, const QString& path)
{
    const int errnum = archive_errno(a);
    return isDiskErrno(errnum) ? lkPosixError(errnum, path) : malformed();
}

QString entryName(archive_entry* entry)
{
    if (const char* utf8 = archive_entry_pathname_utf8(entry))
        return QString::fromUtf8(utf8);
    if (const char* local = archive_entry_pathname(entry))
        return QFile::decodeName(local);
    return {};
}

QString linkText(const char* utf8, const char* local)
{
    if (utf8)
        return QString::fromUtf8(utf8);
    return local ? QFile::decodeName(local) : QString();
}

enum class Copy { done, readFailed, writeFailed, wrongSize, cancelled };

bool isCancelled(const LKExtractControl& control)
{
    return control.cancel && control.cancel->load(std::memory_order_relaxed);
}

// Copies one entry's data. Every warning counts as a failure: libarchive reports a failed
// write (a full disk) and a bad CRC as warnings. More data than the header announced is
// never written.
Copy copyData(archive* reader, archive* writer, la_int64_t expected,
              const LKExtractControl& control)
{
    la_int64_t end = 0;
    for (;;) {
        if (isCancelled(control))
            return Copy::cancelled;
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(reader, &block, &size, &offset);
        if (r == ARCHIVE_EOF)
            return end == expected ? Copy::done : Copy::wrongSize;
        if (r != ARCHIVE_OK)
            return Copy::readFailed;
        if (offset < 0 || offset + la_int64_t(size) > expected)
            return Copy::wrongSize;
        end = std::max(end, offset + la_int64_t(size));
        if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK)
            return Copy::writeFailed;
    }
}

bool isInside(const QString& path, const QString& root)
{
    return path == root || path.startsWith(root + u'/');
}

// Sums that cannot overflow whatever a hostile directory announces.
qint64 addCapped(qint64 a, qint64 b)
{
    qint64 sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<qint64>::max() : sum;
}

quint64 le(const uchar* p, int bytes)
{
    quint64 value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

// The uncompressed sizes of the files the central directory lists (folders and links left
// out), read by hand: libarchive takes each entry's size from its local header, so an archive
// whose two headers disagree would pass unnoticed. Nothing when the directory is unreadable.
std::optional<QList<qint64>> centralSizes(const QString& zip, int* entries)
{
    QFile file(zip);
    if (!file.open(QIODevice::ReadOnly) || file.size() < 22)
        return std::nullopt;
    const qint64 tailSize = std::min<qint64>(file.size(), 22 + 65535 + 20);
    if (!file.seek(file.size() - tailSize))
        return std::nullopt;
    const QByteArray tail = file.read(tailSize);
    if (tail.size() != tailSize)
        return std::nullopt;
    const auto* t = reinterpret_cast<const uchar*>(tail.constData());
    qsizetype end = -1;
    for (qsizetype i = tail.size() - 22; i >= 0; --i) {
        if (le(t + i, 4) == 0x06054b50 && i + 22 + qsizetype(le(t + i + 20, 2)) == tail.size()) {
            end = i;
            break;
        }
    }
    if (end < 0)
        return std::nullopt;
    quint64 count = le(t + end + 10, 2);
    quint64 size = le(t + end + 12, 4);
    quint64 offset = le(t + end + 16, 4);
    if (count == 0xffff || size == 0xffffffff || offset == 0xffffffff) {
        // Zip64: the locator right before the end record points at the larger record.
        if (end < 20 || le(t + end - 20, 4) != 0x07064b50)
            return std::nullopt;
        if (!file.seek(qint64(le(t + end - 20 + 8, 8))))
            return std::nullopt;
        const QByteArray record = file.read(56);
        const auto* r = reinterpret_cast<const uchar*>(record.constData());
        if (record.size() != 56 || le(r, 4) != 0x06064b50)
            return std::nullopt;
        count = le(r + 32, 8);
        size = le(r + 40, 8);
        offset = le(r + 48, 8);
    }
    if (size > quint64(file.size()) || offset > quint64(file.size()) - size || count > size / 46 ||
        !file.seek(qint64(offset)))
        return std::nullopt;
    const QByteArray directory = file.read(qint64(size));
    if (directory.size() != qsizetype(size))
        return std::nullopt;

    const auto* d = reinterpret_cast<const uchar*>(directory.constData());
    QList<qint64> sizes;
    qsizetype at = 0;
    for (quint64 n = 0; n < count; ++n) {
        if (at + 46 > directory.size() || le(d + at, 4) != 0x02014b50)
            return std::nullopt;
        const quint64 nameLength = le(d + at + 28, 2);
        const quint64 extraLength = le(d + at + 30, 2);
        const quint64 commentLength = le(d + at + 32, 2);
        const qsizetype next = at + 46 + qsizetype(nameLength + extraLength + commentLength);
        if (next > directory.size())
            return std::nullopt;
        quint64 uncompressed = le(d + at + 24, 4);
        if (uncompressed == 0xffffffff) {
            // The zip64 extra field's first value is then the real size.
            qsizetype x = at + 46 + qsizetype(nameLength);
            const qsizetype extraEnd = x + qsizetype(extraLength);
            for (; x + 4 <= extraEnd; x += 4 + qsizetype(le(d + x + 2, 2))) {
                if (le(d + x, 2) == 0x0001 && x + 12 <= extraEnd) {
                    uncompressed = le(d + x + 4, 8);
                    break;
                }
            }
        }
        const bool madeOnUnix = (le(d + at + 5, 1)) == 3;
        const quint64 type = (le(d + at + 38, 4) >> 16) & 0170000;
        const bool folder = nameLength > 0 && d[at + 46 + nameLength - 1] == '/';
        const bool link = madeOnUnix && type == 0120000;
        if (!folder && !link && uncompressed > 0) {
            if (uncompressed > quint64(std::numeric_limits<qint64>::max()))
                return std::nullopt;
            sizes << qint64(uncompressed);
        }
        at = next;
    }
    if (entries)
        *entries = int(std::min<quint64>(count, std::numeric_limits<int>::max()));
    return sizes;
}

bool openZip(archive* reader, const QString& zip, LKError& failure)
{
    archive_read_support_format_zip(reader);
    if (archive_read_open_filename(reader, QFile::encodeName(zip).constData(), 64 * 1024) !=
        ARCHIVE_OK) {
        failure = archiveError(reader, zip);
        return false;
    }
    return true;
}

} // namespace

std::optional<QStringList> lkEntryComponents(QString name)
{
    while (name.endsWith(u'/'))
        name.chop(1); // folders carry a trailing slash
    if (name.isEmpty() || name.startsWith(u'/'))
        return std::nullopt;
    QStringList result;
    for (const QString& part : name.split(u'/')) {
        if (part.isEmpty() || part == u"..")
            return std::nullopt;
        if (part != u".")
            result << part;
    }
    return result;
}

bool lkLinkStaysInside(const QStringList& linkComponents, const QString& target)
{
    if (target.isEmpty() || target.startsWith(u'/'))
        return false;
    qsizetype depth = linkComponents.size() - 1;
    for (const QString& part : target.split(u'/')) {
        if (part.isEmpty() || part == u".")
            continue;
        if (part == u"..") {
            if (--depth < 0)
                return false;
        } else {
            ++depth;
        }
    }
    return true;
}

std::optional<LKZipContent> lkZipContent(const QString& zip, LKError* error)
{
    LKZipContent content;
    const std::optional<QList<qint64>> sizes = centralSizes(zip, &content.entries);
    if (!sizes) {
        if (error)
            *error = QFileInfo::exists(zip) ? malformed() : lkPosixError(ENOENT, zip);
        return std::nullopt;
    }
    for (const qint64 size : *sizes)
        content.bytes = addCapped(content.bytes, size);
    return content;
}

bool lkExtractZip(const QString& zip, const QString& destDir, LKError* error,
                  const LKExtractControl& control)
{
    LKError ignored;
    LKError& failure = error ? *error : ignored;

    // Without symbolic links above it, so that the link checks below and libarchive's own
    // check (which walks every component of an absolute name) see only our tree.
    const QString root = QFileInfo(destDir).canonicalFilePath();
    if (root.isEmpty() || !QFileInfo(root).isDir()) {
        failure = lkPosixError(ENOENT, destDir);
        return false;
    }

    Reader reader(archive_read_new());
    Writer writer(archive_write_disk_new());
    if (!reader || !writer) {
        failure = lkPosixError(ENOMEM);
        return false;
    }
    // Names are rewritten to absolute paths below the destination, which excludes
    // ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS; absolute names are refused before that.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);

    std::optional<QList<qint64>> announced = centralSizes(zip, nullptr);
    if (!announced) {
        failure = malformed();
        return false;
    }
    qint64 allowed = 0; // what the central directory lets all files together hold
    for (const qint64 size : *announced)
        allowed = addCapped(allowed, size);
    QList<qint64> written;

    if (!openZip(reader.get(), zip, failure))
        return false;

    QStringList links;
    int done = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        if (isCancelled(control)) {
            failure = {lkArchiveErrorDomain, lkArchiveErrorCancelled, QString()};
            return false;
        }
        const int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r < ARCHIVE_WARN) {
            failure = archiveError(reader.get(), zip);
            return false;
        }

        const QString name = entryName(entry);
        const std::optional<QStringList> parts = lkEntryComponents(name);
        if (!parts) {
            failure = unsafe(name);
            return false;
        }
        if (parts->isEmpty())
            continue; // the archive's own root folder
        const QString target = root + u'/' + parts->join(u'/');

        const char* hardlink = archive_entry_hardlink(entry);
        const mode_t type = archive_entry_filetype(entry);
        if (hardlink) {
            const QString linked = linkText(archive_entry_hardlink_utf8(entry), hardlink);
            const std::optional<QStringList> linkedParts = lkEntryComponents(linked);
            if (!linkedParts || linkedParts->isEmpty()) {
                failure = unsafe(linked);
                return false;
            }
            archive_entry_copy_hardlink(
                entry, QFile::encodeName(root + u'/' + linkedParts->join(u'/')).constData());
        } else if (type == AE_IFLNK) {
            const QString linkTarget =
                linkText(archive_entry_symlink_utf8(entry), archive_entry_symlink(entry));
            if (!lkLinkStaysInside(*parts, linkTarget)) {
                failure = unsafe(name + QStringLiteral(" → ") + linkTarget);
                return false;
            }
            archive_entry_copy_symlink(entry, QFile::encodeName(linkTarget).constData());
            links << target;
        } else if (type == AE_IFREG || type == AE_IFDIR) {
            // No set-id bits; the owner can always read, write and (for folders) enter,
            // or the next update could not remove this game.
            const mode_t mode = archive_entry_perm(entry) & 0777;
            archive_entry_set_perm(entry, mode | (type == AE_IFDIR ? 0700 : 0600));
        } else {
            failure = unsafe(name);
            return false;
        }
        archive_entry_copy_pathname(entry, QFile::encodeName(target).constData());

        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
            failure = archiveError(writer.get(), target);
            return false;
        }
        if (type == AE_IFREG && !hardlink) {
            const la_int64_t size = archive_entry_size(entry);
            if (size < 0 || size > allowed) {
                failure = damaged(name);
                return false;
            }
            allowed -= size;
            if (size > 0)
                written << size;
            switch (copyData(reader.get(), writer.get(), size, control)) {
            case Copy::done:
                break;
            case Copy::cancelled:
                failure = {lkArchiveErrorDomain, lkArchiveErrorCancelled, QString()};
                return false;
            case Copy::writeFailed:
                failure = archiveError(writer.get(), target);
                return false;
            case Copy::readFailed:
                // A bad CRC, a wrong size or a broken stream; the reader's errno is no
                // disk error then.
                failure = isDiskErrno(archive_errno(reader.get())) ? archiveError(reader.get(), zip)
                                                                   : damaged(name);
                return false;
            case Copy::wrongSize:
                failure = damaged(name);
                return false;
            }
        }
        // A warning here is a failed close, truncation or permission change: the file on
        // disk is not what the archive holds.
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            failure = archiveError(writer.get(), target);
            return false;
        }
        if (control.entryDone)
            control.entryDone(++done);
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        failure = archiveError(writer.get(), root);
        return false;
    }
    // Every file the central directory lists, with its size, and no other.
    std::sort(announced->begin(), announced->end());
    std::sort(written.begin(), written.end());
    if (written != *announced) {
        failure = damaged(QFileInfo(zip).fileName());
        return false;
    }

    // A chain of links can leave the tree even when each one alone does not
    // ("d/l" → "..", then "e" → "d/l/..").
    for (const QString& link : std::as_const(links)) {
        const QString resolved = QFileInfo(link).canonicalFilePath();
        if (!resolved.isEmpty() && !isInside(resolved, root)) {
            failure = unsafe(QDir(root).relativeFilePath(link));
            return false;
        }
    }
    return true;
}
