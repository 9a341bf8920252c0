#pragma once

#include <QString>

// Where the game lives: the game folder inside the base folder, the application and its
// record inside the game folder, the three working folders of an installation beside it, and
// the launcher's own folder there (downloaded archives, on the game's file system).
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
// A stored path is used as it is, whether or not it exists.
LKLocation lkLocation(const QString& baseDirSetting);
