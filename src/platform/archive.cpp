#include "platform/archive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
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

} // namespace

std::optional<QStringList> lkArchiveEntryParts(QString name)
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

bool lkArchiveLinkStaysInside(const QStringList& linkComponents, const QString& target)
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

namespace {

bool copyData(archive* reader, archive* writer)
{
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(reader, &block, &size, &offset);
        if (r == ARCHIVE_EOF)
            return true;
        if (r < ARCHIVE_WARN)
            return false;
        if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN)
            return false;
    }
}

bool isInside(const QString& path, const QString& root)
{
    return path == root || path.startsWith(root + u'/');
}

} // namespace

bool lkExtractZip(const QString& zip, const QString& destDir, LKError* error)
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
    archive_read_support_format_zip(reader.get());
    // Names are rewritten to absolute paths below the destination, which excludes
    // ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS; absolute names are refused before that.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);

    if (archive_read_open_filename(reader.get(), QFile::encodeName(zip).constData(), 64 * 1024) !=
        ARCHIVE_OK) {
        failure = archiveError(reader.get(), zip);
        return false;
    }

    QStringList links;
    archive_entry* entry = nullptr;
    for (;;) {
        const int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r < ARCHIVE_WARN) {
            failure = archiveError(reader.get(), zip);
            return false;
        }

        const QString name = entryName(entry);
        const std::optional<QStringList> parts = lkArchiveEntryParts(name);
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
            const std::optional<QStringList> linkedParts = lkArchiveEntryParts(linked);
            if (!linkedParts || linkedParts->isEmpty()) {
                failure = unsafe(linked);
                return false;
            }
            archive_entry_copy_hardlink(
                entry, QFile::encodeName(root + u'/' + linkedParts->join(u'/')).constData());
        } else if (type == AE_IFLNK) {
            const QString linkTarget =
                linkText(archive_entry_symlink_utf8(entry), archive_entry_symlink(entry));
            if (!lkArchiveLinkStaysInside(*parts, linkTarget)) {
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
        if (archive_entry_size(entry) > 0 && !copyData(reader.get(), writer.get())) {
            failure = archive_errno(writer.get()) ? archiveError(writer.get(), target)
                                                  : archiveError(reader.get(), zip);
            return false;
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
            failure = archiveError(writer.get(), target);
            return false;
        }
    }
    if (archive_write_close(writer.get()) < ARCHIVE_WARN) {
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
