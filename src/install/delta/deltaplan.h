#pragma once

#include "install/place/filelist.h"
#include "platform/zipdirectory.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

// One byte range of the new archive to fetch: whole entries, local headers and data
// descriptors included, and the small gaps merged in between.
struct LKDeltaRange
{
    quint64 from = 0; // first byte
    quint64 to = 0;   // one past the last
    QList<int> entries;

    friend bool operator==(const LKDeltaRange&, const LKDeltaRange&) = default;
};

// What an update from the installed files to a new archive needs.
struct LKDeltaPlan
{
    QList<int> fetch; // entries of the new archive (indexes) whose bytes are fetched
    // Entries taken from the installed game: the entry's index and the installed file's
    // index in the list. Whether the file still holds what the list says is checked when
    // it is taken (its stat data, else its digest); one that does not is fetched after all.
    QList<std::pair<int, int>> reuse;
    QList<LKDeltaRange> ranges; // in archive order
    quint64 bytes = 0;          // the ranges' total
};

// Neighbouring ranges closer than this are fetched as one: a request costs more than the
// bytes between them.
inline constexpr quint64 lkDeltaMergeGap = 256 * 1024;

// The wrapper folder the installation strips ("Name/"), as the placement finds it: the only
// plain folder at the top of the archive (macOS's "__MACOSX" aside), not an application bundle;
// empty when there is none. Listed paths are the entries' names without it.
QString lkZipWrapperPrefix(const QList<LKZipDirectoryEntry>& entries);

// The listed path of an entry: its name without the wrapper prefix; nothing for an entry
// outside it (dropped with the wrapper) or whose name is not safe.
std::optional<QString> lkListedPathOf(const LKZipDirectoryEntry& entry, const QString& prefix);

// The byte ranges of the entries at indexes, in archive order: each entry from its local
// header to the next entry's (the central directory for the last one), neighbours closer
// than lkDeltaMergeGap merged.
QList<LKDeltaRange> lkRangesFor(const QList<LKZipDirectoryEntry>& entries, quint64 directoryOffset,
                                const QList<int>& indexes);

// Plans the update: an entry whose path, size and CRC-32 match a listed file is reused; one
// under another name (a moved file) only when its SHA-256 in digests (by entry, as a manifest
// states them; null or none without one) is the listed file's, as size and CRC-32 prove nothing
// across paths; folders need no bytes; every other entry (links among them: the list has regular
// files only) is fetched. An entry's bytes run from its local header to the next entry's, or
// to the central directory for the last one. Entries outside the wrapper prefix are neither,
// nor are those the caller makes itself (made: links it takes from the installed game).
LKDeltaPlan lkPlanDelta(const QList<LKZipDirectoryEntry>& entries, quint64 directoryOffset,
                        const LKFileList& installed, const QString& prefix = {},
                        const QSet<int>& made = {}, const QList<LKSha256Digest>& digests = {});

// Whether a delta of this many bytes is worth it over the whole archive: at most 60 %.
bool lkDeltaWorthIt(quint64 plannedBytes, quint64 archiveSize);
