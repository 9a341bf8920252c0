#include "install/place/placement.h"

#include "install/place/filelist.h"
#include "install/place/installerror.h"
#include "install/place/record.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "platform/globals.h"
#include "platform/log.h"
#include "release/format.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#ifdef Q_OS_MACOS
#include <sys/xattr.h>
#endif

namespace {

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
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

// Whether every link below root still points inside it, judged on the names as the unpacking
// judged them against the staging folder: stripping a wrapper folder moves the boundary.
bool linksStayInside(const QString& root)
{
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QString path = it.filePath();
        if (!lkIsLink(path))
            continue;
        char target[4096];
        const ssize_t n = ::readlink(native(path).constData(), target, sizeof target);
        if (n < 0 || size_t(n) >= sizeof target)
            return false;
        const QStringList parts = QDir(root).relativeFilePath(path).split(u'/');
        if (!lkLinkStaysInside(parts, QFile::decodeName(QByteArray(target, n))))
            return false;
    }
    return true;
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

} // namespace

LKInstallResult lkInstallFailure(const LKError& error, bool badArchive)
{
    return {std::nullopt, error, badArchive};
}

qint64 lkUnpackMargin(qint64 bytes, int entries)
{
    return qint64(entries) * 4096 + bytes / 100 + 16 * 1024 * 1024;
}

LKInstallResult lkPlaceStaged(const QString& staging, const LKBuild& build,
                              const std::optional<QString>& digest, const LKLocation& where,
                              const LKInstallControl& control, QList<LKExtractedFile> unpacked)
{
    const auto stopAt = [&](const char* point) {
        if (control.testStop)
            control.testStop(point);
    };
    const auto cancelled = [&] { return control.cancel && control.cancel->load(); };
    const auto diskError = [&](int errnum, const QString& path) {
        return lkInstallFailure(errnum == ENOSPC || errnum == EDQUOT
                                    ? lkFolderError(errnum, where.baseDir)
                                    : lkPosixError(errnum, path));
    };
    LKError error;
    // Whatever fails takes the staged content and the new folder with it.
    struct Cleanup
    {
        const QString& staging;
        const LKLocation& where;
        bool armed = true;
        ~Cleanup()
        {
            if (!armed)
                return;
            lkRemoveItem(staging);
            lkRemoveItem(where.newDir);
        }
    } cleanup{staging, where};

    const QString root = contentRoot(staging);
    if (root != staging && !linksStayInside(root))
        return lkInstallFailure(lkFail(QStringLiteral("Nie udało się rozpakować paczki z grą.")),
                                true);
    if (::rename(native(root).constData(), native(where.newDir).constData()) != 0)
        return diskError(errno, root);
    if (root != staging)
        lkRemoveItem(staging);

    if (!lkEntryExists(QDir(where.newDir).filePath(gameBundleName)))
        return lkInstallFailure(
            lkFail(QStringLiteral("W paczce nie ma pliku ") + gameBundleName + u'.'));

    // The new folder without its record: recovery takes it for an interrupted unpacking.
    stopAt("before-record");
    // The file list goes first: a folder with its record always has its list.
    const QString prefix = root == staging ? QString() : QFileInfo(root).fileName() + u'/';
    {
        const LKFileList list = lkListUnpacked(unpacked, prefix, where.newDir, build.uuid);
        unpacked = {}; // gone before the list's text is made: with many files both are large
        if (const int e = lkWriteFileList(where.newDir, list))
            return diskError(e, QDir(where.newDir).filePath(lkFileListName));
    }
    const LKInstalled record{build.uuid, build.buildTime, digest};
    const QString recordPath = QDir(where.newDir).filePath(QFileInfo(where.statePath).fileName());
    if (const int e = lkWriteNewFile(recordPath, lkEncodeInstalled(record)))
        return diskError(e, recordPath);

    // The new game and its record are on the disk before the swap makes them the game.
    qCInfo(lkLog) << "Unpacked; the new game folder is complete with its record";
    stopAt("before-sync");
    if (const int e = lkSyncFileSystem(where.newDir))
        return diskError(e, where.newDir);
    if (cancelled())
        return lkInstallFailure(lkInstallCancelled());

    stopAt("before-swap");
    if (!lkSwapFolders(where.newDir, where.gameDir, where.oldDir, control.swapMode, &error,
                       control.testStop))
        return lkInstallFailure(error);
    cleanup.armed = false;
    if (const int e = lkSyncFolder(where.baseDir))
        qCWarning(lkLog) << "Cannot flush the swap in" << where.baseDir << "errno" << e;
    stopAt("after-swap");
    qCInfo(lkLog) << "Installed build" << build.uuid << "in" << where.gameDir;

    // A quit meanwhile leaves the previous game's removal to the next start.
    if (!cancelled() && !lkRemoveItem(where.oldDir))
        qCWarning(lkLog) << "Cannot remove the previous game in" << where.oldDir << "- it holds"
                         << lkItemBytes(where.oldDir) << "bytes; trying again at the next start";
    clearQuarantine(where.appPath);
    return {record, {}};
}
