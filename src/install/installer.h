#pragma once

#include "install/location.h"
#include "platform/archive.h"
#include "platform/error.h"
#include "platform/swap.h"
#include "release/records.h"

#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

// An installation failure of the launcher's own (domain "Launcher", lkLauncherErrorInstallFailed).
LKError lkFail(const QString& message);

inline const QString lkDigestMismatchText =
    QStringLiteral("Pobrana paczka nie zgadza się z opublikowaną sumą SHA-256.");

// Either the record of the installed build, or the error that ended the installation.
struct LKInstallResult
{
    std::optional<LKInstalled> record;
    LKError error;
    // The archive itself was refused (its digest, its directory or an entry's data), as
    // opposed to the disk, the folder or a cancel.
    bool badArchive = false;
};

// Named moments of an installation, for tests that stop the process there.
using LKCheckpoint = std::function<void(const char* point)>;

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
    LKCheckpoint checkpoint;
};

// The error of an installation stopped by its cancel flag (the cancelled-transfer code).
LKError lkInstallCancelled();

// Installs the downloaded archive zip as the build at the given location, for a caller
// holding the base folder's lock: checks the size against the published one, compares the
// archive's SHA-256 with the published one when the build carries it (a mismatch fails
// before anything is unpacked), records the digest, repairs what an interrupted run left,
// refuses a game folder that is not ours, checks the free space against the archive's
// content, unpacks it beside the game folder, writes the record into the new folder, flushes
// it all to the disk and swaps it into place. The previous game folder stays untouched until
// that swap, and a failure leaves nothing of the attempt behind. Blocks; meant for a worker
// thread. The archive is deleted whatever the outcome.
LKInstallResult lkInstall(const QString& zip, const LKBuild& build, const LKLocation& where,
                          const LKInstallControl& control = {});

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
                              const LKInstallControl& control,
                              const QList<LKExtractedFile>& unpacked);

// Free space the unpacking of content needs beyond its bytes: every file may take a block
// more than its size, and the disk should not end up full.
qint64 lkUnpackMargin(qint64 bytes, int entries);
