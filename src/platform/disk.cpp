/*
 * Creates folders, asks for free space, flushes to disk and words errors about folders, directly
 * on POSIX calls. The creating and flushing functions return the errno as their value, 0 meaning
 * success, so callers need not read the global one. lkFolderError first asks lkPseudoFileSystem
 * whether the folder lies on a kernel file system and falls back to the plain errno text.
 */
#include "platform/disk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#ifdef Q_OS_LINUX
#include <linux/magic.h>
#include <sys/vfs.h>
#endif
#include <unistd.h>

namespace {

// O_DIRECTORY makes a plain file fail with ENOTDIR. The caller closes the descriptor.
int openFolder(const QString& folder)
{
    return ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

} // namespace

// Tries the folder itself first and climbs only on ENOENT. For /a/b/c with just /a present, the
// first mkdir fails, the recursive call makes /a/b, and the second mkdir makes c. Parents already
// made stay when a later step fails.
int lkMakePath(const QString& path)
{
    struct stat info;
    // stat follows symbolic links, so a link to a folder counts as the folder.
    if (::stat(native(path).constData(), &info) == 0)
        return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
    if (::mkdir(native(path).constData(), 0777) == 0)
        return 0;
    int e = errno;
    if (e == ENOENT) {
        const QString parent = QFileInfo(path).path();
        // A root or "." is its own parent; without this check the recursion would not end.
        if (parent == path)
            return e;
        if (const int parentError = lkMakePath(parent))
            return parentError;
        if (::mkdir(native(path).constData(), 0777) == 0)
            return 0;
        e = errno;
    }
    // Another process may create the folder between the stat and the mkdir. A file or a dangling
    // link of that name keeps EEXIST.
    if (e == EEXIST && ::stat(native(path).constData(), &info) == 0 && S_ISDIR(info.st_mode))
        return 0; // made meanwhile
    return e;
}

std::optional<qint64> lkFreeBytes(const QString& path)
{
    struct statvfs info;
    if (::statvfs(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    // Blocks are counted in units of f_frsize, not f_bsize: 1000 blocks of 4096 bytes give
    // 4096000. Both are widened before multiplying.
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

bool lkNoRoomLeft(const QString& path)
{
    struct statvfs info;
    if (::statvfs(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    // Some file systems do not count inodes and report 0 in f_files; a zero f_favail says nothing
    // there.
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
    // sync reports no errors, so the result comes from flushing the folder alone.
    const int r = ::fsync(fd);
#endif
    // Saved before close, which may overwrite errno.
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

QString lkPseudoFileSystem(const QString& path)
{
#ifdef Q_OS_LINUX
    QString existing = QFileInfo(path).absoluteFilePath();
    struct statfs info;
    // The path need not exist yet: /proc/x/y climbs to /proc and gives "proc". Any failure of
    // statfs climbs, not only a missing name.
    while (::statfs(native(existing).constData(), &info) != 0) {
        const QString parent = QFileInfo(existing).path();
        if (parent == existing)
            return {};
        existing = parent;
    }
    switch (info.f_type) {
    case PROC_SUPER_MAGIC:
        return QStringLiteral("proc");
    case SYSFS_MAGIC:
        return QStringLiteral("sysfs");
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
        return QStringLiteral("cgroup");
    case DEBUGFS_MAGIC:
        return QStringLiteral("debugfs");
    case TRACEFS_MAGIC:
        return QStringLiteral("tracefs");
    case SECURITYFS_MAGIC:
        return QStringLiteral("securityfs");
    case DEVPTS_SUPER_MAGIC:
        return QStringLiteral("devpts");
    case BPF_FS_MAGIC:
        return QStringLiteral("bpf");
    default:
        return {};
    }
#else
    Q_UNUSED(path);
    return {};
#endif
}

LKError lkFolderError(int errnum, const QString& folder)
{
    // Only the text changes; domain and errno stay as reported, so code that checks them sees the
    // real failure.
    if (const QString system = lkPseudoFileSystem(folder); !system.isEmpty())
        return {lkPOSIXErrorDomain, errnum,
                QStringLiteral("Folder „%1” nie może pomieścić gry: należy do systemowego "
                               "systemu plików „%2”, który nie przechowuje plików. Wybierz "
                               "inny folder.")
                    .arg(QDir::toNativeSeparators(folder), system),
                QStringLiteral("%1 is on the kernel's %2 file system")
                    .arg(QDir::toNativeSeparators(folder), system)};
    LKError error = lkPosixError(errnum);
    error.description.chop(1); // the full stop; the folder follows
    error.description += QStringLiteral(" (folder „%1”).").arg(QDir::toNativeSeparators(folder));
    error.detail = QDir::toNativeSeparators(folder);
    return error;
}
