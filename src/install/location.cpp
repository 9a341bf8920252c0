/*
 * Derives all paths of an installation from one base folder, without creating anything. The
 * working folders are siblings of the game folder, so swapping them in is a rename within one
 * directory: base "/g" gives "/g/Boiskor" and "/g/.Boiskor-new".
 */
#include "install/location.h"

#include "platform/globals.h"
#include "platform/paths.h"

#include <QDir>
#include <QFileInfo>

LKLocation lkLocation(const QString& baseDirSetting)
{
    LKLocation where;
    where.baseDir = baseDirSetting.isEmpty() ? lkApplicationSupportDir() : baseDirSetting;
    where.gameDir = QDir(where.baseDir).filePath(QStringLiteral("Boiskor"));
    where.appPath = QDir(where.gameDir).filePath(gameBundleName);
    where.statePath = QDir(where.gameDir).filePath(QStringLiteral(".launcher.json"));
    const QDir parent = QFileInfo(where.gameDir).dir();
    where.stagingDir = parent.filePath(QStringLiteral(".Boiskor-staging"));
    where.newDir = parent.filePath(QStringLiteral(".Boiskor-new"));
    where.oldDir = parent.filePath(QStringLiteral(".Boiskor-old"));
    where.launcherDir = parent.filePath(QStringLiteral(".Boiskor-launcher"));
    return where;
}
