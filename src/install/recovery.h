#pragma once

#include "install/location.h"

#include <QString>

// Repairs what an interrupted installation left, for a caller holding the base folder's
// lock: a game folder missing while ".Boiskor-old" holds a complete game gets that game
// back; then the staging, new and old folders go.
void lkRecoverFolders(const LKLocation& where);

// Start-up repair, holding the lock: the folders as above, plus every complete archive in
// the launcher's folder and the archives the launcher once kept in the temporary folder
// (tempDir). Partial downloads kept for resuming ("….zip.part…") stay.
void lkRecoverAtStartup(const LKLocation& where, const QString& tempDir);
