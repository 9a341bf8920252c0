/*
 * Picks the published build for a platform and judges how an installed build stands against it.
 * The judgement goes from identity to build times, and each step that lacks its data ends in
 * unknown instead of a guess. Nothing is stored between calls.
 */
#include "release/availability.h"

#include "release/format.h"

LKAvailability lkAvailability(const LKInstalled& local, const LKBuild& remote)
{
    // A game without a readable record, or with a record that names no build, is never
    // taken for the published build nor compared by time: the launcher would replace it.
    if (local.uuid.isEmpty())
        return LKAvailability::unknown;
    if (local.uuid == remote.uuid)
        return LKAvailability::current;
    const auto localTime = lkParseBuildTime(local.buildTime);
    if (!localTime)
        return LKAvailability::unknown;
    const auto remoteTime = lkParseBuildTime(remote.buildTime);
    if (!remoteTime)
        return LKAvailability::unknown;
    // Only a strictly later remote time gives newer: two builds with different uuids and equal
    // times come out as localIsNewer.
    return *remoteTime > *localTime ? LKAvailability::newer : LKAvailability::localIsNewer;
}

LKAvailability lkAvailability(const std::optional<LKInstalled>& local, const LKBuild& remote)
{
    return local ? lkAvailability(*local, remote) : LKAvailability::unknown;
}

std::optional<LKBuild> lkPickBuild(const QList<LKBuild>& builds, const QString& platform)
{
    // An entry without a size or file name does not end the search, so a later one for the same
    // platform can still be chosen.
    for (const LKBuild& candidate : builds)
        if (candidate.platform == platform && candidate.sizeBytes > 0 &&
            !candidate.filename.isEmpty())
            return candidate;
    return std::nullopt;
}

QString lkAvailabilityName(const std::optional<LKAvailability>& availability)
{
    if (!availability)
        return QStringLiteral("notInstalled");
    switch (*availability) {
    case LKAvailability::current:
        return QStringLiteral("current");
    case LKAvailability::newer:
        return QStringLiteral("newer");
    case LKAvailability::localIsNewer:
        return QStringLiteral("localIsNewer");
    // Leaves the switch for the shared return below, so a value outside the enumerators also gets
    // a word.
    case LKAvailability::unknown:
        break;
    }
    return QStringLiteral("unknown");
}
