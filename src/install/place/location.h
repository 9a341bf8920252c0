#pragma once

#include "platform/error.h"

#include <QString>

// Where the game lives: the game folder inside the base folder, the application and its
// record inside the game folder, the three working folders of an installation beside it,
// and the launcher's own folder in the base folder (lock file, downloaded archives, on the
// game's file system).
struct LKLocation
{
    QString baseDir;
    QString gameDir;
    QString appPath;
    QString statePath;
    QString stagingDir;
    QString newDir;
    QString oldDir;
    QString launcherDir;
};

// The paths for a "baseDir" setting; an empty setting means the Application Support folder.
// "~" and "~/…" name the home folder, and a relative path is taken from the home folder
// (never from the working folder, which depends on how the launcher was started).
LKLocation lkLocation(const QString& baseDirSetting);

// Whether an installation may go ahead at the location: the base folder exists (it is
// created when missing) and is a writable folder, and whatever sits at the game folder's
// name is a game of ours (a game application or a record inside) or an empty folder, and
// no symbolic link stands at the name of the launcher's folder or a working folder.
// Otherwise an error with a Polish text naming the folder.
bool lkCheckBaseDir(const LKLocation& where, LKError* error);
