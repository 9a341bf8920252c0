#pragma once

#include "install/place/location.h"
#include "install/place/teststop.h"
#include "platform/error.h"

#include <QString>
#include <functional>
#include <optional>

// How far a move of the game folder to another base folder got, kept in a small record
// beside the settings (whichever base folder they name, the next start finds it there).
struct LKMoveRecord
{
    enum class Phase {
        copying,  // a copy is being made in the new base folder's ".Boiskor-moving"
        copied,   // the copy (or the rename) is whole and checked: the game may stand there
        switched, // the setting names the new base folder; the old folder goes
    };
    QString from; // absolute base folders
    QString to;
    Phase phase = Phase::copying;

    friend bool operator==(const LKMoveRecord&, const LKMoveRecord&) = default;
};

QByteArray lkEncodeMoveRecord(const LKMoveRecord& record);
std::optional<LKMoveRecord> lkDecodeMoveRecord(const QByteArray& text);

struct LKMoveControl
{
    // Where the record is written (durably) while the move runs; removed at its end.
    QString recordPath;
    // Points the "baseDir" setting at the new base folder.
    std::function<void(const QString& baseDir)> switchBase;
    // Bytes copied of the game folder's total, on the calling thread (a copy only).
    std::function<void(qint64 done, qint64 total)> progress;
    // "move-file" (after each copied file), "move-copied", "move-placed", "move-switched",
    // "move-removing", for tests.
    LKTestStop testStop;
};

struct LKMoveResult
{
    bool ok = false;
    bool copied = false; // across file systems; otherwise a rename
    QString gameDir;     // where the game is afterwards
    LKError error;
};

// The base folder the game would move to, absolute ("~" as in the setting).
QString lkMoveTarget(const QString& folder);

// Why the game at from cannot move below targetBase, before anything is touched: nothing
// installed, the target inside the game folder, a "Boiskor" already there, a target that
// cannot be made or written. The space is checked by the move itself, before copying.
std::optional<LKError> lkMoveRefusal(const LKLocation& from, const QString& targetBase);

// Moves the game folder (the player's own files in it included) to targetBase/Boiskor,
// holding both base folders' locks: a rename on the same file system, otherwise a copy into
// a hidden folder, checked against the file list, renamed into place, then the setting
// switched and the old folder removed. The launcher's own folder of the old base (partial
// downloads, journals, repair checkpoints) is dropped, not moved. At any kill the record lets
// lkFinishMove complete or undo it; no half copy ever stands at a game folder's name.
LKMoveResult lkMoveGame(const LKLocation& from, const QString& targetBase,
                        const LKMoveControl& control);

// Start-up: finishes a move the record says was checked (switching the setting) or undoes
// one cut short in its copy, then removes the record. Nothing to do without a record; a
// move whose folders are locked by another launcher is left for the next start.
void lkFinishMove(const QString& recordPath,
                  const std::function<void(const QString& baseDir)>& switchBase);
