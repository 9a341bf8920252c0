#include "install/place/recovery.h"

#include "install/place/filelist.h"
#include "install/place/record.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "platform/globals.h"
#include "platform/log.h"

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

enum class Kind {
    missing,
    empty,      // an empty folder
    complete,   // a game with its application and a readable record
    incomplete, // a folder with our application or record, but not both whole
    notOurs,    // a file, a link, or a folder of the player's
};

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

Kind kindOf(const QString& dir)
{
    struct stat info;
    if (::lstat(native(dir).constData(), &info) != 0)
        return errno == ENOENT ? Kind::missing : Kind::notOurs;
    if (!S_ISDIR(info.st_mode))
        return Kind::notOurs;
    const QDir folder(dir);
    if (folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
            .isEmpty())
        return Kind::empty;
    const bool app = lkEntryExists(folder.filePath(gameBundleName));
    const QString recordPath = folder.filePath(QStringLiteral(".launcher.json"));
    const bool record = lkEntryExists(recordPath);
    if (app && record) {
        const std::optional<QByteArray> text = lkReadOwnFile(recordPath, lkLargestRecord);
        if (text && lkDecodeInstalled(*text))
            return Kind::complete;
    }
    return app || record ? Kind::incomplete : Kind::notOurs;
}

// Swaps two names in one step; 0 or the errno (ENOSYS where the system cannot).
int exchange(const QString& a, const QString& b)
{
#if defined(Q_OS_LINUX) && defined(SYS_renameat2)
    constexpr unsigned int renameExchange = 1u << 1; // RENAME_EXCHANGE
    return ::syscall(SYS_renameat2, AT_FDCWD, native(a).constData(), AT_FDCWD,
                     native(b).constData(), renameExchange) == 0
               ? 0
               : errno;
#else
    Q_UNUSED(a);
    Q_UNUSED(b);
    return ENOSYS;
#endif
}

void removeLeftover(const QString& dir)
{
    if (!lkEntryExists(dir))
        return;
    if (lkIsLink(dir)) {
        qCWarning(lkLog) << "Leaving alone the symbolic link" << dir;
        return;
    }
    qCInfo(lkLog) << "Removing the leftover" << dir;
    if (!lkRemoveItem(dir))
        qCWarning(lkLog) << "Cannot remove" << dir << "- it still holds" << lkItemBytes(dir)
                         << "bytes; trying again at the next start";
}

} // namespace

QString lkRecoverFolders(const LKLocation& where)
{
    // The staging folder never holds a game with its record.
    removeLeftover(where.stagingDir);
    Kind game = kindOf(where.gameDir);
    QString notice;
    if (game != Kind::complete) {
        // The previous game first: it was the player's before the interrupted attempt.
        for (const QString& kept : {where.oldDir, where.newDir}) {
            if (kindOf(kept) != Kind::complete)
                continue;
            if (game == Kind::notOurs) {
                qCWarning(lkLog) << "A complete game waits in" << kept << "but" << where.gameDir
                                 << "is not ours; leaving both alone";
                notice = QStringLiteral("Poprzednia gra czeka w folderze „%1”, bo „%2” nie jest "
                                        "instalacją gry. Przenieś ten folder, by ją odzyskać.")
                             .arg(QDir::toNativeSeparators(kept),
                                  QDir::toNativeSeparators(where.gameDir));
                return notice;
            }
            // A missing or empty game folder is replaced by a rename; an incomplete game of
            // ours trades places with the complete one and goes as a leftover.
            const int e =
                game == Kind::incomplete
                    ? exchange(kept, where.gameDir)
                    : (std::rename(native(kept).constData(), native(where.gameDir).constData()) == 0
                           ? 0
                           : errno);
            if (e != 0) {
                qCWarning(lkLog) << "Cannot put the game back from" << kept << "errno" << e;
                return notice; // keep it rather than remove the only copy
            }
            qCInfo(lkLog) << "Put the game back from" << kept;
            lkSyncFolder(where.baseDir);
            game = Kind::complete;
            break;
        }
    }
    // An incomplete new folder is an unpacking cut short; the others go only once a complete
    // game stands in place.
    if (game == Kind::complete || kindOf(where.newDir) != Kind::complete)
        removeLeftover(where.newDir);
    if (game == Kind::complete)
        removeLeftover(where.oldDir);
    return notice;
}
