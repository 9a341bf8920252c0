#pragma once

#include "install/net/downloadtimings.h"
#include "release/manifest.h"
#include "release/records.h"

#include <QString>
#include <QUrl>
#include <atomic>
#include <optional>

// The build's manifest from beside the archive, checked against the published digest, for
// the build and the archive's size; nothing (why says so) on any doubt.
std::optional<LKManifest> lkFetchManifest(const QUrl& archiveUrl, const LKBuild& build,
                                          const LKDownloadTimings& timings,
                                          const std::atomic_bool* cancel, QString* why);
