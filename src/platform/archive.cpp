#include "platform/archive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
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
    LKError ignored;
    LKError& failure = error ? *error : ignored;
    Reader reader(archive_read_new());
    if (!reader) {
        failure = lkPosixError(ENOMEM);
        return std::nullopt;
    }
    // A file opened by name is seekable, so the zip reader takes every header from the
    // central directory and skips the data.
    if (!openZip(reader.get(), zip, failure))
        return std::nullopt;
    LKZipContent content;
    archive_entry* entry = nullptr;
    for (;;) {
        const int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF)
            return content;
        if (r < ARCHIVE_WARN) {
            failure = archiveError(reader.get(), zip);
            return std::nullopt;
        }
        ++content.entries;
        if (archive_entry_filetype(entry) == AE_IFREG && archive_entry_size(entry) > 0)
            content.bytes += archive_entry_size(entry);
    }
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
            switch (copyData(reader.get(), writer.get(), archive_entry_size(entry), control)) {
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
