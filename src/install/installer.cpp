#include "install/installer.h"

#include "install/record.h"
#include "platform/archive.h"
#include "platform/digest.h"
#include "platform/globals.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef Q_OS_MACOS
#include <QDirIterator>
#include <sys/xattr.h>
#endif

namespace {

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

// mkdir with all missing parents; 0 or the errno of the step that failed.
int makePath(const QString& path)
{
    struct stat info;
    if (::stat(native(path).constData(), &info) == 0)
        return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
    if (::mkdir(native(path).constData(), 0777) == 0)
        return 0;
    int e = errno;
    if (e == ENOENT) {
        const QString parent = QFileInfo(path).path();
        if (parent == path)
            return e;
        if (const int parentError = makePath(parent))
            return parentError;
        if (::mkdir(native(path).constData(), 0777) == 0)
            return 0;
        e = errno;
    }
    if (e == EEXIST && ::stat(native(path).constData(), &info) == 0 && S_ISDIR(info.st_mode))
        return 0; // made meanwhile
    return e;
}

// Writes a new file; whatever the archive put at that name goes first, so the write never
// follows a link out of the folder.
int writeNewFile(const QString& path, const QByteArray& content)
{
    lkRemoveItem(path);
    const int fd = ::open(native(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    qsizetype done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.constData() + done, size_t(content.size() - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int e = errno;
            ::close(fd);
            return e;
        }
        done += n;
    }
    // Delayed write errors (full disk on some file systems) surface here.
    return ::close(fd) == 0 ? 0 : errno;
}

// The folder whose content becomes the game folder: the staging folder, or its only
// entry when that is a plain folder not named like an application.
QString contentRoot(const QString& staging)
{
    QStringList entries = QDir(staging).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                                  QDir::NoDotAndDotDot);
    entries.removeAll(QStringLiteral("__MACOSX"));
    if (entries.size() != 1)
        return staging;
    const QFileInfo only(QDir(staging).filePath(entries.first()));
    if (only.suffix() == u"app" || !only.isDir() || only.isSymLink())
        return staging;
    return only.filePath();
}

void clearQuarantine(const QString& appPath)
{
#ifdef Q_OS_MACOS
    const char* attribute = "com.apple.quarantine";
    ::removexattr(native(appPath).constData(), attribute, XATTR_NOFOLLOW);
    QDirIterator it(appPath, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        ::removexattr(native(it.next()).constData(), attribute, XATTR_NOFOLLOW);
#else
    Q_UNUSED(appPath); // downloads carry no quarantine mark here
#endif
}

struct RemoveOnExit
{
    QString path;
    ~RemoveOnExit() { QFile::remove(path); }
};

LKInstallResult failed(const LKError& error)
{
    return {std::nullopt, error};
}

LKInstallResult failedPosix(int errnum, const QString& path)
{
    return failed(lkPosixError(errnum, path));
}

} // namespace

LKError lkFail(const QString& message)
{
    return lkLauncherError(3, message);
}

LKInstallResult lkInstall(const QString& zip, const LKBuild& build, const LKLocation& where,
                          LKSwapMode swapMode)
{
    const RemoveOnExit archiveGuard{zip};

    // An unreadable size reads as 0, so it passes only when the published size is 0.
    const QFileInfo archiveInfo(zip);
    const qint64 size = archiveInfo.exists() ? archiveInfo.size() : 0;
    if (size != build.sizeBytes)
        return failed(lkFail(QStringLiteral("Pobrany plik ma zły rozmiar. Spróbuj ponownie.")));

    LKError error;
    const std::optional<QString> digest = lkSha256File(zip, &error);
    if (!digest)
        return failed(error);

    if (const int e = makePath(where.baseDir))
        return failedPosix(e, where.baseDir);

    // Leftovers of an interrupted run.
    lkRemoveItem(where.stagingDir);
    lkRemoveItem(where.newDir);
    lkRemoveItem(where.oldDir);

    if (const int e = makePath(where.stagingDir))
        return failedPosix(e, where.stagingDir);

    if (!lkExtractZip(zip, where.stagingDir, &error)) {
        lkRemoveItem(where.stagingDir);
        return failed(lkFail(QStringLiteral("Nie udało się rozpakować paczki z grą.")));
    }

    const QString root = contentRoot(where.stagingDir);
    if (::rename(native(root).constData(), native(where.newDir).constData()) != 0)
        return failedPosix(errno, root);
    if (root != where.stagingDir)
        lkRemoveItem(where.stagingDir);

    if (!lkEntryExists(QDir(where.newDir).filePath(gameBundleName))) {
        lkRemoveItem(where.newDir);
        return failed(lkFail(QStringLiteral("W paczce nie ma pliku ") + gameBundleName + u'.'));
    }

    const LKInstalled record{build.uuid, build.buildTime, digest};
    const QString recordPath = QDir(where.newDir).filePath(QFileInfo(where.statePath).fileName());
    if (const int e = writeNewFile(recordPath, lkEncodeInstalled(record)))
        return failedPosix(e, recordPath);

    if (!lkSwapIntoPlace(where.newDir, where.gameDir, where.oldDir, swapMode, &error))
        return failed(error);

    clearQuarantine(where.appPath);
    return {record, {}};
}
