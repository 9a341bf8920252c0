#include "install/delta/chunkassembly.h"
#include "install/place/filelist.h"
#include "install/place/installerror.h"
#include "install/place/location.h"
#include "install/stream/streamfiles.h"
#include "install/stream/streamworker.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "platform/log.h"

#include <QDir>
#include <cerrno>

// An update of an installed game with a list of its files: the entries it lacks are fetched by
// their ranges, the files it has are linked into staging, and the result placed as a whole
// installation's. Any doubt leaves the work to the whole archive.
LKStreamWorker::Pass LKStreamWorker::deltaPass(const LKRemoteDirectory& directory)
{
    // A first installation has nothing to take over.
    if (!lkEntryExists(QDir(m_where.gameDir).filePath(lkFileListName)))
        return Pass::fallback;
    // The list before the manifest: the list's text is gone before the manifest is read.
    std::optional<LKFileList> list = lkReadFileList(m_where.gameDir);
    QString why;
    std::optional<LKManifest> manifest;
    if (m_build.sha256) {
        manifest = lkFetchManifest(m_url, m_build, m_timings, m_control.cancel.get(), &why);
        if (!manifest)
            qCInfo(lkLog).noquote() << "delta: no manifest:" << why;
    }
    std::optional<LKDeltaSetup> setup =
        stopping() ? std::nullopt
                   : lkSetUpDelta(directory, m_build, m_where, std::move(list), manifest,
                                  m_control.cancel.get(), &why);
    if (stopping()) {
        fail(lkInstallCancelled());
        return Pass::done;
    }
    if (!setup) {
        qCInfo(lkLog).noquote() << "delta: taking the whole archive:" << why;
        return Pass::fallback;
    }
    qCInfo(lkLog) << "delta:" << setup->archive.entries.size() << "entries to fetch,"
                  << setup->bytes << "bytes in" << setup->ranges.size() << "ranges;"
                  << setup->reused.size() << "installed files taken over;"
                  << setup->assemblies.size() << "assembled from chunks";

    m_ranges = setup->ranges;
    m_expected = qint64(setup->bytes);
    // Opening the stream stages the installed files beside it.
    m_delta = &*setup;
    const bool prepared = prepare(setup->archive, setup->unpackedBytes);
    if (!prepared) {
        m_delta = nullptr;
        return Pass::done;
    }

    Pass startOver = Pass::done;
    const bool received = receive(directory, setup->archive, &startOver);
    m_delta = nullptr;
    if (!received) {
        if (startOver != Pass::done) {
            m_stream.reset();
            lkRemoveStream(m_where.launcherDir, m_build.uuid);
        }
        return startOver;
    }
    if (!m_stream->finish()) {
        fail(streamError(), m_stream->badArchive());
        return Pass::done;
    }
    // Bytes that fit the directory's CRC-32 but not the publisher's digest: the whole archive
    // then, whose digest decides.
    if (!lkFetchedMatchManifest(*setup, m_stream->files(), &why)) {
        qCWarning(lkLog).noquote() << "delta: refused:" << why;
        m_stream.reset();
        lkRemoveStream(m_where.launcherDir, m_build.uuid);
        return Pass::fallback;
    }
    QList<LKExtractedFile> reused;
    // After the stream's entries: a kill inside a big file finds them journaled and goes on
    // with it; before the folders' times, which its writing would change.
    if (const std::optional<Pass> ended = assemble(directory, *setup, &reused))
        return *ended;
    if (const int e = lkFinishDeltaFolders(m_staging, *setup)) {
        fail(lkPosixError(e, m_staging));
        return Pass::done;
    }
    reused.reserve(reused.size() + setup->reused.size());
    for (const LKReusedFile& file : std::as_const(setup->reused))
        reused.append({file.path, file.listed.size, file.listed.crc32, file.listed.sha256,
                       file.mode, file.listed.chunks});
    // The whole archive was never seen: its published digest is recorded only when every file
    // was checked against the manifest bound to it.
    const std::optional<QString> digest = setup->manifest ? m_build.sha256 : std::nullopt;
    // The plan and the manifest of a game of many files are large: gone before the list of the
    // placed files is made.
    setup.reset();
    manifest.reset();
    place(digest, std::move(reused));
    return Pass::done;
}

std::optional<LKStreamWorker::Pass> LKStreamWorker::assemble(const LKRemoteDirectory& directory,
                                                             const LKDeltaSetup& setup,
                                                             QList<LKExtractedFile>* files)
{
    quint64 before = 0; // the stream's ranges, then each assembled file's planned bytes
    for (const auto& [from, to] : std::as_const(setup.ranges))
        before += to - from;
    LKAssemblyContext context;
    context.url = m_url;
    context.archiveSize = directory.archive.size;
    context.etag = directory.etag;
    context.lastModified = directory.lastModified;
    context.uuid = m_build.uuid;
    context.timings = m_timings;
    context.cancel = m_control.cancel.get();
    context.gameDir = m_where.gameDir;
    context.stagingDir = m_staging;
    context.testStop = m_control.testStop;
    context.onRetry = [this](int attempt, int delay) {
        post([owner = m_owner, attempt, delay] { emit owner->retrying(attempt, delay); });
    };
    for (const LKAssembly& assembly : setup.assemblies) {
        context.checkpointPath = m_journal + QStringLiteral(".chunks.%1").arg(assembly.entry);
        context.progress = [&](quint64 fetched) {
            const qint64 done = qint64(before + std::min(fetched, assembly.bytes));
            if (m_sinceReport.elapsed() < m_timings.progressIntervalMs)
                return;
            m_sinceReport.start();
            post([owner = m_owner, done, expected = m_expected] {
                emit owner->progress(done, expected);
            });
        };
        const LKAssemblyOutcome outcome =
            lkAssemble(directory.archive.entries[assembly.entry], assembly, setup.sources, context);
        switch (outcome.how) {
        case LKAssemblyOutcome::How::done:
            break;
        case LKAssemblyOutcome::How::refused:
            // The whole archive then, whose digest decides.
            m_stream.reset();
            lkRemoveStream(m_where.launcherDir, m_build.uuid);
            return Pass::fallback;
        case LKAssemblyOutcome::How::cancelled:
            fail(lkInstallCancelled());
            return Pass::done;
        case LKAssemblyOutcome::How::failed: {
            const LKError& e = outcome.error;
            const bool full =
                e.domain == lkPOSIXErrorDomain && (e.code == ENOSPC || e.code == EDQUOT);
            fail(stopping() ? lkInstallCancelled()
                 : full     ? lkFolderError(int(e.code), m_where.baseDir)
                            : e);
            return Pass::done;
        }
        }
        const LKListedFile& f = outcome.file;
        files->append({f.path, f.size, f.crc32, f.sha256, f.mode, f.chunks});
        before += assembly.bytes;
    }
    return std::nullopt;
}
