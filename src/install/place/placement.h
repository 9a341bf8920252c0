#pragma once

#include "install/place/location.h"
#include "install/place/teststop.h"
#include "platform/archive.h"
#include "platform/error.h"
#include "platform/swap.h"
#include "release/records.h"

#include <QList>
#include <QString>
#include <atomic>
#include <memory>
#include <optional>

// Either the record of the installed build, or the error that ended the installation.
struct LKInstallResult
{
    std::optional<LKInstalled> record;
    LKError error;
    // The archive itself was refused (its digest, its directory or an entry's data), as
    // opposed to the disk, the folder or a cancel.
    bool badArchive = false;
};

// A failed installation; badArchive when the archive itself was refused.
LKInstallResult lkInstallFailure(const LKError& error, bool badArchive = false);

struct LKInstallControl
{
    LKSwapMode swapMode = LKSwapMode::exchange;
    // The archive's SHA-256 (hex) when the download computed it; empty: hashed here.
    QString sha256;
    // Set from any thread to stop before the swap; once the swap is done the installation
    // completes (leaving the previous game's removal to the next start).
    std::shared_ptr<std::atomic_bool> cancel;
    // Set together with cancel when the launcher quits: an installation stopped before its
    // swap keeps the whole archive as a complete partial download for the next start.
    std::shared_ptr<std::atomic_bool> keepArchive;
    // Called at named moments ("before-unpack", "entry", "before-record", "before-sync",
    // "before-swap", "between-moves", "after-exchange", "after-swap"), for tests.
    LKTestStop testStop;
};

// The end both installations share, for a caller holding the lock, once every entry (and the
// digest, when there is one) is checked: the staged content (or its only plain folder, a
// wrapper) becomes the new game folder if its links stay inside and it holds the game's
// application; the record (with digest) goes into it, everything is flushed to the disk,
// swapped into place, and the previous game removed. A failure before the swap takes the
// staged content and the new folder with it and leaves the game as it was.
// unpacked: the regular files written into staging (paths relative to it, the last of a path
// counts), for the file list.
LKInstallResult lkPlaceStaged(const QString& staging, const LKBuild& build,
                              const std::optional<QString>& digest, const LKLocation& where,
                              const LKInstallControl& control, QList<LKExtractedFile> unpacked);

// Free space the unpacking of content needs beyond its bytes: every file may take a block
// more than its size, and the disk should not end up full.
qint64 lkUnpackMargin(qint64 bytes, int entries);
