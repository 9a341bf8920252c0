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

// Called at a named moment of the swap ("after-exchange", "between-moves"), for tests.
using LKSwapCheckpoint = std::function<void(const char* point)>;

// Puts newDir in place of gameDir and leaves the previous game (if any) at oldDir; all three
// lie in one parent folder. Every moment leaves a complete game at gameDir, or, between the
// two moves of the fallback (checkpoint "between-moves"), the previous one at oldDir. When
// the swap fails, gameDir keeps the previous game wherever the system allows it, and newDir
// is left as it was.
bool lkSwapFolders(const QString& newDir, const QString& gameDir, const QString& oldDir,
                   LKSwapMode mode, LKError* error, const LKSwapCheckpoint& checkpoint = {});
