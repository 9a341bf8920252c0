#pragma once

#include "platform/error.h"

#include <QString>
#include <functional>

enum class LKSwapMode {
    // One atomic exchange of the two folders where the file system allows it; plain moves
    // otherwise.
    exchange,
    // Always the two moves (the fallback on its own, for file systems and tests).
    moves,
};

// Named moments of an installation, for tests that stop the process there.
using LKCheckpoint = std::function<void(const char* point)>;

// Puts newDir in place of gameDir and leaves the previous game (if any) at oldDir; all three
// lie in one parent folder. Every moment leaves a complete game at gameDir, or, between the
// two moves of the fallback (checkpoint "between-moves"), the previous one at oldDir. When
// the swap fails, gameDir keeps the previous game wherever the system allows it, and newDir
// is left as it was.
bool lkSwapFolders(const QString& newDir, const QString& gameDir, const QString& oldDir,
                   LKSwapMode mode, LKError* error, const LKCheckpoint& checkpoint = {});

// Whether any file-system entry exists at path, a dangling symbolic link included.
bool lkEntryExists(const QString& path);

// Removes whatever is at path: a folder with all it holds, or a file or symbolic link
// (never what a link points to). True when nothing is left there.
bool lkRemoveItem(const QString& path);
