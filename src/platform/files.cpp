/*
 * Removes, measures, copies, reads and writes files through POSIX calls, mostly relative to an
 * open folder's descriptor, so that a symbolic link at the last name is not followed. Removal goes
 * through removeAt, which calls itself for each subfolder and takes the names from lkEntriesOf.
 * Both copy functions share one loop in lkCopyFileRange, and every write made from a buffer ends
 * in lkWriteAll. Functions returning int give 0 or an errno, so errno is read before another call
 * can change it. No state is kept between calls.
 */
#include "platform/files.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QUuid>
#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

// Removes the entry name of the folder parentFd, never following a link: a folder is
// opened with O_NOFOLLOW and emptied through its own descriptor.
bool removeAt(int parentFd, const QByteArray& name)
{
    struct stat info;
    // An entry that is already gone counts as removed, here and at the unlink below, so something
    // else deleting it at the same time is no failure.
    if (::fstatat(parentFd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(info.st_mode))
        return ::unlinkat(parentFd, name.constData(), 0) == 0 || errno == ENOENT;
    // O_NOFOLLOW matters even after the check above: if the folder is swapped for a link in
    // between, the open fails instead of leading elsewhere.
    const int fd =
        ::openat(parentFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A read-only folder of a previous game is still ours to empty.
    if ((info.st_mode & S_IRWXU) != S_IRWXU)
        ::fchmod(fd, (info.st_mode & 07777) | S_IRWXU);
    // One failure does not stop the loop: removeAt stands before "&& ok", so it runs for the
    // remaining entries too. The list is read whole before the first removal, so deleting does not
    // disturb the reading.
    bool ok = true;
    for (const QByteArray& entry : lkEntriesOf(fd))
        ok = removeAt(fd, entry) && ok;
    ::close(fd);
    return ::unlinkat(parentFd, name.constData(), AT_REMOVEDIR) == 0 && ok;
}

// The block size of to when a copy from offset lands at the same place within a block there
// (to's file offset), else 0. A file system that shares blocks clones only such ranges, and
// only whole blocks of them; anything else it copies byte by byte.
qint64 sharedBlock(qint64 offset, int to)
{
    struct stat info;
    // Asks for the current position without moving it. A target that cannot seek, such as a pipe,
    // fails here and gets 0, which means no alignment.
    const off_t toAt = ::lseek(to, 0, SEEK_CUR);
    if (toAt < 0 || ::fstat(to, &info) != 0)
        return 0;
    const qint64 block = info.st_blksize;
    // Accepts only powers of two from 512 bytes to 1 MiB, which all divide the 8 MiB piece in
    // pieceEnd evenly.
    const bool sane = block >= 512 && block <= (1 << 20) && (block & (block - 1)) == 0;
    // With 4096-byte blocks, offset 5000 and target position 904 both lie 904 bytes into a block,
    // so the answer is 4096; with the target at 0 it would be 0.
    return sane && offset % block == toAt % block ? block : 0;
}

// Where the piece of a copy that starts at at ends: the unaligned head up to the next block
// boundary, then whole blocks (8 MiB at most, a multiple of any block), then the tail.
qint64 pieceEnd(qint64 at, qint64 end, qint64 block)
{
    const qint64 stop = std::min<qint64>(end, at + (8 << 20));
    if (block == 0)
        return stop;
    // Copying 5000 to 20000 with 4096-byte blocks takes three pieces: this head up to 8192, whole
    // blocks up to 16384, then the tail of 3616 bytes. In the last step whole equals at, so stop
    // is returned; returning whole would give an empty piece.
    if (at % block != 0)
        return std::min(stop, at - at % block + block);
    const qint64 whole = stop - stop % block;
    return whole > at ? whole : stop;
}

} // namespace

QList<QByteArray> lkEntriesOf(int dirFd)
{
    QList<QByteArray> names;
    // closedir closes the descriptor it was given, so the stream gets a duplicate and the caller's
    // stays open.
    const int copy = ::dup(dirFd);
    if (copy < 0)
        return names;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return names;
    }
    // The copy shares the descriptor's place in the folder: from the start, every time.
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        // Copied at once, because the next readdir may overwrite the entry.
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.append(name);
    }
    ::closedir(dir);
    return names;
}

// lstat, so a dangling link counts and a link to a folder is never followed.
bool lkEntryExists(const QString& path)
{
    struct stat info;
    return ::lstat(native(path).constData(), &info) == 0;
}

bool lkIsLink(const QString& path)
{
    struct stat info;
    return ::lstat(native(path).constData(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool lkRemoveItem(const QString& path)
{
    const QFileInfo item(path);
    // Links in the parent's path are followed here; only the last name is protected, by removeAt.
    const int parent = ::open(native(item.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
        return errno == ENOENT;
    const bool ok = removeAt(parent, native(item.fileName()));
    ::close(parent);
    return ok;
}

qint64 lkItemBytes(const QString& path)
{
    struct stat info;
    if (::lstat(native(path).constData(), &info) != 0)
        return 0;
    if (!S_ISDIR(info.st_mode))
        return S_ISREG(info.st_mode) ? qint64(info.st_size) : 0;
    qint64 total = 0;
    // Hidden and System bring in dot files and special entries. Without FollowSymlinks the
    // iterator does not descend into linked folders, and the lstat below keeps links out of the
    // sum.
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (::lstat(native(it.filePath()).constData(), &info) == 0 && S_ISREG(info.st_mode))
            total += qint64(info.st_size);
    }
    return total;
}

int lkOpenOwnFolder(const QString& path)
{
    return ::open(native(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool lkRemoveOwnFiles(const QString& folder, const std::function<bool(const QString&)>& ours)
{
    const int fd = lkOpenOwnFolder(folder);
    if (fd < 0)
        return false;
    for (const QByteArray& name : lkEntriesOf(fd)) {
        struct stat info;
        // The predicate is asked first, so only accepted names are examined. A file that cannot be
        // unlinked is passed over: true tells that the folder was opened, not that everything
        // went.
        if (ours(QFile::decodeName(name)) &&
            ::fstatat(fd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISLNK(info.st_mode) && !S_ISDIR(info.st_mode))
            ::unlinkat(fd, name.constData(), 0);
    }
    ::close(fd);
    return true;
}

void lkRemoveOwnFile(const QString& path)
{
    const QFileInfo file(path);
    const QString own = file.fileName();
    lkRemoveOwnFiles(file.path(), [&](const QString& name) { return name == own; });
}

int lkCopyFileData(int from, int to, qint64 size, const std::function<void(qint64)>& progress)
{
    if (const int err = lkCopyFileRange(from, 0, to, size, progress))
        return err;
    // Tries one byte just past the end. For a size of 100 it reads at offset 100: nothing there
    // means the length still fits, while a byte or a read error gives EIO.
    char more = 0;
    return ::pread(from, &more, 1, size) == 0 ? 0 : EIO; // longer than it was
}

int lkCopyFileRange(int from, qint64 offset, int to, qint64 size,
                    const std::function<void(qint64)>& progress)
{
    loff_t at = offset;
    const qint64 end = offset + size;
    const qint64 block = sharedBlock(offset, to);
    bool ranges = true; // copy_file_range until the file systems refuse it
    std::vector<char> buffer;
    while (at < end) {
        // Pieces of 8 MiB at most, so progress moves on a big file too.
        const size_t piece = size_t(pieceEnd(at, end, block) - at);
        ssize_t n = -1;
        if (ranges) {
            // at is passed by address and moves on with the copy, while from's own position stays;
            // the null makes to advance its own. The pread and write path below does the same, so
            // a switch midway goes on at the right byte.
            n = ::copy_file_range(from, &at, to, nullptr, piece, 0);
            if (n < 0 &&
                (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
                // Nothing was copied by the refused call, so at is unchanged and the same piece is
                // tried again by reading and writing.
                ranges = false;
                continue;
            }
        } else {
            buffer.resize(std::min<size_t>(piece, 1 << 20));
            n = ::pread(from, buffer.data(), buffer.size(), at);
            if (n > 0) {
                if (const int e = lkWriteAll(to, buffer.data(), size_t(n)))
                    return e;
                at += n;
            }
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO; // shorter than it was
        if (progress)
            progress(at - offset);
    }
    return 0;
}

int lkWriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // A short write leaves the rest for the next round: 300 of 1000 bytes written leaves 700,
        // starting 300 further on.
        data += n;
        size -= size_t(n);
    }
    return 0;
}

std::optional<QByteArray> lkReadOwnFile(const QString& path, qint64 limit)
{
    const int fd = ::open(native(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::optional<QByteArray> bytes;
    struct stat st = {};
    // Type and size are checked on the open descriptor, so they belong to the very file being
    // read. A file of exactly limit bytes is accepted.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= limit) {
        QByteArray read(qsizetype(st.st_size), Qt::Uninitialized);
        qsizetype total = 0;
        ssize_t got = 0;
        while (total < read.size() &&
               (got = ::read(fd, read.data() + total, size_t(read.size() - total))) > 0)
            total += got;
        // A file that shrank meanwhile ends the loop with got at 0 and total too small, so nothing
        // is returned rather than a part.
        if (got >= 0 && total == read.size())
            bytes = read;
    }
    ::close(fd);
    return bytes;
}

int lkWriteNewFile(const QString& path, const QByteArray& content)
{
    // The result can be ignored: if anything still stands at the name, O_EXCL makes the open fail
    // with EEXIST. A whole folder at path is removed too.
    lkRemoveItem(path);
    const int fd = ::open(native(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    const int e = lkWriteAll(fd, content.constData(), size_t(content.size()));
    // close runs whether or not the write failed, and an earlier write error takes precedence over
    // its own.
    return ::close(fd) != 0 && e == 0 ? errno : e;
}

int lkWriteFileReplacing(const QString& path, const QByteArray& content, bool durable)
{
    const QFileInfo target(path);
    const int dirFd =
        ::open(native(target.path()).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0)
        return errno;
    const QByteArray name = native(target.fileName());
    // The name lkIsReplacingTemporary knows.
    const QByteArray temporary =
        "." + name + "." + QUuid::createUuid().toByteArray(QUuid::Id128).left(12) + ".tmp";
    int e = 0;
    const int fd = ::openat(dirFd, temporary.constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        e = errno;
    } else {
        e = lkWriteAll(fd, content.constData(), size_t(content.size()));
        // The data must be on disk before the rename; otherwise a power cut could leave the new
        // name on incomplete content. The folder is synced after the rename, to keep the new name
        // itself.
        if (durable && e == 0 && ::fdatasync(fd) != 0)
            e = errno;
        if (::close(fd) != 0 && e == 0)
            e = errno;
        if (e == 0 && ::renameat(dirFd, temporary.constData(), dirFd, name.constData()) != 0)
            e = errno;
        // Any failure up to the rename removes the temporary and leaves the old file untouched. A
        // failed folder sync below is reported although the new content already stands under the
        // name.
        if (e != 0)
            ::unlinkat(dirFd, temporary.constData(), 0);
        else if (durable && ::fsync(dirFd) != 0)
            e = errno;
    }
    ::close(dirFd);
    return e;
}

bool lkIsReplacingTemporary(const QString& fileName, const QString& of)
{
    constexpr qsizetype idLength = 12;
    const QLatin1String suffix(".tmp");
    // Counted from the total length, so the name may itself hold dots.
    // ".index.json.0123456789ab.tmp" has 28 characters, which leaves 10 for "index.json" and puts
    // the second dot at index 11.
    const qsizetype nameLength = fileName.size() - 1 - 1 - idLength - suffix.size();
    if (nameLength < 1 || !fileName.startsWith(u'.') || !fileName.endsWith(suffix) ||
        fileName[1 + nameLength] != u'.')
        return false;
    for (const QChar c : QStringView(fileName).mid(2 + nameLength, idLength))
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    return of.isEmpty() || QStringView(fileName).mid(1, nameLength) == of;
}

LKError lkLinkRefused(const QString& path)
{
    return lkLauncherError(
        lkLauncherErrorRefused,
        QStringLiteral("„%1” jest dowiązaniem symbolicznym, a launcher używa tam tylko własnych "
                       "folderów i plików. Usuń to dowiązanie i spróbuj ponownie.")
            .arg(QDir::toNativeSeparators(path)));
}
