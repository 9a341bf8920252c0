#pragma once

#include "release/records.h"

#include <QString>
#include <optional>

// How the installed build relates to the published one.
enum class LKAvailability { current, newer, unknown, localIsNewer };

// Same identity is current whatever the times say; otherwise the build times decide, and an
// unreadable time (or a record that cannot be read at all) leaves it unknown.
LKAvailability lkAvailability(const LKInstalled& local, const LKBuild& remote);
// Nothing installed: unknown.
LKAvailability lkAvailability(const std::optional<LKInstalled>& local, const LKBuild& remote);

// The first build of the platform that can be downloaded (a size and a file name); other
// platforms' builds are passed over.
std::optional<LKBuild> lkPickBuild(const QList<LKBuild>& builds, const QString& platform);

// The availability as a word for logs and the command line: "current", "newer",
// "localIsNewer", "unknown", or "notInstalled" for none.
QString lkAvailabilityName(const std::optional<LKAvailability>& availability);
