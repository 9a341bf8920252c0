/*
 * Mends an installed game in place by checking it against its own file list and fetching only the
 * needed parts of the published archive. lkRepairGame holds the folder lock around repairLocked
 * and turns its outcome into the mark that asks for a whole installation. repairLocked first
 * restores modes, then matches the broken files to archive entries, rebuilds some from chunks and
 * streams the rest through LKRepairWriter. Whatever was placed goes back into the list, even after
 * a later step stopped. A journal and a checkpoint let a repair cut short go on in a later run.
 */
#include "install/check/repair.h"

#include "install/check/repairchunks.h"
#include "install/check/repairleftovers.h"
#include "install/check/repairwriter.h"
#include "install/check/verify.h"
#include "install/delta/deltaplan.h"
#include "install/delta/manifestfetch.h"
#include "install/net/rangefetch.h"
#include "install/place/filelist.h"
#include "install/place/installerror.h"
#include "install/place/lock.h"
#include "install/place/record.h"
#include "install/remotezip/remotedirectory.h"
#include "platform/archive.h"
#include "platform/digest.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "platform/log.h"
#include "release/format.h"

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Takes the result by value and changes only the outcome and the reason, so counts gathered so
// far, such as broken and bytesFetched, reach the caller.
LKRepairResult needsInstall(LKRepairResult result, const QString& why)
{
    qCInfo(lkLog).noquote() << "Repair needs the whole build:" << why;
    result.outcome = LKRepairResult::Outcome::needsInstall;
    result.why = why;
    return result;
}

LKRepairResult failed(LKRepairResult result, const LKError& error)
{
    result.outcome = LKRepairResult::Outcome::failed;
    result.error = error;
    return result;
}

// A disk fault as the player can act on it: a full disk names the base folder (the hidden
// copy means nothing to the player); a name the folder cannot take is mended only by a
// whole installation, which replaces the folder.
LKRepairResult diskFailure(const LKRepairResult& result, const LKError& error,
                           const LKLocation& where)
{
    if (error.domain == lkPOSIXErrorDomain) {
        switch (int(error.code)) {
        case ENOSPC:
        case EDQUOT:
            return failed(result, lkFolderError(int(error.code), where.baseDir));
        case ENAMETOOLONG:
        case ENOTDIR:
        case EISDIR:
        case ELOOP:
            return needsInstall(result, lkErrorLogText(error));
        default:
            break;
        }
    }
    // What is left, such as a denied permission, stays a plain failure: it does not set the mark
    // for a whole installation.
    return failed(result, error);
}

// Whether the file can be written where the list puts it: every folder on the way is a
// folder (or missing), never a link or a file, and nothing but a file or a link stands at
// its name.
bool placeable(const QString& gameDir, const QString& path)
{
    // For "data/maps/a.bin" the walk looks at "data", then "data/maps", then the file itself, each
    // below gameDir.
    const QStringList parts = path.split(u'/');
    QString at = gameDir;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        at += u'/' + parts[i];
        struct stat st = {};
        // Below a missing name nothing can be in the way, so the walk ends well there. Any other
        // error counts as not placeable.
        if (::lstat(QFile::encodeName(at).constData(), &st) != 0)
            return errno == ENOENT;
        // On the way anything but a folder refuses, a link to a folder included, since lstat does
        // not follow it. At the last name it is a folder that refuses.
        if (i + 1 < parts.size() ? !S_ISDIR(st.st_mode) : S_ISDIR(st.st_mode))
            return false;
    }
    return true;
}

// Fixes the files whose bytes are right and whose mode is not: nothing to fetch. The list
// takes their stat data now; the paths still to mend stay in broken.
QStringList restoreModes(const QString& gameDir, LKFileList& list,
                         const QHash<QString, qsizetype>& listed, const QStringList& modeOnly)
{
    QStringList restored;
    for (const QString& path : modeOnly) {
        // Each path must be in listed: value() gives 0 for an unknown one, which would pick the
        // first file of the list.
        LKListedFile& file = list.files[listed.value(path)];
        const QByteArray native = QFile::encodeName(gameDir + u'/' + path);
        // O_NOFOLLOW refuses a link at the name, and O_NONBLOCK keeps the open from hanging on a
        // FIFO.
        const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st = {};
        // The checks and the change go through one descriptor, so they concern the same file even
        // if the name is replaced meanwhile. The second fstat is needed because fchmod alters the
        // mode and the change time that the first one read.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == file.size &&
            ::fchmod(fd, mode_t(file.mode)) == 0 && ::fstat(fd, &st) == 0) {
            lkTakeStatData(&file, st);
            restored << path;
            qCInfo(lkLog) << "Restored the mode of" << path;
        }
        ::close(fd);
    }
    return restored;
}

} // namespace

namespace {

// Expects the caller to hold the folder lock. Each early return carries what the result has
// gathered so far; needsInstall means that mending will not do, failed that this attempt did not
// work out.
LKRepairResult repairLocked(const LKLocation& where, const LKInstalled& installed,
                            const LKBuild& published, const QUrl& archiveUrl,
                            const LKRepairOptions& options, const std::atomic_bool* cancel,
                            const std::atomic_bool* quitting,
                            const std::function<void(qint64, qint64)>& progress)
{
    LKRepairResult result;
    std::optional<LKFileList> list = lkReadFileList(where.gameDir);
    // A list from another build would make sound files look broken.
    if (!list || list->uuid != installed.uuid)
        return needsInstall(result, QStringLiteral("the installation has no list of its files"));

    const LKVerifyResult check = lkCheckGameFiles(where, *list, cancel, progress);
    // Asked before the check's result is used, as a cancelled check may not have seen every file.
    if (cancel && cancel->load())
        return failed(result, lkInstallCancelled());
    result.broken = int(check.changed.size() + check.missing.size());
    if (check.outcome == LKVerifyResult::Outcome::intact) {
        result.outcome = LKRepairResult::Outcome::intact;
        return result;
    }
    QHash<QString, qsizetype> listed;
    // Maps a path to its index in list->files. The indices hold to the end because entries are
    // replaced in place, never added or removed.
    for (qsizetype i = 0; i < list->files.size(); ++i)
        listed.insert(list->files[i].path, i);
    const QString listPath = where.gameDir + u'/' + lkFileListName;
    const QStringList restored = restoreModes(where.gameDir, *list, listed, check.modeOnly);
    if (!restored.isEmpty()) {
        // Restored modes are saved right away, so they count even if the rest of the repair stops.
        // A list that cannot be written is only logged.
        result.repaired = restored;
        // A power cut must not leave the renamed list empty.
        if (const int err = lkWriteFileReplacing(listPath, lkEncodeFileList(*list), true))
            qCWarning(lkLog) << "Cannot write the list of the game's files again, errno" << err;
    }
    QStringList broken = check.changed + check.missing;
    for (const QString& path : restored)
        broken.removeOne(path);
    broken.sort();
    if (broken.isEmpty()) {
        result.outcome = LKRepairResult::Outcome::repaired;
        qCInfo(lkLog) << "Repaired" << restored.size() << "modes without fetching";
        return result;
    }
    // Fetching piecemeal pays only up to half of the bytes: with 100 checked, 50 broken ones are
    // still mended (100 > 100 is false), while 51 ask for the whole build.
    if (check.repairBytes * 2 > check.checkedBytes)
        return needsInstall(result, QStringLiteral("%1 of %2 listed bytes are broken")
                                        .arg(check.repairBytes)
                                        .arg(check.checkedBytes));
    // The missing bytes can come only from the archive published now, so it has to be the build
    // that is installed. Modes need no archive and were therefore restored before this.
    if (published.uuid != list->uuid)
        return needsInstall(result, QStringLiteral("build %1 is no longer published (now %2)")
                                        .arg(list->uuid, published.uuid));
    if (archiveUrl.scheme() != QLatin1String("https") || !archiveUrl.isValid())
        return failed(result, lkLauncherError(lkLauncherErrorRefused, archiveUrl.toString()));
    // Every broken path is tried before the first request, so an obstacle costs no download.
    for (const QString& path : broken) {
        if (!placeable(where.gameDir, path))
            return needsInstall(result, QStringLiteral("\"%1\" is in the way").arg(path));
    }

    const LKRemoteDirectory directory =
        lkFetchRemoteDirectory(archiveUrl, published.sizeBytes, options.timings, cancel);
    const quint64 size = quint64(published.sizeBytes);
    // Counts the fetched end of the archive from the tail or from the directory, whichever starts
    // earlier. With a size of 1000, a tail of 300 and a directory at 900, it starts at 700 and 300
    // bytes are counted; a directory at 500 makes it 500. The inner min keeps the unsigned
    // subtraction from wrapping when the archive is shorter than the tail.
    const quint64 directoryFrom =
        std::min(directory.archive.directoryOffset, size - std::min(size, lkZipTailBytes));
    switch (directory.outcome) {
    case LKRemoteDirectory::Outcome::ready:
        result.bytesFetched = qint64(size - directoryFrom);
        break;
    case LKRemoteDirectory::Outcome::failed:
        return failed(result, directory.error);
    case LKRemoteDirectory::Outcome::fallback:
    case LKRemoteDirectory::Outcome::refused:
        return needsInstall(result, directory.why);
    }

    // Where the index binds a manifest to the digest, only the signed archive's directory.
    const QList<LKZipDirectoryEntry>& entries = directory.archive.entries;
    if (published.sha256 && published.manifest) {
        QString why;
        const std::optional<LKManifest> manifest =
            lkFetchManifest(archiveUrl, published, options.timings, cancel, &why);
        // Comes before the test for a missing manifest: a cancelled fetch would otherwise pass for
        // one and make lkRepairGame set the mark for a whole installation.
        if (cancel && cancel->load())
            return failed(result, lkInstallCancelled());
        if (!manifest)
            return needsInstall(result, QStringLiteral("no manifest: ") + why);
        if (!lkDirectoryMatchesManifest(entries, *manifest, &why))
            return needsInstall(result,
                                QStringLiteral("the archive is not the manifest's: ") + why);
    }
    // The broken files' entries: each must hold the listed size and CRC-32.
    const QString prefix = lkZipWrapperPrefix(entries);
    QHash<QString, int> byPath; // the last entry of a path counts, as the installation does
    for (qsizetype i = 0; i < entries.size(); ++i) {
        if (entries[i].folder)
            continue;
        // The wrapper prefix has to be taken into account, since the list's paths are relative to
        // the game folder. Entries that yield no listed path are skipped.
        if (const std::optional<QString> path = lkListedPathOf(entries[i], prefix))
            byPath.insert(*path, int(i));
    }
    QHash<int, LKRepairTarget> targets;
    for (const QString& path : broken) {
        const LKListedFile& file = list->files[listed.value(path)];
        const int index = byPath.value(path, -1);
        // The test for -1 must stay first, as the others index entries with it.
        if (index < 0 || entries[index].link || entries[index].size != quint64(file.size) ||
            entries[index].crc != file.crc32)
            return needsInstall(
                result, QStringLiteral("the archive does not hold \"%1\" as listed").arg(path));
        const QString target = where.gameDir + u'/' + path;
        // Keyed by the entry's index, which assemblies and checkpoints use as well to name their
        // file.
        targets.insert(index, {index, file, target, lkRepairTemporaryPath(target)});
    }
    // Big stored files from their own chunks: only the chunks that differ are fetched.
    QList<int> fresh = targets.keys();
    const LKRepairChunks chunks = lkPlanRepairChunks(entries, targets, &fresh, cancel);
    if (cancel && cancel->load())
        return failed(result, lkInstallCancelled());
    // A file the last repair stopped inside goes on from its checkpoint, before the others (one
    // mended from its chunks, by its assembly).
    LKRepairSaving saving{lkRepairCheckpointPath(where), {}};
    saving.base.uuid = list->uuid;
    // The ETag is preferred and Last-Modified stands in for it. If the server sent neither, this
    // stays empty and no checkpoint is taken up below.
    saving.base.validator = directory.etag.isEmpty() ? directory.lastModified : directory.etag;
    saving.base.archiveSize = size;
    std::unique_ptr<LKRepairWriter> resumed;
    const std::optional<LKFileCheckpoint> checkpoint = lkLoadFileCheckpoint(saving.path);
    // A checkpoint inside an assembled file is left alone here; lkRepairFromChunks gets its path
    // through the context.
    const bool assembled =
        checkpoint &&
        std::any_of(chunks.assemblies.cbegin(), chunks.assemblies.cend(),
                    [&](const LKAssembly& a) { return a.entry == checkpoint->at.index; });
    if (const std::optional<LKFileCheckpoint>& c = checkpoint; c && !assembled) {
        // The end is exclusive: with resumeAt 5000 and 1200 compressed bytes left, the range runs
        // from 5000 to 6200 and byte 6199 is the last one fetched.
        const LKDeltaRange rest{
            c->at.resumeAt, c->at.resumeAt + c->at.compressedLeft, {c->at.index}};
        // The bytes on disk may be continued only from the very same archive: same build, same
        // validator, same size, and a rest that ends before the directory. One mismatch and the
        // file starts over.
        if (c->uuid == saving.base.uuid && !saving.base.validator.isEmpty() &&
            c->validator == saving.base.validator && c->archiveSize == size &&
            rest.to <= directory.archive.directoryOffset) {
            resumed = std::make_unique<LKRepairWriter>(entries, rest, targets, options.testStop,
                                                       cancel, quitting, saving);
            // Taken out of fresh so that the file is not fetched a second time with the ranges.
            if (resumed->resume(*c))
                fresh.removeOne(c->at.index);
            else
                resumed.reset();
        }
        if (!resumed) {
            qCInfo(lkLog) << "The repair's checkpoint does not fit; its file starts over";
            // The checkpoint and the half-written file go together, as neither is of use alone.
            // The temporary path is known only if the entry is still among the targets.
            lkRemoveOwnFile(saving.path);
            if (targets.contains(c->at.index))
                lkRemoveOwnFile(targets.value(c->at.index).temporary);
        }
    }
    // QHash hands out its keys in no fixed order, so they are put into the order of the archive's
    // entries before ranges are made of them.
    std::sort(fresh.begin(), fresh.end());
    const QList<LKDeltaRange> ranges =
        lkRangesFor(entries, directory.archive.directoryOffset, fresh);

    // Names all the broken files before the first assembly or fetch. If it cannot be written, the
    // repair stops here.
    QFile journalFile(lkRepairJournalPath(where));
    const QByteArray journal = QJsonDocument(QJsonArray::fromStringList(broken)).toJson();
    if (const int err = lkWriteFileReplacing(journalFile.fileName(), journal))
        return diskFailure(result, lkPosixError(err, journalFile.fileName()), where);

    // The planned bytes of all three sources: assemblies, the resumed file and the fresh ranges.
    // done grows by the same measure, so progress runs towards this total.
    qint64 total = 0;
    for (const LKAssembly& assembly : chunks.assemblies)
        total += qint64(assembly.bytes);
    if (resumed)
        total += qint64(resumed->range().to - resumed->range().from);
    for (const LKDeltaRange& range : ranges)
        total += qint64(range.to - range.from);
    LKRangeFetch fetch(archiveUrl, size, options.timings, cancel);
    // Hands over the validators that came with the directory, because the offsets used below are
    // valid only for that archive.
    fetch.expect(directory.etag, directory.lastModified);
    QList<LKListedFile> placed;
    qint64 done = 0;
    bool stopped = false;
    // stopped means that the work ended early; suspended means that a file was also kept for the
    // next run, which decides whether the journal stays.
    bool suspended = false;
    LKAssemblyContext context;
    context.url = archiveUrl;
    context.archiveSize = size;
    context.etag = directory.etag;
    context.lastModified = directory.lastModified;
    context.uuid = list->uuid;
    context.timings = options.timings;
    context.cancel = cancel;
    context.gameDir = where.gameDir;
    context.checkpointPath = saving.path;
    context.testStop = options.testStop;
    for (const LKAssembly& assembly : chunks.assemblies) {
        context.progress = [&](quint64 fetched) {
            if (progress)
                progress(done + qint64(fetched), total);
        };
        const LKRepairTarget& target = targets[assembly.entry];
        LKListedFile now;
        const LKAssemblyOutcome o =
            lkRepairFromChunks(entries, chunks, assembly, target, context, &now);
        result.bytesFetched += qint64(o.fetched);
        // Adds the planned bytes rather than o.fetched, to match the way total was summed up.
        done += qint64(assembly.bytes);
        if (o.how == LKAssemblyOutcome::How::done) {
            placed << now;
            continue;
        }
        stopped = true;
        if (o.how == LKAssemblyOutcome::How::refused) {
            result = needsInstall(result, o.why);
        } else if (o.how == LKAssemblyOutcome::How::failed) {
            result = o.error.domain == lkPOSIXErrorDomain ? diskFailure(result, o.error, where)
                                                          : failed(result, o.error);
            // After a failure other than a disk error the unfinished file is kept for the next
            // run; after a disk error it is not.
            suspended = o.error.domain != lkPOSIXErrorDomain;
        } else {
            // Quit keeps what is written of the file; Cancel does not.
            suspended = quitting && quitting->load();
            if (!suspended) {
                lkRemoveOwnFile(target.temporary);
                lkRemoveOwnFile(saving.path);
            }
            result = failed(result, lkInstallCancelled());
        }
        break;
    }
    // Round -1 is the file taken up from its checkpoint. With two ranges the rounds are -1, 0 and
    // 1; with no ranges the resumed file still gets its turn, since -1 is below 0.
    for (qsizetype i = resumed ? -1 : 0; !stopped && i < ranges.size(); ++i) {
        std::unique_ptr<LKRepairWriter> writer =
            i < 0 ? std::move(resumed)
                  : std::make_unique<LKRepairWriter>(entries, ranges[i], targets, options.testStop,
                                                     cancel, quitting, saving);
        const LKDeltaRange& range = writer->range();
        // The callback holds a bare pointer to this round's writer, so it has to be cleared after
        // the fetch, before the writer is destroyed at the end of the round.
        fetch.windDown = [w = writer.get()] { return w->windDown(); };
        // fetch() takes the last byte inclusively while the range's end is exclusive, hence the
        // minus one.
        const LKRangeFetch::Got got =
            fetch.fetch(range.from, range.to - 1, [&](const char* data, size_t n) {
                done += qint64(n);
                if (progress)
                    progress(done, total);
                return writer->take(data, n);
            });
        fetch.windDown = nullptr;
        // finish() is called only when all the bytes arrived; after a broken fetch the writer is
        // left as it is for suspend().
        const bool ok = got == LKRangeFetch::Got::bytes && writer->finish();
        // Taken before the outcome is looked at: files the writer completed ahead of a fault are
        // in place and must reach the list.
        placed << writer->placed;
        if (ok)
            continue;
        stopped = true;
        const bool cancelled = cancel && cancel->load();
        // Quit, a kill or the network keep what is written of a large file; Cancel does not.
        if (cancelled ? quitting && quitting->load() : got == LKRangeFetch::Got::failed)
            suspended = writer->suspend();
        // The fetch's own answer is judged before the writer's fault; what neither explains counts
        // as cancelled.
        if (got == LKRangeFetch::Got::fallback)
            result = needsInstall(result, fetch.why);
        else if (got == LKRangeFetch::Got::failed)
            result = failed(result, fetch.error);
        else if (writer->fault == LKRepairWriter::Fault::archive)
            result = needsInstall(result, writer->why);
        else if (writer->fault == LKRepairWriter::Fault::disk)
            result = diskFailure(result, writer->error, where);
        else
            result = failed(result, lkInstallCancelled());
        break;
    }
    // received covers all the ranges of this one fetch object, so it is added once. The assemblies
    // have already added theirs.
    result.bytesFetched += qint64(fetch.received);

    // The list keeps the new stat data of what was placed, whatever came after.
    for (const LKListedFile& file : placed) {
        // Without the new stat data the list would go on describing the files that were replaced.
        list->files[listed.value(file.path)] = file;
        result.repaired << file.path;
    }
    result.repaired.sort();
    if (!placed.isEmpty()) {
        // A power cut must not leave the renamed list empty.
        if (const int err = lkWriteFileReplacing(listPath, lkEncodeFileList(*list), true))
            qCWarning(lkLog) << "Cannot write the list of the game's files again, errno" << err;
    }
    // A file kept for next time stays named, in case its checkpoint does not survive.
    if (!suspended)
        lkRemoveOwnFile(journalFile.fileName());
    // The outcome and the error were set where the work stopped; only a full run may be called
    // repaired.
    if (stopped)
        return result;
    result.outcome = LKRepairResult::Outcome::repaired;
    qCInfo(lkLog) << "Repaired" << result.repaired.size() << "files with" << result.bytesFetched
                  << "bytes fetched";
    return result;
}

} // namespace

// Without an installed game or without the lock it returns before the mark is touched. From then
// on the lock is held until the return, so clearing leftovers, repairing and marking form one step
// for others who take it.
LKRepairResult lkRepairGame(const LKLocation& where, const LKBuild& published,
                            const QUrl& archiveUrl, const LKRepairOptions& options,
                            const std::atomic_bool* cancel,
                            const std::function<void(qint64, qint64)>& progress,
                            const std::atomic_bool* quitting)
{
    const std::optional<LKInstalled> installed = lkLoadInstalled(where);
    if (!installed)
        return needsInstall({}, QStringLiteral("no game is installed"));
    LKError error;
    const std::unique_ptr<LKFolderLock> lock = LKFolderLock::take(where.launcherDir, &error);
    if (!lock)
        return failed({}, error);
    // Runs under the lock and before the check, so that remains of an earlier repair are dealt
    // with before new files are written.
    lkRemoveRepairLeftovers(where);
    // A failed repair leaves the mark as it was, since it shows neither that mending is enough nor
    // that it is not. Intact and repaired clear it.
    LKRepairResult result =
        repairLocked(where, *installed, published, archiveUrl, options, cancel, quitting, progress);
    // The launcher offers the whole build again, also in a later run, until it is installed.
    if (result.outcome == LKRepairResult::Outcome::needsInstall)
        lkWriteFileReplacing(lkRepairMarkPath(where), installed->uuid.toUtf8());
    else if (result.outcome != LKRepairResult::Outcome::failed)
        lkClearRepairMark(where);
    return result;
}
