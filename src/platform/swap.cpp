#include "platform/swap.h"

#include "platform/files.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef Q_OS_LINUX
#include <sys/syscall.h>
#endif

namespace {

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

int renameItem(const QString& from, const QString& to)
{
    return ::rename(native(from).constData(), native(to).constData()) == 0 ? 0 : errno;
}

// 0, or the errno of the refused exchange.
int exchangeItems(const QString& a, const QString& b)
{
#if defined(Q_OS_LINUX) && defined(SYS_renameat2)
    constexpr unsigned int renameExchange = 1u << 1; // RENAME_EXCHANGE
    const long r = ::syscall(SYS_renameat2, AT_FDCWD, native(a).constData(), AT_FDCWD,
                             native(b).constData(), renameExchange);
    return r == 0 ? 0 : errno;
#else
    Q_UNUSED(a);
    Q_UNUSED(b);
    return ENOSYS;
#endif
}

// Errors that say the exchange itself is not available here (old kernel, file system
// without support, a sandbox refusing the call), not that the folders cannot be moved.
bool exchangeUnsupported(int errnum)
{
    return errnum == EINVAL || errnum == ENOSYS || errnum == ENOTSUP || errnum == EOPNOTSUPP ||
           errnum == EXDEV || errnum == EPERM;
}

bool fail(LKError* error, int errnum, const QString& path)
{
    if (error)
        *error = lkPosixError(errnum, path);
    return false;
}

bool swapByMoves(const QString& newDir, const QString& gameDir, const QString& oldDir,
                 LKError* error, const LKSwapCheckpoint& checkpoint)
{
    if (const int e = renameItem(gameDir, oldDir))
        return fail(error, e, gameDir);
    if (checkpoint)
        checkpoint("between-moves");
    if (const int e = renameItem(newDir, gameDir)) {
        // Put the previous game back rather than leave no game folder at all.
        renameItem(oldDir, gameDir);
        return fail(error, e, newDir);
    }
    return true;
}

} // namespace

bool lkSwapFolders(const QString& newDir, const QString& gameDir, const QString& oldDir,
                   LKSwapMode mode, LKError* error, const LKSwapCheckpoint& checkpoint)
{
    if (!lkEntryExists(gameDir)) {
        if (const int e = renameItem(newDir, gameDir))
            return fail(error, e, newDir);
        return true;
    }
    if (mode == LKSwapMode::exchange) {
        const int e = exchangeItems(newDir, gameDir);
        if (e == 0) {
            // The previous game now sits at newDir's name.
            if (checkpoint)
                checkpoint("after-exchange");
            if (renameItem(newDir, oldDir) != 0)
                lkRemoveItem(newDir);
            return true;
        }
        if (!exchangeUnsupported(e))
            return fail(error, e, newDir);
    }
    return swapByMoves(newDir, gameDir, oldDir, error, checkpoint);
}
