/*
 * Takes a downloaded zip through a fixed chain: size, digest, base folder, content listing, free
 * space, unpacking into the staging folder, then lkPlaceStaged for the swap. A failed step returns
 * at once, and two scope guards tidy up on the way out. One settles the archive's fate from the
 * swapped flag and the caller's keepArchive; the other removes the attempt's folders until the
 * placement takes them over. The order matters, as nothing is unpacked before the digest and the
 * free space have been looked at.
 */
#include "install/archive/installer.h"

#include "install/archive/partial.h"
#include "install/place/filelist.h"
#include "install/place/installerror.h"
#include "install/place/record.h"
#include "install/place/recovery.h"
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

// The archive goes whatever the outcome, unless keep() says to hold on to it: then it
// becomes a partial download that is already complete, which the next download of the
// build takes as it is.
struct RemoveOnExit
{
    QString path;
    qint64 sizeBytes;
    QString uuid;
    // Asked only in the destructor, so a flag that changes while the installation runs still
    // counts.
    std::function<bool()> keep;
    ~RemoveOnExit()
    {
        // "b.zip" becomes "b.zip.part", the name lkPartialPath builds for the same build, so the
        // next download finds it there.
        const QString partial = path + QStringLiteral(".part");
        // The record goes first and the rename last, so a partial never appears without its
        // record. The validators stay empty because lkResumablePartial accepts a record without
        // them when the file is as long as the build.
        if (keep && keep() && lkWriteResumeRecord(partial, {uuid, sizeBytes, {}, {}}) &&
            std::rename(native(path).constData(), native(partial).constData()) == 0) {
            qCInfo(lkLog) << "Keeping the whole archive for the next start";
            return;
        }
        // Also reached when keeping fell through halfway, so a record already written for the
        // partial goes too.
        lkRemovePartial(partial);
        QFile::remove(path);
    }
};

} // namespace

LKInstallResult lkInstall(const QString& zip, const LKBuild& build, const LKLocation& where,
                          const LKInstallControl& control)
{
    // Declared before archiveGuard, which reads it in its destructor: locals are destroyed in
    // reverse order, so the flag is still alive then.
    bool swapped = false;
    const RemoveOnExit archiveGuard{zip, build.sizeBytes, build.uuid, [&] {
                                        return !swapped && control.keepArchive &&
                                               control.keepArchive->load();
                                    }};
    const auto stopAt = [&](const char* point) {
        if (control.testStop)
            control.testStop(point);
    };
    // A full disk is the base folder's problem, whichever file hit it.
    const auto diskError = [&](int errnum, const QString& path) {
        return lkInstallFailure(errnum == ENOSPC || errnum == EDQUOT
                                    ? lkFolderError(errnum, where.baseDir)
                                    : lkPosixError(errnum, path));
    };

    // An unreadable size reads as 0, so it passes only when the published size is 0.
    const QFileInfo archiveInfo(zip);
    const qint64 size = archiveInfo.exists() ? archiveInfo.size() : 0;
    if (size != build.sizeBytes)
        return lkInstallFailure(
            lkFail(QStringLiteral("Pobrany plik ma zły rozmiar. Spróbuj ponownie.")));

    LKError error;
    std::optional<QString> digest;
    // A digest the caller already has saves reading the archive again. It is lowered because the
    // comparison below is case-sensitive: "AB12" would not equal "ab12".
    if (!control.sha256.isEmpty())
        digest = control.sha256.toLower();
    else if (!(digest = lkSha256File(zip, &error)))
        return lkInstallFailure(error);

    // Before anything else touches the base folder: an archive the publisher did not state
    // is never unpacked.
    if (build.sha256 && *digest != *build.sha256) {
        qCWarning(lkLog).noquote() << "Archive of build" << build.uuid << "has SHA-256" << *digest
                                   << "but the index publishes" << *build.sha256;
        // In this function the second argument is true only where the archive itself is at fault:
        // a wrong digest, an unreadable listing or an unpacking error of the archive domain.
        return lkInstallFailure(lkFail(lkDigestMismatchText), true);
    }
    qCInfo(lkLog).noquote() << "Archive of build" << build.uuid << "checked:" << size
                            << "bytes, SHA-256" << *digest
                            << (build.sha256 ? "(as published)" : "(none published)");

    if (!lkCheckBaseDir(where, &error))
        return lkInstallFailure(error);
    // Has to come before the free space is measured and the staging folder made, since both depend
    // on what an earlier run left in the base folder.
    lkRecoverFolders(where);

    const std::optional<LKZipContent> content = lkZipContent(zip, &error);
    if (!content)
        return lkInstallFailure(lkFail(QStringLiteral("Nie udało się rozpakować paczki z grą.")),
                                true);
    qint64 needed = 0;
    // A sum that overflows becomes the largest qint64, so the comparison below refuses it instead
    // of seeing a negative need.
    if (__builtin_add_overflow(content->bytes, lkUnpackMargin(content->bytes, content->entries),
                               &needed))
        needed = std::numeric_limits<qint64>::max();
    const std::optional<qint64> available = lkFreeBytes(where.baseDir);
    // Free space that cannot be read does not stop the installation; a full disk then shows up
    // while unpacking. Space equal to the need is enough.
    if (available && *available < needed) {
        qCWarning(lkLog) << "Not enough space to unpack:" << needed << "needed," << *available
                         << "free in" << where.baseDir;
        return lkInstallFailure(
            lkFail(QStringLiteral("Za mało miejsca na dysku, by rozpakować grę: "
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
        // Saved at once, as the calls below may overwrite errno.
        const int e = errno;
        return e == EEXIST && lkIsLink(where.stagingDir)
                   ? lkInstallFailure(lkLinkRefused(where.stagingDir))
                   : diskError(e, where.stagingDir);
    }
    stopAt("before-unpack");
    qCInfo(lkLog) << "Unpacking" << content->entries << "entries," << content->bytes << "bytes into"
                  << where.stagingDir;

    LKExtractControl extract;
    extract.cancel = control.cancel.get();
    extract.entryDone = [&](int) { stopAt("entry"); };
    QList<LKExtractedFile> unpacked; // for the file list
    extract.fileDone = [&](const LKExtractedFile& file) { unpacked.append(file); };
    if (!lkExtractZip(zip, where.stagingDir, &error, extract)) {
        // Tested before the other causes, so that a cancelled unpacking is not blamed on the
        // archive.
        if (error.domain == lkArchiveErrorDomain && error.code == lkArchiveErrorCancelled)
            return lkInstallFailure(lkInstallCancelled());
        qCWarning(lkLog) << "Unpacking failed:" << error.domain << error.code;
        if (error.domain == lkPOSIXErrorDomain && (error.code == ENOSPC || error.code == EDQUOT))
            return diskError(int(error.code), where.stagingDir);
        // The error may carry another code although the disk is full, so the room left is looked
        // at before anything else is blamed.
        if (lkNoRoomLeft(where.baseDir))
            return diskError(ENOSPC, where.stagingDir);
        const bool archive = error.domain == lkArchiveErrorDomain;
        const LKError refused = lkFail(QStringLiteral("Nie udało się rozpakować paczki z grą."));
        return lkInstallFailure(refused, archive);
    }

    // Disarmed before the call and not after it, so the guard does not remove folders behind the
    // placement, even when that fails.
    cleanup.armed = false; // the placement takes the folders over
    LKInstallResult placed =
        lkPlaceStaged(where.stagingDir, build, digest, where, control, std::move(unpacked));
    // A record in the result stands for a finished swap. Without one, archiveGuard may still keep
    // the archive as a partial if the caller asked for it.
    swapped = placed.record.has_value();
    return placed;
}
