#pragma once

#include "install/place/location.h"

#include <QString>

// What a repair keeps in the launcher's folder besides the game's files: the names of the
// temporary copies it is about to write, one file's checkpoint, and the mark that only a
// whole installation mends the build.
QString lkRepairJournalPath(const LKLocation& where);
QString lkRepairCheckpointPath(const LKLocation& where);
QString lkRepairMarkPath(const LKLocation& where);

// Removes the temporary files an interrupted repair left beside the game's files (named in
// the launcher's folder before they were made), for a caller holding the lock.
void lkRemoveRepairLeftovers(const LKLocation& where);

// Whether the last repair of the installed build (uuid) found that only a whole installation
// mends it: the launcher then offers the published build even when it is the installed one.
// The mark stays in the launcher's folder until a repair succeeds or lkClearRepairMark.
bool lkRepairMarked(const LKLocation& where, const QString& uuid);
void lkClearRepairMark(const LKLocation& where);

// Whether a name is one a repair gives its temporary files.
bool lkIsRepairTemporary(const QString& fileName);
// The temporary file a repair writes target into: beside it (the same folder and file
// system, for the rename), its name of a fixed length whatever the target's is.
QString lkRepairTemporaryPath(const QString& target);
