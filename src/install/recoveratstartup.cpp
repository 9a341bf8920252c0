#include "install/recoveratstartup.h"

#include "install/archive/partial.h"
#include "install/check/repairleftovers.h"
#include "install/place/filelist.h"
#include "install/place/record.h"
#include "install/place/recovery.h"
#include "install/stream/streamfiles.h"
#include "platform/files.h"

QString lkRecoverAtStartup(const LKLocation& where, const QString& tempDir)
{
    QString notice = lkRecoverFolders(where);
    lkRemoveArchives(where.launcherDir);
    lkRemoveRepairLeftovers(where);
    // What a kill inside a replacing write left: anything in our own folder, the list's
    // in the game folder's top (the player's files below are never looked at).
    lkRemoveOwnFiles(where.launcherDir,
                     [](const QString& name) { return lkIsReplacingTemporary(name); });
    lkRemoveOwnFiles(where.gameDir, [](const QString& name) {
        return lkIsReplacingTemporary(name, lkFileListName);
    });
    // One streamed installation waits to be resumed; one of the installed build is done.
    const std::optional<LKInstalled> installed = lkLoadInstalled(where);
    lkTidyStreams(where.launcherDir, installed ? installed->uuid : QString());
    if (!tempDir.isEmpty())
        lkRemoveArchives(tempDir, QStringLiteral("bk-launcher-"));
    return notice;
}
