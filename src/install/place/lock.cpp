#include "install/place/lock.h"

#include "platform/disk.h"
#include "platform/files.h"
#include "platform/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

LKFolderLock::~LKFolderLock()
{
    ::close(m_fd); // releases the lock
}

std::unique_ptr<LKFolderLock> LKFolderLock::take(const QString& launcherDir, LKError* error)
{
    LKError ignored;
    LKError& failure = error ? *error : ignored;
    // The folder and the lock file are ours: a link at either name is refused, and the
    // file is opened relative to the folder's descriptor, so no name can be swapped meanwhile.
    if (lkIsLink(launcherDir)) {
        failure = lkLinkRefused(launcherDir);
        return nullptr;
    }
    if (const int e = lkMakePath(launcherDir)) {
        failure = lkFolderError(e, QFileInfo(launcherDir).path());
        return nullptr;
    }
    const int dirFd = lkOpenOwnFolder(launcherDir);
    if (dirFd < 0) {
        const int e = errno;
        failure =
            e == ELOOP || e == ENOTDIR ? lkLinkRefused(launcherDir) : lkFolderError(e, launcherDir);
        return nullptr;
    }
    // Close-on-exec: the game started afterwards must not inherit the lock.
    const QString path = QDir(launcherDir).filePath(QStringLiteral("lock"));
    const int fd =
        ::openat(dirFd, "lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    const int openError = errno;
    ::close(dirFd);
    struct stat info;
    if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
        ::close(fd);
        failure = lkPosixError(EINVAL, path);
        return nullptr;
    }
    if (fd < 0) {
        failure = openError == ELOOP ? lkLinkRefused(path) : lkFolderError(openError, launcherDir);
        return nullptr;
    }
    int r;
    do
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        const int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) {
            qCInfo(lkLog) << "Base folder busy:" << launcherDir;
            failure =
                lkLauncherError(lkLauncherErrorBusy,
                                QStringLiteral("Inny launcher instaluje teraz grę w tym folderze. "
                                               "Spróbuj ponownie, gdy skończy."));
        } else {
            failure = lkFolderError(e, launcherDir);
        }
        return nullptr;
    }
    return std::unique_ptr<LKFolderLock>(new LKFolderLock(fd));
}
