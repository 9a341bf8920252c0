/*
 * Creates folders, measures free space and flushes data to disk through direct system calls. The
 * functions returning int give 0 or an errno, which they save before close() can overwrite it.
 * lkFolderError turns such a number into a text for the user.
 */
#include "platform/disk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

int openFolder(const QString& folder)
{
    return ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

} // namespace

int lkMakePath(const QString& path)
{
    struct stat info;
    if (::stat(native(path).constData(), &info) == 0)
        return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
    if (::mkdir(native(path).constData(), 0777) == 0)
        return 0;
    // With only /a present, making /a/b/c fails with ENOENT, the recursion makes /a/b, and the
    // second mkdir makes c. Parents are looked at only after this failure.
    int e = errno;
    if (e == ENOENT) {
        const QString parent = QFileInfo(path).path();
        // The root and "." are their own parents; without this test the recursion would not end.
        if (parent == path)
            return e;
        if (const int parentError = lkMakePath(parent))
            return parentError;
        if (::mkdir(native(path).constData(), 0777) == 0)
            return 0;
        e = errno;
    }
    // EEXIST is also what a plain file or a dangling link gives, so stat has to confirm a folder.
    if (e == EEXIST && ::stat(native(path).constData(), &info) == 0 && S_ISDIR(info.st_mode))
        return 0; // made meanwhile
    return e;
}

std::optional<qint64> lkFreeBytes(const QString& path)
{
    struct statvfs info;
    if (::statvfs(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

bool lkNoRoomLeft(const QString& path)
{
    struct statvfs info;
    if (::statvfs(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    // Some file systems have no fixed inode table and report a total of 0; a zero f_favail means
    // nothing there.
    return info.f_bavail == 0 || (info.f_files > 0 && info.f_favail == 0);
}

int lkSyncFileSystem(const QString& folder)
{
    const int fd = openFolder(folder);
    if (fd < 0)
        return errno;
#ifdef Q_OS_LINUX
    const int r = ::syncfs(fd);
#else
    ::sync();
    // sync() returns no result, so the errno reported here comes from the folder's fsync alone.
    const int r = ::fsync(fd);
#endif
    const int e = r == 0 ? 0 : errno;
    ::close(fd);
    return e;
}

int lkSyncFolder(const QString& folder)
{
    const int fd = openFolder(folder);
    if (fd < 0)
        return errno;
    const int e = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return e;
}

LKError lkFolderError(int errnum, const QString& folder)
{
    LKError error = lkPosixError(errnum);
    error.description.chop(1); // the full stop; the folder follows
    error.description += QStringLiteral(" (folder „%1”).").arg(QDir::toNativeSeparators(folder));
    return error;
}
