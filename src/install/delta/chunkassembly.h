#pragma once

#include "install/delta/chunkplan.h"
#include "install/net/downloadtimings.h"
#include "install/net/retrypolicy.h"
#include "install/place/filelist.h"
#include "install/place/teststop.h"
#include "platform/error.h"
#include "platform/zipdirectory.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>
#include <atomic>
#include <functional>

// What an assembly takes from the update around it.
struct LKAssemblyContext
{
    QUrl url; // the new archive
    quint64 archiveSize = 0;
    QByteArray etag; // its validators, as the directory's answer had them
    QByteArray lastModified;
    QString uuid; // the new build
    LKDownloadTimings timings;
    const std::atomic_bool* cancel = nullptr;
    QString gameDir;    // the installed game, only ever read
    QString stagingDir; // where the new file goes, at its path
    // Its name there instead, '/'-separated, when it is not the assembly's path (a repair
    // writes a copy beside the file it mends).
    QString file;
    // The file's checkpoint, kept durably while it is written and once it is whole.
    QString checkpointPath;
    LKTestStop testStop; // "chunk-header", "chunk-checkpoint", "chunk-copied", "chunk-whole"
    LKRetryNotice onRetry;
    // The archive's bytes fetched so far for this file (a resumed one's before the stop
    // uncounted).
    std::function<void(quint64 fetched)> progress;
};

struct LKAssemblyOutcome
{
    enum class How {
        done,      // file holds the new file's data
        refused,   // the server's bytes or the installed ones are not what the plan needs
        failed,    // the network or the disk (error)
        cancelled, // a Cancel or a quit; what was written is kept with its checkpoint
    };
    How how = How::failed;
    LKError error;
    QString why; // refused, for the log
    LKListedFile file;
    quint64 fetched = 0; // the archive's bytes this run
};

// Writes the new file of the assembly into staging, in order, through the one entry writer as
// a stored entry: the copied pieces from the sources (each still the file the plan's check saw)
// by the kernel, the fetched ones by ranges of the entry's data (its local header checked
// first). Every chunk is checked against the manifest's digest before its bytes reach the file
// (a copied one as the source holds it, on all cores), and the whole file has the entry's size
// and CRC-32, put together from the chunks' (so no SHA-256 pass over the file runs in order):
// chunk digests that lie end in a refusal. Goes on from the file's checkpoint, taken after each
// fetched range, every 16 MiB of fetched bytes and after each copied run, from its last whole
// chunk once each kept chunk is checked again; a file recorded whole is only checked again.
// Blocks.
LKAssemblyOutcome lkAssemble(const LKZipDirectoryEntry& entry, const LKAssembly& assembly,
                             const QList<LKChunkSource>& sources, const LKAssemblyContext& context);
