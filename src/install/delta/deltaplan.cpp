/*
 * Compares the new archive's directory with the list of installed files and works out which
 * entries can be reused and which byte ranges must be fetched. lkPlanDelta maps entry names to
 * listed paths through lkListedPathOf, sorts the entries into reuse and fetch, and hands the fetch
 * list to lkRangesFor. The prefix it is given has the form lkZipWrapperPrefix returns, with the
 * trailing slash. Entries are known by their index in the directory throughout.
 */
#include "install/delta/deltaplan.h"

#include "platform/archive.h"

#include <QHash>
#include <algorithm>
#include <numeric>

namespace {

// The byte ranges of every entry, by index: from its local header to the next entry's.
QList<std::pair<quint64, quint64>> entrySpans(const QList<LKZipDirectoryEntry>& entries,
                                              quint64 directoryOffset)
{
    // The directory need not list entries in the order of their data, so they are sorted by offset
    // and the spans written back by index. Offsets 0, 500 and 1200 with the directory at 2000 give
    // 0 to 500, 500 to 1200 and 1200 to 2000.
    QList<int> order(entries.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](int a, int b) { return entries[a].offset < entries[b].offset; });
    QList<std::pair<quint64, quint64>> spans(entries.size());
    for (qsizetype i = 0; i < order.size(); ++i) {
        const quint64 end = i + 1 < order.size() ? entries[order[i + 1]].offset : directoryOffset;
        // An offset past the directory gives an empty span; without the max, to - from would wrap
        // around to a huge unsigned number.
        spans[order[i]] = {entries[order[i]].offset, std::max(end, entries[order[i]].offset)};
    }
    return spans;
}

} // namespace

QString lkZipWrapperPrefix(const QList<LKZipDirectoryEntry>& entries)
{
    QString top;
    for (const LKZipDirectoryEntry& entry : entries) {
        const std::optional<QStringList> parts = lkEntryComponents(QString::fromUtf8(entry.name));
        if (!parts || parts->isEmpty() || parts->first() == u"__MACOSX")
            continue;
        // A file or a link at the top, or a second name there: no wrapper.
        const bool folder = parts->size() > 1 ||
                            ((entry.folder || (entry.mode & 0170000) == 0040000) && !entry.link);
        // "Game/a" and "Game/b/c" give "Game/"; one more entry "readme.txt" at the top means no
        // wrapper at all.
        if (!folder || (!top.isEmpty() && parts->first() != top))
            return {};
        top = parts->first();
    }
    // The bundle folder is part of what gets installed, so its name has to stay in the paths.
    if (top.isEmpty() || top.endsWith(QStringLiteral(".app")))
        return {};
    return top + u'/';
}

std::optional<QString> lkListedPathOf(const LKZipDirectoryEntry& entry, const QString& prefix)
{
    const std::optional<QStringList> parts = lkEntryComponents(QString::fromUtf8(entry.name));
    if (!parts || parts->isEmpty())
        return std::nullopt;
    const QString path = parts->join(u'/');
    if (prefix.isEmpty())
        return path;
    // The prefix ends in a slash, so "Game2/x" does not pass for a path inside "Game/", and the
    // wrapper's own entry, "Game", gets no listed path.
    if (!path.startsWith(prefix) || path.size() == prefix.size())
        return std::nullopt;
    return path.mid(prefix.size());
}

QList<LKDeltaRange> lkRangesFor(const QList<LKZipDirectoryEntry>& entries, quint64 directoryOffset,
                                const QList<int>& indexes)
{
    const QList<std::pair<quint64, quint64>> spans = entrySpans(entries, directoryOffset);
    QList<int> byOffset = indexes;
    std::sort(byOffset.begin(), byOffset.end(),
              [&](int a, int b) { return spans[a].first < spans[b].first; });
    QList<LKDeltaRange> ranges;
    for (int index : byOffset) {
        const auto [from, to] = spans[index];
        // With a range ending at 1,000,000, a start at 1,262,144 still joins it and one at
        // 1,262,145 opens a new range. A start before the last end, as when an index is given
        // twice, is not joined, so a range's end never moves back.
        if (!ranges.isEmpty() && from <= ranges.last().to + lkDeltaMergeGap &&
            from >= ranges.last().to) {
            ranges.last().to = to;
            ranges.last().entries.append(index);
            continue;
        }
        ranges.append({from, to, {index}});
    }
    return ranges;
}

LKDeltaPlan lkPlanDelta(const QList<LKZipDirectoryEntry>& entries, quint64 directoryOffset,
                        const LKFileList& installed, const QString& prefix, const QSet<int>& made,
                        const QList<LKSha256Digest>& digests)
{
    QHash<QString, int> byPath;
    QHash<LKSha256Digest, int> byDigest;
    for (qsizetype i = 0; i < installed.files.size(); ++i) {
        const LKListedFile& file = installed.files[i];
        byPath.insert(file.path, int(i));
        if (!digests.isEmpty())
            byDigest.insert(file.sha256, int(i));
    }

    LKDeltaPlan plan;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const LKZipDirectoryEntry& entry = entries[i];
        // These land in neither list, so the two lists together need not cover the directory.
        if (entry.folder || made.contains(int(i)))
            continue;
        const std::optional<QString> path = lkListedPathOf(entry, prefix);
        if (!path)
            continue;
        if (!entry.link) {
            const auto same = byPath.constFind(*path);
            // The same path is tried first and needs no digest, so this works without a manifest
            // too.
            if (same != byPath.constEnd() && quint64(installed.files[*same].size) == entry.size &&
                installed.files[*same].crc32 == entry.crc) {
                plan.reuse.append({int(i), *same});
                continue;
            }
            // digests may be shorter than entries or hold null ones; such an entry can only be
            // reused under its own path.
            const auto moved = i < digests.size() && !digests[i].isNull()
                                   ? byDigest.constFind(digests[i])
                                   : byDigest.constEnd();
            // An empty file costs nothing to fetch and matches every other empty file.
            if (moved != byDigest.constEnd() && entry.size > 0 &&
                quint64(installed.files[*moved].size) == entry.size &&
                installed.files[*moved].crc32 == entry.crc) {
                plan.reuse.append({int(i), *moved});
                continue;
            }
        }
        plan.fetch.append(int(i));
    }

    plan.ranges = lkRangesFor(entries, directoryOffset, plan.fetch);
    // Gaps merged into a range count as well, since they are downloaded, so the total can exceed
    // the fetched entries' own bytes.
    for (const LKDeltaRange& range : plan.ranges)
        plan.bytes += range.to - range.from;
    return plan;
}

bool lkDeltaWorthIt(quint64 plannedBytes, quint64 archiveSize)
{
    // Whole numbers keep the limit exact: for an archive of 1000 bytes, 600 passes (6000 against
    // 6000) and 601 does not. An archive size of 0 is never worth a delta.
    return archiveSize > 0 && plannedBytes * 10 <= archiveSize * 6;
}
