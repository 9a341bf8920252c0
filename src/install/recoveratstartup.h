#pragma once

#include "install/place/location.h"

#include <QString>

// Start-up repair, holding the lock: the folders as above, the temporary files of a repair
// cut short, plus every complete archive in the launcher's folder and the archives the launcher
// once kept in the temporary folder (tempDir). Partial downloads kept for resuming ("….zip.part…")
// stay, and so does the newest streamed installation of a build not installed yet (see
// lkTidyStreams).
QString lkRecoverAtStartup(const LKLocation& where, const QString& tempDir);
