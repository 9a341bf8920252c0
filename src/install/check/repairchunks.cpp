/*
 * Rebuilds large damaged files mostly from their own bytes. lkPlanRepairChunks cuts the suitable
 * damaged files into chunks and gives those cuts, with the chunks the list names, to
 * lkPlanAssemblies. lkRepairFromChunks then carries out one assembly of that plan, writing into
 * the target's temporary file and renaming it over the damaged one. Assemblies refer to entries by
 * index, so both calls need the same entries list.
 */
#include "install/check/repairchunks.h"

#include "platform/files.h"
#include "platform/log.h"

#include <QFile>
#include <QFileInfo>
#include <sys/stat.h>

LKRepairChunks lkPlanRepairChunks(const QList<LKZipDirectoryEntry>& entries,
                                  const QHash<int, LKRepairTarget>& targets, QList<int>* fresh,
                                  const std::atomic_bool* cancel)
{
    LKRepairChunks plan;
    QHash<int, std::pair<QList<LKChunk>, LKSha256Digest>> stated;
    for (const LKRepairTarget& target : targets) {
        const LKZipDirectoryEntry& e = entries[target.entry];
        // A cancel gives an empty plan and leaves fresh as it was, because only lkPlanAssemblies
        // below is handed it.
        if (cancel && cancel->load())
            return {};
        if (e.method != 0 || e.size < quint64(lkChunkedFileMinimum) ||
            target.listed.chunks.isEmpty())
            continue;
        // The damaged file's own chunks, and what it looked like when they were cut.
        struct stat st;
        const QByteArray path = QFile::encodeName(target.path);
        if (::lstat(path.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
            continue;
        LKError error;
        const std::optional<QList<LKChunk>> chunks =
            lkChunkFile(target.path, 0, st.st_size, &error);
        struct stat after;
        // The cut counts only when inode, size and modification time are the same before and after
        // it. A file replaced or written during the read could give chunks that no longer match
        // its bytes.
        if (!chunks || ::lstat(path.constData(), &after) != 0 || after.st_ino != st.st_ino ||
            after.st_size != st.st_size || lkMtimeNs(after) != lkMtimeNs(st))
            continue;
        plan.sources.append(
            {target.listed.path, st.st_size, quint64(st.st_ino), lkMtimeNs(st), *chunks});
        stated.insert(target.entry, {target.listed.chunks, target.listed.sha256});
    }
    plan.assemblies = lkPlanAssemblies(entries, fresh, stated, plan.sources);
    for (LKAssembly& assembly : plan.assemblies)
        assembly.path = targets.value(assembly.entry).listed.path;
    return plan;
}

LKAssemblyOutcome lkRepairFromChunks(const QList<LKZipDirectoryEntry>& entries,
                                     const LKRepairChunks& plan, const LKAssembly& assembly,
                                     const LKRepairTarget& target, LKAssemblyContext context,
                                     LKListedFile* placed)
{
    const QString folder = QFileInfo(assembly.path).path();
    // The copy is written beside its target, so the game folder serves as staging folder and the
    // file is named relative to it. A listed "data/a.pak" gives "data/" plus the temporary's name;
    // for a top-level file path() returns "." and nothing is put in front.
    context.stagingDir = context.gameDir;
    context.file =
        (folder == u"." ? QString() : folder + u'/') + QFileInfo(target.temporary).fileName();
    LKAssemblyOutcome outcome =
        lkAssemble(entries[assembly.entry], assembly, plan.sources, context);
    if (outcome.how != LKAssemblyOutcome::How::done) {
        // Bytes that are not the file's go; a stop keeps what came with its checkpoint.
        if (outcome.how == LKAssemblyOutcome::How::refused) {
            lkRemoveOwnFile(target.temporary);
            lkRemoveOwnFile(context.checkpointPath);
        }
        return outcome;
    }
    lkRemoveOwnFile(context.checkpointPath);
    *placed = target.listed;
    // When the rename fails, lkPlaceRepaired has already removed the temporary copy, so *placed
    // counts only when the outcome is done.
    if (const int err = lkPlaceRepaired(target, placed)) {
        outcome.how = LKAssemblyOutcome::How::failed;
        outcome.error = lkPosixError(err, target.path);
        return outcome;
    }
    qCInfo(lkLog) << "Repaired" << target.listed.path << "from its chunks," << outcome.fetched
                  << "bytes fetched";
    return outcome;
}
