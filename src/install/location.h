#pragma once

#include <QString>

// Where the game lives: the game folder inside the base folder, the application and its
// record inside the game folder, and the three working folders of an installation beside it.
struct LKLocation
{
    QString baseDir;
    QString gameDir;
    QString appPath;
    QString statePath;
    QString stagingDir;
    QString newDir;
    QString oldDir;
};

// The paths for a "baseDir" setting; an empty setting means the Application Support folder.
// A stored path is used as it is, whether or not it exists.
LKLocation lkLocation(const QString& baseDirSetting);
