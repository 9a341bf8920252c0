/*
 * Turns the base folder setting into the paths of an installation and judges whether that folder
 * may be used. lkLocation puts the paths together, while lkCheckBaseDir looks at the disk, creates
 * a missing base folder and stops at the first objection.
 */
#include "install/place/location.h"

#include "platform/disk.h"
#include "platform/files.h"
#include "platform/globals.h"
#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <unistd.h>

namespace {

QString absoluteBaseDir(const QString& setting)
{
    if (setting.isEmpty())
        return lkApplicationSupportDir();
    if (setting == u"~")
        return QDir::homePath();
    // mid(1) drops just the tilde and keeps the slash: "~/Gry" becomes the home path plus "/Gry".
    if (setting.startsWith(u"~/"))
        return QDir::cleanPath(QDir::homePath() + setting.mid(1));
    // "~name" also ends here: it is not expanded, but taken as a folder of that name in the home
    // folder.
    if (QDir::isRelativePath(setting))
        return QDir::cleanPath(QDir(QDir::homePath()).filePath(setting));
    // An absolute path is returned as written, so callers that compare or store it clean it first.
    return setting;
}

} // namespace

LKLocation lkLocation(const QString& baseDirSetting)
{
    LKLocation where;
    where.baseDir = absoluteBaseDir(baseDirSetting);
    where.gameDir = QDir(where.baseDir).filePath(QStringLiteral("Boiskor"));
    where.appPath = QDir(where.gameDir).filePath(gameBundleName);
    where.statePath = QDir(where.gameDir).filePath(QStringLiteral(".launcher.json"));
    // This is the base folder again, which makes the working folders siblings of the game folder.
    const QDir parent = QFileInfo(where.gameDir).dir();
    where.stagingDir = parent.filePath(QStringLiteral(".Boiskor-staging"));
    where.newDir = parent.filePath(QStringLiteral(".Boiskor-new"));
    where.oldDir = parent.filePath(QStringLiteral(".Boiskor-old"));
    where.launcherDir = parent.filePath(QStringLiteral(".Boiskor-launcher"));
    return where;
}

bool lkCheckBaseDir(const LKLocation& where, LKError* error)
{
    LKError ignored;
    LKError& failure = error ? *error : ignored;
    const QByteArray base = QFile::encodeName(where.baseDir);

    // Creation comes before the access check, which would fail on a missing folder.
    if (const int e = lkMakePath(where.baseDir)) {
        failure = lkFolderError(e, where.baseDir);
        return false;
    }
    // Adding or renaming entries in a folder needs both write and search permission.
    if (::access(base.constData(), W_OK | X_OK) != 0) {
        failure = lkFolderError(errno, where.baseDir);
        return false;
    }

    // The working folders are ours; a link at one of their names is never used or removed.
    for (const QString& own : {where.launcherDir, where.stagingDir, where.newDir, where.oldDir}) {
        if (lkIsLink(own)) {
            failure = lkLinkRefused(own);
            return false;
        }
    }

    if (!lkEntryExists(where.gameDir))
        return true;
    const QFileInfo game(where.gameDir);
    // Either the application or the record is enough, so a game that lost one of them is still
    // accepted.
    const bool ours =
        game.isDir() && (lkEntryExists(where.appPath) || lkEntryExists(where.statePath));
    // Hidden and System count too; otherwise a folder holding just a dot file or a broken link
    // would pass as empty.
    const bool empty = game.isDir() && QDir(where.gameDir)
                                           .entryList(QDir::AllEntries | QDir::Hidden |
                                                      QDir::System | QDir::NoDotAndDotDot)
                                           .isEmpty();
    if (ours || empty)
        return true;
    failure = lkLauncherError(
        lkLauncherErrorRefused,
        QStringLiteral("W folderze „%1” jest już „Boiskor”, który nie jest instalacją gry. "
                       "Wybierz inny folder.")
            .arg(QDir::toNativeSeparators(where.baseDir)));
    return false;
}
