#pragma once

#include "platform/error.h"

#include <QString>

enum class LKSwapMode {
    // One atomic exchange of the two folders where the file system allows it; plain moves
    // otherwise.
    exchange,
    // Always the two moves (the fallback on its own, for file systems and tests).
    moves,
};

// Puts the folder newDir in place of gameDir; all three lie in one parent folder. A previous
// gameDir is removed afterwards (a failure to remove it is ignored; it is then left at
// oldDir). When the swap fails, gameDir keeps the previous game wherever the system allows
// it, and newDir is left as it was.
bool lkSwapIntoPlace(const QString& newDir, const QString& gameDir, const QString& oldDir,
                     LKSwapMode mode, LKError* error);

// Whether any file-system entry exists at path, a dangling symbolic link included.
bool lkEntryExists(const QString& path);

// Removes whatever is at path: a folder with all it holds, or a file or symbolic link
// (never what a link points to). True when nothing is left there.
bool lkRemoveItem(const QString& path);
