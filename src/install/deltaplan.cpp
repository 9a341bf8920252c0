/*
 * Decides which entries of a remote zip can come from files already installed and which byte
 * ranges must be fetched for the rest. Installed files are indexed by path and by content; each
 * entry that is not a folder ends up in either the reuse or the fetch list. The fetched entries'
 * spans are then joined into ranges, whose total feeds the check on whether a delta pays off.
 */
#include "install/deltaplan.h"

#include <QHash>
#include <algorithm>
#include <numeric>

namespace {

// The byte ranges of every entry, by index: from its local header to the next entry's.
QList<std::pair<quint64, quint64>> entrySpans(const QList<LKZipDirectoryEntry>& entries,
                                              quint64 directoryOffset)
{
    // Sorts indices rather than entries, so spans stay in entry order. Offsets 0, 250, 100 with
    // the directory at 400 give 0-100, 250-400, 100-250.
    QList<int> order(entries.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](int a, int b) { return entries[a].offset < entries[b].offset; });
    QList<std::pair<quint64, quint64>> spans(entries.size());
    for (qsizetype i = 0; i < order.size(); ++i) {
        const quint64 end = i + 1 < order.size() ? entries[order[i + 1]].offset : directoryOffset;
        // An offset past the directory gives an empty span; otherwise the unsigned subtraction in
        // the byte total would wrap.
        spans[order[i]] = {entries[order[i]].offset, std::max(end, entries[order[i]].offset)};
    }
    return spans;
}

} // namespace

LKDeltaPlan lkPlanDelta(const QList<LKZipDirectoryEntry>& entries, quint64 directoryOffset,
                        const LKFileList& installed)
{
    QHash<QString, int> byPath;
    QHash<std::pair<quint64, quint32>, int> byContent;
    for (qsizetype i = 0; i < installed.files.size(); ++i) {
        const LKListedFile& file = installed.files[i];
        byPath.insert(file.path, int(i));
        // When installed files share size and CRC-32, the last one listed is kept.
        byContent.insert({quint64(file.size), file.crc32}, int(i));
    }

    LKDeltaPlan plan;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const LKZipDirectoryEntry& entry = entries[i];
        if (entry.folder)
            continue;
        if (!entry.link) {
            const auto same = byPath.constFind(QString::fromUtf8(entry.name));
            if (same != byPath.constEnd() && quint64(installed.files[*same].size) == entry.size &&
                installed.files[*same].crc32 == entry.crc) {
                plan.reuse.append({int(i), *same});
                continue;
            }
            const auto moved = byContent.constFind({entry.size, entry.crc});
            // An empty file costs nothing to fetch and matches every other empty file.
            if (moved != byContent.constEnd() && entry.size > 0) {
                plan.reuse.append({int(i), *moved});
                continue;
            }
        }
        plan.fetch.append(int(i));
    }

    const QList<std::pair<quint64, quint64>> spans = entrySpans(entries, directoryOffset);
    QList<int> byOffset = plan.fetch;
    std::sort(byOffset.begin(), byOffset.end(),
              [&](int a, int b) { return spans[a].first < spans[b].first; });
    for (int index : byOffset) {
        const auto [from, to] = spans[index];
        // The gap's bytes are fetched and counted too: with a gap limit of at least 50, 0-100 and
        // 150-300 become 0-300, 300 bytes instead of 250.
        if (!plan.ranges.isEmpty() && from <= plan.ranges.last().to + lkDeltaMergeGap &&
            from >= plan.ranges.last().to) {
            plan.ranges.last().to = to;
            plan.ranges.last().entries.append(index);
            continue;
        }
        plan.ranges.append({from, to, {index}});
    }
    for (const LKDeltaRange& range : plan.ranges)
        plan.bytes += range.to - range.from;
    return plan;
}

bool lkDeltaWorthIt(quint64 plannedBytes, quint64 archiveSize)
{
    // At most 60 percent, in whole numbers: for 1000 bytes, 600 passes and 601 does not.
    return archiveSize > 0 && plannedBytes * 10 <= archiveSize * 6;
}
