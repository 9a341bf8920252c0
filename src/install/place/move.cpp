/*
 * Moves an installed game to another base folder in steps that a later start can finish or undo.
 * lkMoveGame holds the locks of both base folders and notes its phase in a record file. It renames
 * the game folder or, across file systems, copies it under a hidden name, checks the copy and
 * renames that into place. Then it switches the setting and removes the old folder, in this order,
 * so the setting does not point at a missing game. lkFinishMove reads a record left by an
 * interrupted run and goes forward or back by its phase.
 */
#include "install/place/move.h"

#include "install/check/verify.h"
#include "install/place/filelist.h"
#include "install/place/lock.h"
#include "install/place/movecopy.h"
#include "install/place/placement.h"
#include "install/place/record.h"
#include "install/place/uninstall.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "platform/log.h"
#include "release/format.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A record holds two paths and one word, far below this limit.
constexpr qint64 largestMoveRecord = 64 * 1024;

// Used in both directions. A phase missing here would be written as an empty text, which
// lkDecodeMoveRecord rejects, and the move could not be finished.
const QList<std::pair<LKMoveRecord::Phase, QLatin1String>> phaseNames = {
    {LKMoveRecord::Phase::copying, QLatin1String("copying")},
    {LKMoveRecord::Phase::copied, QLatin1String("copied")},
    {LKMoveRecord::Phase::switched, QLatin1String("switched")},
};

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

// The hidden names of the copy in the making and of the old folder on its way out: never a
// game folder's name, so the launcher never takes either for the game.
QString movingDir(const QString& base)
{
    return QDir(base).filePath(QStringLiteral(".Boiskor-moving"));
}
QString movedDir(const QString& base)
{
    return QDir(base).filePath(QStringLiteral(".Boiskor-moved"));
}

// A game with its application and a readable record.
bool completeGame(const LKLocation& where)
{
    // A record without a uuid counts as no game: a move neither starts from such a folder nor is
    // completed onto one.
    const std::optional<LKInstalled> installed = lkLoadInstalled(where);
    return installed && !installed->uuid.isEmpty();
}

LKMoveResult failure(const LKError& error)
{
    LKMoveResult result;
    result.error = error;
    return result;
}

LKError refused(const QString& text)
{
    return lkLauncherError(lkLauncherErrorRefused, text);
}

// Returns 0 or an errno. The record's folder may not exist yet at the first move, so it is made
// here.
int writeRecord(const QString& path, const LKMoveRecord& record)
{
    if (const int e = lkMakePath(QFileInfo(path).path()))
        return e;
    return lkWriteFileReplacing(path, lkEncodeMoveRecord(record), true);
}

// A missing entry passes silently, a link is left alone, and a failed removal is just logged, so
// callers can go on without checking.
void removeIfOurs(const QString& dir)
{
    if (lkEntryExists(dir) && !lkIsLink(dir) && !lkRemoveItem(dir))
        qCWarning(lkLog) << "Cannot remove" << dir << "- trying again at the next start";
}

// The old folder goes by a rename to a hidden name first, so no half-removed game is ever
// found at its name; then the launcher's own entries of that base folder.
bool removeOld(const LKLocation& from, const LKMoveControl& control)
{
    // After a move by a plain rename nothing stands at the old name any more, and this part is
    // skipped. The same holds when an earlier run was interrupted after setting the folder aside.
    if (lkEntryExists(from.gameDir) && !lkIsLink(from.gameDir)) {
        if (std::rename(native(from.gameDir).constData(),
                        native(movedDir(from.baseDir)).constData()) != 0) {
            qCWarning(lkLog) << "Cannot set aside the old game folder" << from.gameDir << "errno"
                             << errno;
            // The callers keep the move record on false, so that lkFinishMove repeats the removal
            // at a later start.
            return false;
        }
        // The new name is synced before any file goes; otherwise a power cut could bring back a
        // half-emptied folder under the game's name.
        lkSyncFolder(from.baseDir);
    }
    if (control.testStop)
        control.testStop("move-removing");
    removeIfOurs(movedDir(from.baseDir));
    lkRemoveOwnEntries(from);
    return true;
}

// Both base folders' locks; the new one's folder is made for it.
struct MoveLocks
{
    // Each lock is released when its pointer is destroyed, so the MoveLocks object has to live as
    // long as the work on both folders.
    std::unique_ptr<LKFolderLock> from;
    std::unique_ptr<LKFolderLock> to;
};

// Neither lock is waited for, so two moves in opposite directions cannot block each other: one
// gets the busy error. If the second lock fails, the first stays in locks and is released when the
// caller returns.
std::optional<LKError> takeLocks(const LKLocation& from, const LKLocation& to, MoveLocks* locks)
{
    LKError error;
    locks->from = LKFolderLock::take(from.launcherDir, &error);
    if (!locks->from)
        return error;
    locks->to = LKFolderLock::take(to.launcherDir, &error);
    if (!locks->to)
        return error;
    return std::nullopt;
}

// The copy whole, its listed files checked against the list; the list then names the
// copies' own stat data, so a later update need not read them again.
std::optional<LKError> checkCopy(const LKLocation& from, const QString& copy)
{
    // The original's list is the measure here, so the copy is compared with what the installation
    // wrote.
    const std::optional<LKFileList> list = lkReadFileList(from.gameDir);
    if (!list)
        return std::nullopt; // no list: the copy checked each file's size as it went
    LKLocation copied = from;
    copied.gameDir = copy;
    copied.statePath = QDir(copy).filePath(QFileInfo(from.statePath).fileName());
    const LKVerifyResult check = lkCheckGameFiles(copied, *list);
    if (check.outcome != LKVerifyResult::Outcome::intact) {
        qCWarning(lkLog) << "The copy differs from the file list:" << check.changed
                         << check.missing;
        return refused(QStringLiteral("Kopia gry w „%1” różni się od oryginału. Gra została w "
                                      "starym miejscu.")
                           .arg(QDir::toNativeSeparators(copy)));
    }
    LKFileList restated = *list;
    // The copied files have inodes of their own, so the original's stat data would not fit them. A
    // file that lstat cannot reach keeps its old values.
    for (LKListedFile& file : restated.files) {
        struct stat st = {};
        if (::lstat(native(QDir(copy).filePath(file.path)).constData(), &st) == 0) {
            file.inode = quint64(st.st_ino);
            file.mtimeNs = lkMtimeNs(st);
        }
    }
    // Written while the copy still has its hidden name and before lkMoveGame syncs the file
    // system, so the new list reaches the disk with the files.
    if (const int e = lkWriteFileList(copy, restated))
        return lkFolderError(e, copy);
    return std::nullopt;
}

} // namespace

QByteArray lkEncodeMoveRecord(const LKMoveRecord& record)
{
    QString phase;
    for (const auto& [value, name] : phaseNames)
        if (value == record.phase)
            phase = name;
    return QJsonDocument(QJsonObject{{"from", record.from}, {"to", record.to}, {"phase", phase}})
        .toJson(QJsonDocument::Compact);
}

std::optional<LKMoveRecord> lkDecodeMoveRecord(const QByteArray& text)
{
    // Text that is not a JSON object gives an empty object; its empty paths are not absolute and
    // are refused below.
    const QJsonObject object = QJsonDocument::fromJson(text).object();
    const QString from = object.value(QLatin1String("from")).toString();
    const QString to = object.value(QLatin1String("to")).toString();
    const QString phase = object.value(QLatin1String("phase")).toString();
    // A relative path would be resolved from the home folder by lkLocation. With two equal paths,
    // the game to keep and the old one to remove would be the same folder.
    if (!QDir::isAbsolutePath(from) || !QDir::isAbsolutePath(to) || from == to)
        return std::nullopt;
    for (const auto& [value, name] : phaseNames)
        if (phase == name)
            return LKMoveRecord{from, to, value};
    return std::nullopt;
}

QString lkMoveTarget(const QString& folder)
{
    // lkLocation leaves an absolute setting as written, so "/gry//a/" becomes "/gry/a" here.
    return QDir::cleanPath(lkLocation(folder).baseDir);
}

std::optional<LKError> lkMoveRefusal(const LKLocation& from, const QString& targetBase)
{
    if (!completeGame(from))
        return refused(QStringLiteral("Gra nie jest zainstalowana, więc nie ma czego przenieść."));
    // Compared as the file system resolves them, links included, as far as they exist.
    const auto resolved = [](const QString& path) {
        // canonicalFilePath() is empty for a missing path, so missing names are moved from the end
        // into rest until something exists. With "/link" pointing to "/data", "/link/new/dir"
        // stops at "/link" with rest "new/dir" and gives "/data/new/dir".
        QString existing = QDir::cleanPath(path);
        QString rest;
        while (!QFileInfo::exists(existing) && existing != QDir::rootPath()) {
            rest = QFileInfo(existing).fileName() + (rest.isEmpty() ? QString() : u'/' + rest);
            existing = QFileInfo(existing).path();
        }
        const QString canonical = QFileInfo(existing).canonicalFilePath();
        // When the existing part is the root, the joined path starts with two slashes, which
        // cleanPath folds.
        return QDir::cleanPath(rest.isEmpty() ? canonical : canonical + u'/' + rest);
    };
    const QString game = resolved(from.gameDir);
    const QString target = resolved(targetBase);
    // The added slash keeps a sibling such as "/g/Boiskor2" from counting as inside "/g/Boiskor".
    if (target == game || target.startsWith(game + u'/'))
        return refused(QStringLiteral("Nie można przenieść gry do jej własnego folderu „%1”. "
                                      "Wybierz folder poza nim.")
                           .arg(QDir::toNativeSeparators(from.gameDir)));
    const LKLocation to = lkLocation(targetBase);
    // Stricter than lkCheckBaseDir, which accepts an empty folder or a game there. It also refuses
    // a move to the present base folder, where the game itself stands.
    if (lkEntryExists(to.gameDir))
        return refused(QStringLiteral("W folderze „%1” jest już folder „Boiskor”. Wybierz inny "
                                      "folder.")
                           .arg(QDir::toNativeSeparators(targetBase)));
    // The check creates the target folder, so this comes after the other refusals, which then
    // leave no new folder behind.
    if (const int e = lkMakePath(targetBase))
        return lkFolderError(e, targetBase);
    if (::access(native(targetBase).constData(), W_OK | X_OK) != 0)
        return lkFolderError(errno, targetBase);
    return std::nullopt;
}

LKMoveResult lkMoveGame(const LKLocation& from, const QString& targetBase,
                        const LKMoveControl& control)
{
    const auto stopAt = [&](const char* point) {
        if (control.testStop)
            control.testStop(point);
    };
    // Asked before the locks as well, because taking them creates the launcher's folder in the
    // target.
    if (const std::optional<LKError> refusal = lkMoveRefusal(from, targetBase))
        return failure(*refusal);
    const LKLocation to = lkLocation(targetBase);
    MoveLocks locks;
    if (const std::optional<LKError> busy = takeLocks(from, to, &locks))
        return failure(*busy);
    // Checked again under the locks: another launcher may have installed there meanwhile.
    if (const std::optional<LKError> refusal = lkMoveRefusal(from, targetBase))
        return failure(*refusal);

    // The phase is "copied" before the rename on purpose. If the process ends after the rename,
    // lkFinishMove finds a complete game at the target and goes on; if it ends before, it finds
    // none there and just drops the record.
    LKMoveRecord record{QDir::cleanPath(from.baseDir), QDir::cleanPath(to.baseDir),
                        LKMoveRecord::Phase::copied};
    LKMoveResult result;
    // A rename first: on the same file system the whole move is that one step.
    if (const int e = writeRecord(control.recordPath, record))
        return failure(lkFolderError(e, QFileInfo(control.recordPath).path()));
    if (std::rename(native(from.gameDir).constData(), native(to.gameDir).constData()) == 0) {
        lkSyncFolder(to.baseDir);
        lkSyncFolder(from.baseDir);
        qCInfo(lkLog) << "Moved the game folder by a rename to" << to.gameDir;
    } else if (errno != EXDEV) {
        // EXDEV alone means another file system and leads to the copy. With any other error the
        // game is still in its place, so the record goes; errno is saved first, as the removal may
        // change it.
        const int e = errno;
        lkRemoveOwnFile(control.recordPath);
        return failure(lkFolderError(e, from.gameDir));
    } else {
        result.copied = true;
        // From here a half-made copy may exist. Under the phase "copied", lkFinishMove would
        // rename it into place.
        record.phase = LKMoveRecord::Phase::copying;
        const QString copy = movingDir(to.baseDir);
        const qint64 bytes = lkItemBytes(from.gameDir);
        const std::optional<qint64> free = lkFreeBytes(to.baseDir);
        const qint64 needed = bytes + lkUnpackMargin(bytes, 0);
        // When the free space cannot be determined, the move goes on.
        if (free && *free < needed) {
            lkRemoveOwnFile(control.recordPath);
            return failure(
                refused(QStringLiteral("Za mało miejsca w „%1”: gra zajmuje %2, a wolne jest %3.")
                            .arg(QDir::toNativeSeparators(to.baseDir), lkSizeText(bytes),
                                 lkSizeText(*free))));
        }
        // Holds the first error. The steps below that depend on success are skipped once it is
        // set, and one block cleans up for all of them.
        std::optional<LKError> failed;
        // On disk before the first file is copied, so an interrupted copy is undone at a later
        // start.
        if (const int e = writeRecord(control.recordPath, record))
            failed = lkFolderError(e, QFileInfo(control.recordPath).path());
        // An earlier attempt may have left a copy under this name.
        removeIfOurs(copy);
        if (!failed)
            failed = lkCopyTree(from.gameDir, copy, bytes, control.progress, control.testStop);
        if (!failed)
            failed = checkCopy(from, copy);
        // The files must be on disk before the record says "copied"; after a power cut it would
        // otherwise vouch for data that was lost.
        if (!failed)
            if (const int e = lkSyncFileSystem(to.baseDir))
                failed = lkFolderError(e, to.baseDir);
        record.phase = LKMoveRecord::Phase::copied;
        if (!failed)
            if (const int e = writeRecord(control.recordPath, record))
                failed = lkFolderError(e, QFileInfo(control.recordPath).path());
        // The original has not been touched, so removing the copy and the record restores the
        // state before the move.
        if (failed) {
            removeIfOurs(copy);
            lkRemoveOwnFile(control.recordPath);
            return failure(*failed);
        }
        stopAt("move-copied");
        // Both names are in the target base folder, so this is a single step. If the process ends
        // just before it, lkFinishMove does the same rename.
        if (std::rename(native(copy).constData(), native(to.gameDir).constData()) != 0) {
            const int e = errno;
            removeIfOurs(copy);
            lkRemoveOwnFile(control.recordPath);
            return failure(lkFolderError(e, to.baseDir));
        }
        lkSyncFolder(to.baseDir);
        qCInfo(lkLog) << "Copied the game folder to" << to.gameDir;
    }
    stopAt("move-placed");
    // The game is in place by now, so the setting can point to it.
    if (control.switchBase)
        control.switchBase(record.to);
    record.phase = LKMoveRecord::Phase::switched;
    // A failure here is not fatal: the record still says "copied", and from there lkFinishMove
    // finds the complete game and reaches the same phase.
    if (const int e = writeRecord(control.recordPath, record))
        qCWarning(lkLog) << "Cannot note the switched setting, errno" << e;
    stopAt("move-switched");
    // If the old folder could not be set aside, the record stays for lkFinishMove. The move still
    // counts as done, since the new game is complete and the setting switched.
    if (removeOld(from, control))
        lkRemoveOwnFile(control.recordPath);
    result.ok = true;
    result.gameDir = to.gameDir;
    return result;
}

void lkFinishMove(const QString& recordPath,
                  const std::function<void(const QString& baseDir)>& switchBase)
{
    const std::optional<QByteArray> text = lkReadOwnFile(recordPath, largestMoveRecord);
    if (!text)
        return;
    std::optional<LKMoveRecord> record = lkDecodeMoveRecord(*text);
    // Without both paths and a known phase there is nothing to finish or undo, and a kept record
    // would fail again at each start.
    if (!record) {
        qCWarning(lkLog) << "Dropping an unreadable move record" << recordPath;
        lkRemoveOwnFile(recordPath);
        return;
    }
    const LKLocation from = lkLocation(record->from);
    const LKLocation to = lkLocation(record->to);
    MoveLocks locks;
    // Another holder may be working in one of the folders, so nothing is changed and the record
    // stays for a later call.
    if (const std::optional<LKError> busy = takeLocks(from, to, &locks)) {
        qCInfo(lkLog).noquote() << "An interrupted move waits:" << busy->description;
        return;
    }
    const QString copy = movingDir(to.baseDir);
    if (record->phase == LKMoveRecord::Phase::copied) {
        // The interruption came between noting the phase and the rename into place. The result of
        // the rename is not looked at, because completeGame decides next.
        if (!lkEntryExists(to.gameDir) && lkEntryExists(copy))
            std::rename(native(copy).constData(), native(to.gameDir).constData());
        if (completeGame(to)) {
            qCInfo(lkLog) << "Finishing the interrupted move to" << to.gameDir;
            // Changed in memory only. If this run is interrupted too, the next one starts from
            // "copied" again and comes to the same point.
            record->phase = LKMoveRecord::Phase::switched;
        }
    }
    // The phase on disk may lag behind the setting, so switchBase can be called a second time with
    // the same folder and has to allow that.
    if (record->phase == LKMoveRecord::Phase::switched) {
        if (switchBase)
            switchBase(record->to);
        LKMoveControl quiet;
        if (!removeOld(from, quiet))
            return;
    } else {
        // The game never left its place: the copy goes, the setting stays.
        qCInfo(lkLog) << "Undoing the interrupted move to" << to.gameDir;
        // Reached in the phase "copying", or in "copied" with no complete game at the target.
        removeIfOurs(copy);
    }
    // The record goes last, so an interruption before this line makes the next start repeat the
    // work.
    lkRemoveOwnFile(recordPath);
}
