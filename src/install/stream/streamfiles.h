#pragma once

#include "platform/error.h"

#include <QString>
#include <optional>

// The streamed installation of a build keeps, in the same folder, its staging folder
// "<uuid>.zip.stream" and its journal "<uuid>.zip.stream.journal" (named as above).
QString lkStreamStagingPath(const QString& folder, const QString& uuid);
QString lkStreamJournalPath(const QString& folder, const QString& uuid);
// Deletes the staging folder and journal of this build (files beside the journal named
// after it too); a link at either name stays untouched.
void lkRemoveStream(const QString& folder, const QString& uuid);
// The same for every build but this one (an empty uuid: every build).
void lkRemoveOtherStreams(const QString& folder, const QString& uuid);
// Start-up: keeps the staging folder and journal of the build whose journal is the newest,
// unless that build is installed already, and deletes every other stream's.
void lkTidyStreams(const QString& folder, const QString& installedUuid);

// The refusal of a symbolic link at the folder or at the names of this build's streamed
// installation.
std::optional<LKError> lkCheckStreamNames(const QString& folder, const QString& uuid);
