#pragma once

#include "install/place/location.h"
#include "install/place/placement.h"
#include "release/records.h"

#include <QString>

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
