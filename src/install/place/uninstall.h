#pragma once

#include "install/place/location.h"
#include "platform/error.h"

#include <QStringList>

// What an uninstallation did. Paths are relative to the game folder, '/'-separated, sorted.
struct LKUninstallResult
{
    enum class Outcome {
        removed, // the game's files went; kept names what stayed
        noGame,  // nothing installed at the location
        noList,  // no usable file list: only the whole folder may go, when confirmed
        failed,  // another installation runs, or a file could not be removed
    };
    Outcome outcome = Outcome::failed;
    // Entries the list does not name (saves, mods, notes, links), left where they are.
    QStringList kept;
    int removedFiles = 0;
    bool folderRemoved = false; // the game folder itself went (it was empty, or wholeFolder)
    LKError error;
};

// Removes the installed game at the location under the base folder's lock: the files of its
// list, the record, the list, the folders they leave empty, and the launcher's own entries
// of the base folder (see lkRemoveOwnEntries). Files the list does not name stay. Without a
// list of the installed build, nothing happens unless wholeFolder: then the game folder goes
// with everything in it. Links are removed as links, never followed.
LKUninstallResult lkUninstallGame(const LKLocation& where, bool wholeFolder);

// Removes the launcher's working folders beside the game (staging, new, old) and its own
// folder with what it holds (partial downloads, journals, checkpoints, the lock file), for a
// caller holding the lock; a link at one of their names stays.
void lkRemoveOwnEntries(const LKLocation& where);

// The outcome for the status line, in Polish.
QString lkUninstallTitle(const LKUninstallResult& result);
QString lkUninstallNote(const LKUninstallResult& result, const LKLocation& where);
