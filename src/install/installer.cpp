#include "install/installer.h"

#include "install/filelist.h"
#include "install/partial.h"
#include "install/record.h"
#include "install/recovery.h"
#include "platform/archive.h"
#include "platform/digest.h"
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
#include <fcntl.h>
#include <limits>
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

// The archive goes whatever the outcome, unless keep() says to hold on to it: then it
// becomes a partial download that is already complete, which the next download of the
// build takes as it is.
struct RemoveOnExit
{
    QString path;
    qint64 sizeBytes;
    QString uuid;
    std::function<bool()> keep;
    ~RemoveOnExit()
    {
        const QString partial = path + QStringLiteral(".part");
        if (keep && keep() && lkWriteResumeRecord(partial, {uuid, sizeBytes, {}, {}}) &&
            std::rename(native(path).constData(), native(partial).constData()) == 0) {
            qCInfo(lkLog) << "Keeping the whole archive for the next start";
            return;
        }
        lkRemovePartial(partial);
        QFile::remove(path);
    }
};

LKInstallResult failed(const LKError& error)
{
    return {std::nullopt, error};
}

LKInstallResult refusedArchive(const LKError& error)
{
    return {std::nullopt, error, true};
}

} // namespace

LKError lkFail(const QString& message)
{
    return lkLauncherError(lkLauncherErrorInstallFailed, message);
}

LKError lkInstallCancelled()
{
    return {lkURLErrorDomain, lkURLErrorCancelled, QStringLiteral("Pobieranie anulowane.")};
}

qint64 lkUnpackMargin(qint64 bytes, int entries)
{
    return qint64(entries) * 4096 + bytes / 100 + 16 * 1024 * 1024;
}

LKInstallResult lkInstall(const QString& zip, const LKBuild& build, const LKLocation& where,
                          const LKInstallControl& control)
{
    bool swapped = false;
    const RemoveOnExit archiveGuard{zip, build.sizeBytes, build.uuid, [&] {
                                        return !swapped && control.keepArchive &&
                                               control.keepArchive->load();
                                    }};
    const auto checkpoint = [&](const char* point) {
        if (control.checkpoint)
            control.checkpoint(point);
    };
    // A full disk is the base folder's problem, whichever file hit it.
    const auto diskError = [&](int errnum, const QString& path) {
        return failed(errnum == ENOSPC || errnum == EDQUOT ? lkFolderError(errnum, where.baseDir)
                                                           : lkPosixError(errnum, path));
    };

    // An unreadable size reads as 0, so it passes only when the published size is 0.
    const QFileInfo archiveInfo(zip);
    const qint64 size = archiveInfo.exists() ? archiveInfo.size() : 0;
    if (size != build.sizeBytes)
        return failed(lkFail(QStringLiteral("Pobrany plik ma zły rozmiar. Spróbuj ponownie.")));

    LKError error;
    std::optional<QString> digest;
    if (!control.sha256.isEmpty())
        digest = control.sha256.toLower();
    else if (!(digest = lkSha256File(zip, &error)))
        return failed(error);

    // Before anything else touches the base folder: an archive the publisher did not state
    // is never unpacked.
    if (build.sha256 && *digest != *build.sha256) {
        qCWarning(lkLog).noquote() << "Archive of build" << build.uuid << "has SHA-256" << *digest
                                   << "but the index publishes" << *build.sha256;
        return refusedArchive(lkFail(lkDigestMismatchText));
    }
    qCInfo(lkLog).noquote() << "Archive of build" << build.uuid << "checked:" << size
                            << "bytes, SHA-256" << *digest
                            << (build.sha256 ? "(as published)" : "(none published)");

    if (!lkCheckBaseDir(where, &error))
        return failed(error);
    lkRecoverFolders(where);

    const std::optional<LKZipContent> content = lkZipContent(zip, &error);
    if (!content)
        return refusedArchive(lkFail(QStringLiteral("Nie udało się rozpakować paczki z grą.")));
    qint64 needed = 0;
    if (__builtin_add_overflow(content->bytes, lkUnpackMargin(content->bytes, content->entries),
                               &needed))
        needed = std::numeric_limits<qint64>::max();
    const std::optional<qint64> available = lkFreeBytes(where.baseDir);
    if (available && *available < needed) {
        qCWarning(lkLog) << "Not enough space to unpack:" << needed << "needed," << *available
                         << "free in" << where.baseDir;
        return failed(lkFail(QStringLiteral("Za mało miejsca na dysku, by rozpakować grę: "
                                            "potrzeba %1, wolne jest %2 (folder „%3”).")
                                 .arg(lkMegabytes(needed), lkMegabytes(*available),
                                      QDir::toNativeSeparators(where.baseDir))));
    }

    // From here on, whatever fails takes the attempt's folders with it.
    struct Cleanup
    {
        const LKLocation& where;
        bool armed = true;
        ~Cleanup()
        {
            if (!armed)
                return;
            lkRemoveItem(where.stagingDir);
            lkRemoveItem(where.newDir);
        }
    } cleanup{where};

    // A plain mkdir never follows a link planted at the name, and fails on anything there.
    if (::mkdir(native(where.stagingDir).constData(), 0755) != 0) {
        const int e = errno;
        return e == EEXIST && lkIsLink(where.stagingDir) ? failed(lkLinkRefused(where.stagingDir))
                                                         : diskError(e, where.stagingDir);
    }
    checkpoint("before-unpack");
    qCInfo(lkLog) << "Unpacking" << content->entries << "entries," << content->bytes << "bytes into"
                  << where.stagingDir;

    LKExtractControl extract;
    extract.cancel = control.cancel.get();
    extract.entryDone = [&](int) { checkpoint("entry"); };
    QList<LKExtractedFile> unpacked; // for the file list
    extract.fileDone = [&](const LKExtractedFile& file) { unpacked.append(file); };
    if (!lkExtractZip(zip, where.stagingDir, &error, extract)) {
        if (error.domain == lkArchiveErrorDomain && error.code == lkArchiveErrorCancelled)
            return failed(lkInstallCancelled());
        qCWarning(lkLog) << "Unpacking failed:" << error.domain << error.code;
        if (error.domain == lkPOSIXErrorDomain && (error.code == ENOSPC || error.code == EDQUOT))
            return diskError(int(error.code), where.stagingDir);
        if (lkNoRoomLeft(where.baseDir))
            return diskError(ENOSPC, where.stagingDir);
        const bool archive = error.domain == lkArchiveErrorDomain;
        const LKError refused = lkFail(QStringLiteral("Nie udało się rozpakować paczki z grą."));
        return archive ? refusedArchive(refused) : failed(refused);
    }

    cleanup.armed = false; // the placement takes the folders over
    LKInstallResult placed =
        lkPlaceStaged(where.stagingDir, build, digest, where, control, unpacked);
    swapped = placed.record.has_value();
    return placed;
}

LKInstallResult lkPlaceStaged(const QString& staging, const LKBuild& build,
                              const std::optional<QString>& digest, const LKLocation& where,
                              const LKInstallControl& control,
                              const QList<LKExtractedFile>& unpacked)
{
    const auto checkpoint = [&](const char* point) {
        if (control.checkpoint)
            control.checkpoint(point);
    };
    const auto cancelled = [&] { return control.cancel && control.cancel->load(); };
    const auto diskError = [&](int errnum, const QString& path) {
        return failed(errnum == ENOSPC || errnum == EDQUOT ? lkFolderError(errnum, where.baseDir)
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
        return refusedArchive(lkFail(QStringLiteral("Nie udało się rozpakować paczki z grą.")));
    if (::rename(native(root).constData(), native(where.newDir).constData()) != 0)
        return diskError(errno, root);
    if (root != staging)
        lkRemoveItem(staging);

    if (!lkEntryExists(QDir(where.newDir).filePath(gameBundleName)))
        return failed(lkFail(QStringLiteral("W paczce nie ma pliku ") + gameBundleName + u'.'));

    // The new folder without its record: recovery takes it for an interrupted unpacking.
    checkpoint("before-record");
    // The file list goes first: a folder with its record always has its list.
    const QString prefix = root == staging ? QString() : QFileInfo(root).fileName() + u'/';
    if (const int e = lkWriteFileList(where.newDir,
                                      lkListUnpacked(unpacked, prefix, where.newDir, build.uuid)))
        return diskError(e, QDir(where.newDir).filePath(lkFileListName));
    const LKInstalled record{build.uuid, build.buildTime, digest};
    const QString recordPath = QDir(where.newDir).filePath(QFileInfo(where.statePath).fileName());
    if (const int e = lkWriteNewFile(recordPath, lkEncodeInstalled(record)))
        return diskError(e, recordPath);

    // The new game and its record are on the disk before the swap makes them the game.
    qCInfo(lkLog) << "Unpacked; the new game folder is complete with its record";
    checkpoint("before-sync");
    if (const int e = lkSyncFileSystem(where.newDir))
        return diskError(e, where.newDir);
    if (cancelled())
        return failed(lkInstallCancelled());

    checkpoint("before-swap");
    if (!lkSwapFolders(where.newDir, where.gameDir, where.oldDir, control.swapMode, &error,
                       control.checkpoint))
        return failed(error);
    cleanup.armed = false;
    if (const int e = lkSyncFolder(where.baseDir))
        qCWarning(lkLog) << "Cannot flush the swap in" << where.baseDir << "errno" << e;
    checkpoint("after-swap");
    qCInfo(lkLog) << "Installed build" << build.uuid << "in" << where.gameDir;

    // A quit meanwhile leaves the previous game's removal to the next start.
    if (!cancelled() && !lkRemoveItem(where.oldDir))
        qCWarning(lkLog) << "Cannot remove the previous game in" << where.oldDir << "- it holds"
                         << lkItemBytes(where.oldDir) << "bytes; trying again at the next start";
    clearQuarantine(where.appPath);
    return {record, {}};
}
