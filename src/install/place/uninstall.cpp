/*
 * Uninstalls a game by its file list, or with its whole folder when no matching list exists and
 * the caller agreed to that. lkUninstallGame finds the installed build, takes the lock, refuses a
 * linked game folder and compares the list's uuid with the record's before anything is deleted.
 * The listed files then go through an LKStagingTree, the emptied folders follow, and what remains
 * is reported as kept. The launcher's own folders go last, even after a failed removal. The two
 * text functions turn the result into Polish messages.
 */
#include "install/place/uninstall.h"

#include "install/check/repairleftovers.h"
#include "install/place/filelist.h"
#include "install/place/lock.h"
#include "install/place/record.h"
#include "install/place/stagingtree.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "platform/log.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Relies on outcome starting as failed. The result is a fresh one, so counts and kept names
// gathered before the failure are not passed on.
LKUninstallResult failedWith(const LKError& error)
{
    LKUninstallResult result;
    result.error = error;
    return result;
}

// What is left below the game folder, links and empty folders ("name/") included; links are
// named, never followed.
QStringList leftIn(const QString& gameDir)
{
    QStringList left;
    QDirIterator it(gameDir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    // The extra one drops the separator: with "/g/Game" (7 characters) skip is 8, and
    // "/g/Game/saves/a" becomes "saves/a".
    const qsizetype skip = gameDir.size() + 1;
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st = {};
        // An entry that vanished since it was listed is no longer left, so it is passed over.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            continue;
        // A folder with contents is not named itself, since the entries inside it are. lstat makes
        // a link to a folder count as a link here.
        if (!S_ISDIR(st.st_mode))
            left << path.mid(skip);
        else if (QDir(path)
                     .entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                QDir::NoDotAndDotDot)
                     .isEmpty())
            left << path.mid(skip) + u'/';
    }
    left.sort();
    return left;
}

// The folders the listed files sit in, deepest first, for removing those left empty.
QList<QStringList> listedFolders(const LKFileList& list)
{
    QSet<QStringList> seen;
    QList<QStringList> folders;
    for (const LKListedFile& file : list.files) {
        QStringList parts = file.path.split(u'/');
        // "a/b/c.txt" yields {a, b} and then {a}; a file at the top yields nothing.
        for (parts.removeLast(); !parts.isEmpty(); parts.removeLast())
            if (!seen.contains(parts)) {
                seen.insert(parts);
                folders.append(parts);
            }
    }
    // A folder's path is longer than its parent's, so children are removed before the parent is
    // tried. The order among equal depths does not matter.
    std::sort(folders.begin(), folders.end(),
              [](const QStringList& a, const QStringList& b) { return a.size() > b.size(); });
    return folders;
}

// Removes the listed files through descriptors opened without following links: a link
// standing for a folder on the way ends that file's removal (ELOOP), and what it points to
// stays untouched. Returns the number removed; *failure the first real error.
int removeListed(const LKLocation& where, const LKFileList& list, int* failure)
{
    const int fd = lkOpenOwnFolder(where.gameDir);
    if (fd < 0) {
        *failure = errno;
        return 0;
    }
    // The tree owns fd from here and closes it on return.
    LKStagingTree tree(fd);
    int removed = 0;
    QList<QStringList> own;
    for (const LKListedFile& file : list.files)
        own.append(file.path.split(u'/'));
    // The record and the list come after the listed files and are counted too: 10 listed files,
    // all present, plus these two give 12.
    own.append({QFileInfo(where.statePath).fileName()});
    own.append({lkFileListName});
    for (const QStringList& parts : std::as_const(own)) {
        int e = 0;
        // With create false the walk never makes a folder just to look for a file in it.
        const int at = tree.parent(parts, false, &e);
        struct stat st = {};
        if (at < 0 ||
            ::fstatat(at, QFile::encodeName(parts.last()).constData(), &st, AT_SYMLINK_NOFOLLOW) !=
                0 ||
            S_ISDIR(st.st_mode))
            continue; // gone already, behind a link, or a folder of the player's now
        // removeEntry also returns 0 for a missing entry, so the fstatat above is what keeps
        // absent files out of the count.
        if (const int r = tree.removeEntry(parts); r != 0) {
            qCWarning(lkLog) << "Cannot remove" << parts.join(u'/') << "errno" << r;
            // One file that cannot be removed does not stop the rest; only the first errno is kept
            // for the report.
            if (*failure == 0)
                *failure = r;
            continue;
        }
        ++removed;
    }
    for (const QStringList& parts : listedFolders(list)) {
        int e = 0;
        const int at = tree.parent(parts, false, &e);
        if (at >= 0) // fails, as it should, on a folder that still holds something
            ::unlinkat(at, QFile::encodeName(parts.last()).constData(), AT_REMOVEDIR);
    }
    return removed;
}

} // namespace

void lkRemoveOwnEntries(const LKLocation& where)
{
    // The launcher's folder, which holds the lock, comes after the working folders.
    for (const QString& own : {where.stagingDir, where.newDir, where.oldDir, where.launcherDir}) {
        if (!lkEntryExists(own))
            continue;
        if (lkIsLink(own)) {
            qCWarning(lkLog) << "Leaving alone the symbolic link" << own;
            continue;
        }
        // A failure here is only logged and does not change the uninstallation's outcome.
        if (!lkRemoveItem(own))
            qCWarning(lkLog) << "Cannot remove" << own << "- it still holds" << lkItemBytes(own)
                             << "bytes";
    }
}

LKUninstallResult lkUninstallGame(const LKLocation& where, bool wholeFolder)
{
    LKUninstallResult result;
    // An application whose record cannot be read still counts as installed, through the
    // placeholder, so it gets past this check.
    const std::optional<LKInstalled> installed = lkLoadInstalled(where);
    if (!installed) {
        result.outcome = LKUninstallResult::Outcome::noGame;
        return result;
    }
    LKError error;
    // Held until the function returns, so it covers every removal below.
    const std::unique_ptr<LKFolderLock> lock = LKFolderLock::take(where.launcherDir, &error);
    if (!lock)
        return failedWith(error);
    if (lkIsLink(where.gameDir))
        return failedWith(lkLinkRefused(where.gameDir));

    const std::optional<LKFileList> list = lkReadFileList(where.gameDir);
    // A list left by another build would name the wrong files, so it is treated like no list.
    const bool listed = list && list->uuid == installed->uuid;
    if (!listed && !wholeFolder) {
        result.outcome = LKUninstallResult::Outcome::noList;
        return result;
    }
    int failure = 0;
    // A matching list takes precedence over wholeFolder: files it does not name stay even when the
    // caller passed true.
    if (listed) {
        // Done before leftIn looks, so what this removes is not reported as kept.
        lkRemoveRepairLeftovers(where);
        result.removedFiles = removeListed(where, *list, &failure);
        result.kept = leftIn(where.gameDir);
        // rmdir refuses a folder that is not empty, so a file that arrives after the listing
        // survives. folderRemoved is then false, without an error.
        result.folderRemoved =
            result.kept.isEmpty() && ::rmdir(QFile::encodeName(where.gameDir).constData()) == 0;
    } else {
        qCInfo(lkLog) << "Removing the whole game folder" << where.gameDir << "as confirmed";
        result.folderRemoved = lkRemoveItem(where.gameDir);
        if (!result.folderRemoved) {
            // lkRemoveItem tells only success or failure, so EACCES is given as the cause for the
            // message.
            failure = EACCES;
            result.kept = leftIn(where.gameDir);
        }
    }
    lkRemoveOwnEntries(where);
    if (failure != 0)
        return failedWith(lkFolderError(failure, where.gameDir));
    qCInfo(lkLog) << "Uninstalled the game from" << where.gameDir << "-" << result.removedFiles
                  << "files removed," << result.kept.size() << "entries kept";
    result.outcome = LKUninstallResult::Outcome::removed;
    return result;
}

QString lkUninstallTitle(const LKUninstallResult& result)
{
    switch (result.outcome) {
    case LKUninstallResult::Outcome::removed:
        return QStringLiteral("Odinstalowano grę.");
    case LKUninstallResult::Outcome::noGame:
        return QStringLiteral("Gra nie jest zainstalowana.");
    // Both share the general title; lkUninstallNote gives the reason.
    case LKUninstallResult::Outcome::noList:
    case LKUninstallResult::Outcome::failed:
        break;
    }
    return QStringLiteral("Nie można odinstalować gry.");
}

QString lkUninstallNote(const LKUninstallResult& result, const LKLocation& where)
{
    const QString folder = QDir::toNativeSeparators(where.gameDir);
    switch (result.outcome) {
    case LKUninstallResult::Outcome::removed: {
        if (result.kept.isEmpty())
            return QStringLiteral("Usunięto folder „%1”.").arg(folder);
        constexpr qsizetype shown = 5;
        QString names = result.kept.mid(0, shown).join(QStringLiteral(", "));
        // With 8 kept entries the text names the first 5 and adds " i 3 innych"; with exactly 5
        // nothing is added.
        if (result.kept.size() > shown)
            names += QStringLiteral(" i %1 innych").arg(result.kept.size() - shown);
        return QStringLiteral("W folderze „%1” zostały pliki spoza gry (%2): %3.")
            .arg(folder)
            .arg(result.kept.size())
            .arg(names);
    }
    case LKUninstallResult::Outcome::noGame:
        return QStringLiteral("Nie ma czego odinstalować.");
    case LKUninstallResult::Outcome::noList:
        return QStringLiteral("Ta instalacja nie ma listy plików, więc nie wiadomo, które pliki "
                              "są gry. Można usunąć tylko cały folder „%1” razem ze wszystkim, "
                              "co w nim jest (w wierszu poleceń: --uninstall --all).")
            .arg(folder);
    case LKUninstallResult::Outcome::failed:
        break;
    }
    return result.error.description;
}
