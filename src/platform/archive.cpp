#include "platform/archive.h"

#include "platform/digest.h"
#include "platform/zipdirectory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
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
// Without a writer the data are only read; the digest and the chunker, when given, run over
// them too.
Copy copyData(archive* reader, archive* writer, la_int64_t expected,
              const LKExtractControl& control, quint32* crc, LKSha256* sha,
              LKChunker* chunker = nullptr)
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
        // Zip data arrives in order, so the CRC runs over the blocks as they come.
        if (offset != end)
            return Copy::wrongSize;
        *crc = lkCrc32(*crc, block, size);
        if (sha)
            sha->update(static_cast<const char*>(block), qint64(size));
        if (chunker)
            chunker->feed(static_cast<const char*>(block), qint64(size));
        end = offset + la_int64_t(size);
        if (writer && archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK)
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

// The sizes of the files the central directory lists (folders and links left out).
QList<qint64> fileSizes(const QList<LKZipDirectoryEntry>& entries)
{
    QList<qint64> sizes;
    for (const LKZipDirectoryEntry& entry : entries) {
        if (!entry.folder && !entry.link && entry.size > 0)
            sizes << qint64(entry.size);
    }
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
    const std::optional<QList<LKZipDirectoryEntry>> directory = lkReadZipDirectory(zip);
    if (!directory) {
        if (error)
            *error = QFileInfo::exists(zip) ? malformed() : lkPosixError(ENOENT, zip);
        return std::nullopt;
    }
    content.entries = int(std::min<qsizetype>(directory->size(), std::numeric_limits<int>::max()));
    for (const qint64 size : fileSizes(*directory))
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

    std::optional<QList<LKZipDirectoryEntry>> directory = lkReadZipDirectory(zip);
    if (!directory) {
        failure = malformed();
        return false;
    }
    // One truth per entry: a local header that disagrees with the directory (another build's
    // bytes spliced in, say) fails the whole archive before anything is written.
    if (const std::optional<QString> mismatch = lkLocalHeaderMismatch(zip, *directory)) {
        failure = damaged(*mismatch);
        return false;
    }
    // libarchive hands the entries over in the order of their local headers.
    std::sort(directory->begin(), directory->end(),
              [](const LKZipDirectoryEntry& a, const LKZipDirectoryEntry& b) {
                  return a.offset < b.offset;
              });
    std::optional<QList<qint64>> announced = fileSizes(*directory);
    qint64 allowed = 0; // what the central directory lets all files together hold
    for (const qint64 size : *announced)
        allowed = addCapped(allowed, size);
    QList<qint64> written;

    if (!openZip(reader.get(), zip, failure))
        return false;

    QStringList links;
    // The files handed over so far, for hard links to repeat.
    QHash<QString, LKExtractedFile> files;
    int done = 0;
    qsizetype index = 0;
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
        if (index >= directory->size()) {
            failure = malformed();
            return false;
        }
        const LKZipDirectoryEntry& listed = directory->at(index++);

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
        LKExtractedFile file{parts->join(u'/'), 0, 0, {}, uint(archive_entry_perm(entry) & 0777)};
        QString linkedPath;
        if (hardlink) {
            const QString linked = linkText(archive_entry_hardlink_utf8(entry), hardlink);
            const std::optional<QStringList> linkedParts = lkEntryComponents(linked);
            if (!linkedParts || linkedParts->isEmpty()) {
                failure = unsafe(linked);
                return false;
            }
            linkedPath = linkedParts->join(u'/');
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
            quint32 crc = 0;
            std::optional<LKSha256> sha;
            std::optional<LKChunker> chunker;
            if (control.fileDone)
                sha.emplace();
            if (control.fileDone && size >= lkChunkedFileMinimum)
                chunker.emplace();
            switch (copyData(reader.get(), writer.get(), size, control, &crc, sha ? &*sha : nullptr,
                             chunker ? &*chunker : nullptr)) {
            case Copy::done:
                // What reached the disk is what the central directory lists.
                if (crc != listed.crc || quint64(size) != listed.size) {
                    failure = damaged(name);
                    return false;
                }
                file.size = size;
                file.crc32 = crc;
                if (sha)
                    file.sha256 = sha->digest();
                if (chunker)
                    file.chunks = chunker->finish();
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
        if (control.fileDone && (hardlink || type == AE_IFREG)) {
            if (hardlink) {
                const auto linked = files.constFind(linkedPath);
                if (linked != files.cend()) {
                    file = {file.path,      linked->size, linked->crc32,
                            linked->sha256, linked->mode, linked->chunks};
                    control.fileDone(file);
                    files.insert(file.path, file);
                }
            } else {
                control.fileDone(file);
                files.insert(file.path, file);
            }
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

std::optional<QList<LKExtractedFile>> lkDigestZip(const QString& zip, LKError* error,
                                                  QHash<QString, QString>* links)
{
    LKError ignored;
    LKError& failure = error ? *error : ignored;
    std::optional<QList<LKZipDirectoryEntry>> directory = lkReadZipDirectory(zip);
    if (!directory) {
        failure = QFileInfo::exists(zip) ? malformed() : lkPosixError(ENOENT, zip);
        return std::nullopt;
    }
    if (const std::optional<QString> mismatch = lkLocalHeaderMismatch(zip, *directory)) {
        failure = damaged(*mismatch);
        return std::nullopt;
    }
    std::sort(directory->begin(), directory->end(),
              [](const LKZipDirectoryEntry& a, const LKZipDirectoryEntry& b) {
                  return a.offset < b.offset;
              });
    Reader reader(archive_read_new());
    if (!reader || !openZip(reader.get(), zip, failure))
        return std::nullopt;

    QList<LKExtractedFile> files;
    qsizetype index = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        const int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r < ARCHIVE_WARN || index >= directory->size()) {
            failure = r < ARCHIVE_WARN ? archiveError(reader.get(), zip) : malformed();
            return std::nullopt;
        }
        const LKZipDirectoryEntry& listed = directory->at(index++);
        const QString name = entryName(entry);
        const std::optional<QStringList> parts = lkEntryComponents(name);
        if (!parts) {
            failure = unsafe(name);
            return std::nullopt;
        }
        const mode_t type = archive_entry_filetype(entry);
        if (type == AE_IFLNK && links && !parts->isEmpty())
            links->insert(parts->join(u'/'), linkText(archive_entry_symlink_utf8(entry),
                                                      archive_entry_symlink(entry)));
        if (type != AE_IFREG || archive_entry_hardlink(entry) || parts->isEmpty())
            continue;
        LKExtractedFile file{parts->join(u'/'),
                             archive_entry_size(entry),
                             0,
                             {},
                             uint(archive_entry_perm(entry) & 0777)};
        LKSha256 sha;
        if (file.size < 0 ||
            copyData(reader.get(), nullptr, file.size, {}, &file.crc32, &sha) != Copy::done ||
            file.crc32 != listed.crc || quint64(file.size) != listed.size) {
            failure = isDiskErrno(archive_errno(reader.get())) ? archiveError(reader.get(), zip)
                                                               : damaged(name);
            return std::nullopt;
        }
        file.sha256 = sha.digest();
        files.append(std::move(file));
    }
    return files;
}
