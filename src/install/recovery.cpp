/*
 * Puts an interrupted installation's folders in order, then clears old archives. lkRecoverFolders
 * first moves the previous game back when the game folder is missing, and only afterwards deletes
 * the working folders; lkRecoverAtStartup runs it before removing archives.
 */
#include "install/recovery.h"

#include "install/partial.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "platform/globals.h"
#include "platform/log.h"

#include <QDir>
#include <QFile>
#include <cstdio>

void lkRecoverFolders(const LKLocation& where)
{
    // The fallback swap died between its two moves: the previous game is whole at oldDir.
    if (!lkEntryExists(where.gameDir) && !lkIsLink(where.oldDir) &&
        lkEntryExists(QDir(where.oldDir).filePath(gameBundleName))) {
        if (std::rename(QFile::encodeName(where.oldDir).constData(),
                        QFile::encodeName(where.gameDir).constData()) == 0) {
            qCInfo(lkLog) << "Put the previous game back from" << where.oldDir;
            // Syncs the folder that holds both names before the deletions below begin.
            lkSyncFolder(where.baseDir);
        } else {
            qCWarning(lkLog) << "Cannot put the previous game back from" << where.oldDir;
            return; // keep it rather than remove the only copy
        }
    }
    // After a successful rename oldDir no longer exists and is skipped. It is deleted when the
    // game folder was already there or it held no application.
    for (const QString& dir : {where.stagingDir, where.newDir, where.oldDir}) {
        if (!lkEntryExists(dir))
            continue;
        if (lkIsLink(dir)) {
            qCWarning(lkLog) << "Leaving alone the symbolic link" << dir;
            continue;
        }
        qCInfo(lkLog) << "Removing the leftover" << dir;
        if (!lkRemoveItem(dir))
            qCWarning(lkLog) << "Cannot remove" << dir;
    }
}

void lkRecoverAtStartup(const LKLocation& where, const QString& tempDir)
{
    lkRecoverFolders(where);
    lkRemoveArchives(where.launcherDir);
    // An empty tempDir turns this step off.
    if (!tempDir.isEmpty())
        lkRemoveArchives(tempDir, QStringLiteral("bk-launcher-"));
}
