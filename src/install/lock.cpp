/*
 * Keeps a second launcher out of the same base folder with an flock held as long as the
 * LKFolderLock lives. The system drops the lock when the process dies, so a leftover lock file
 * blocks nobody.
 */
#include "install/lock.h"

#include "platform/disk.h"
#include "platform/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

LKFolderLock::~LKFolderLock()
{
    ::close(m_fd); // releases the lock
}

std::unique_ptr<LKFolderLock> LKFolderLock::take(const QString& launcherDir, LKError* error)
{
    LKError ignored;
    LKError& failure = error ? *error : ignored;
    if (const int e = lkMakePath(launcherDir)) {
        failure = lkFolderError(e, QFileInfo(launcherDir).path());
        return nullptr;
    }
    // Close-on-exec: the game started afterwards must not inherit the lock.
    const QString path = QDir(launcherDir).filePath(QStringLiteral("lock"));
    // The file may remain from an earlier run, so O_CREAT comes without O_EXCL; a link at that
    // name is refused.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        failure = lkFolderError(errno, launcherDir);
        return nullptr;
    }
    // LOCK_NB makes a held lock fail at once instead of waiting; only an interrupting signal
    // causes another try.
    int r;
    do
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        // Saved first, since close may overwrite errno.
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
