#pragma once

#include "install/check/repairwriter.h"
#include "install/delta/chunkassembly.h"
#include "install/delta/chunkplan.h"

#include <QHash>
#include <QList>
#include <atomic>

// The broken big files a repair mends from their own chunks: a stored entry of
// lkChunkedFileMinimum or more whose listed file keeps its chunks, the damaged file still
// there. Its chunks are cut again (a read of it) and each listed chunk it still has is kept;
// only the others are fetched.
struct LKRepairChunks
{
    QList<LKAssembly> assemblies; // path: the listed one
    QList<LKChunkSource> sources; // the damaged files as they are now
};

// Takes the entries it plans out of fresh.
LKRepairChunks lkPlanRepairChunks(const QList<LKZipDirectoryEntry>& entries,
                                  const QHash<int, LKRepairTarget>& targets, QList<int>* fresh,
                                  const std::atomic_bool* cancel);

// Writes one planned file into its target's temporary copy and, once it is whole and checked,
// renames it over the target; the file with its stat data now in *placed. A refusal removes the
// copy and its checkpoint; a stop keeps them.
LKAssemblyOutcome lkRepairFromChunks(const QList<LKZipDirectoryEntry>& entries,
                                     const LKRepairChunks& plan, const LKAssembly& assembly,
                                     const LKRepairTarget& target, LKAssemblyContext context,
                                     LKListedFile* placed);
