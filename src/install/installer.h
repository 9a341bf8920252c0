#pragma once

#include "install/location.h"
#include "platform/error.h"
#include "platform/swap.h"
#include "release/records.h"

#include <QString>
#include <optional>

// An installation failure of the launcher's own (domain "Launcher", code 3).
LKError lkFail(const QString& message);

// Either the record of the installed build, or the error that ended the installation.
struct LKInstallResult
{
    std::optional<LKInstalled> record;
    LKError error;
};

// Installs the downloaded archive zip as the build at the given location: checks the size
// against the published one, records the archive's SHA-256, unpacks it beside the game
// folder, writes the record into the new folder and swaps it into place. The previous game
// folder stays untouched until that swap. Blocks; meant for a worker thread. The archive is
// deleted whatever the outcome.
LKInstallResult lkInstall(const QString& zip, const LKBuild& build, const LKLocation& where,
                          LKSwapMode swapMode = LKSwapMode::exchange);
