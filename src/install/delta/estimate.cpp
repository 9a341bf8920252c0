#include "install/delta/estimate.h"

#include "install/delta/deltasetup.h"
#include "install/place/filelist.h"
#include "install/remotezip/entrywriter.h"
#include "install/remotezip/remotedirectory.h"
#include "platform/files.h"
#include "platform/log.h"

#include <QDir>
#include <algorithm>

qint64 lkEstimateDownload(const QUrl& url, const LKBuild& build, const LKLocation& where,
                          const LKDownloadTimings& timings, const std::atomic_bool* cancel)
{
    // Without a list, or where a published digest has no manifest, only the whole archive.
    if (!lkEntryExists(QDir(where.gameDir).filePath(lkFileListName)) ||
        (build.sha256 && !build.manifest))
        return build.sizeBytes;
    const LKRemoteDirectory directory =
        lkFetchRemoteDirectory(url, build.sizeBytes, timings, cancel);
    if (directory.outcome != LKRemoteDirectory::Outcome::ready)
        return build.sizeBytes;
    // The manifest states the big stored files' chunks, whose plan is what an update of them
    // fetches; without such a file only the per-file plan counts, and the manifest of a game of
    // many small files is large.
    const QList<LKZipDirectoryEntry>& entries = directory.archive.entries;
    const bool chunked = std::any_of(entries.cbegin(), entries.cend(), [](const auto& e) {
        return e.method == 0 && !e.link && !lkIsFolderEntry(e) &&
               e.size >= quint64(lkChunkedFileMinimum);
    });
    QString why;
    const std::optional<LKManifest> manifest =
        build.sha256 && chunked ? lkFetchManifest(url, build, timings, cancel, &why) : std::nullopt;
    LKBuild planned = build;
    if (!manifest)
        planned.sha256.reset();
    const std::optional<LKDeltaSetup> setup = lkSetUpDelta(
        directory, planned, where, lkReadFileList(where.gameDir), manifest, cancel, &why);
    if (!setup) {
        qCInfo(lkLog).noquote() << "estimate: the whole archive:" << why;
        return build.sizeBytes;
    }
    return qint64(setup->bytes);
}

LKDownloadEstimate::LKDownloadEstimate(const QUrl& url, const LKBuild& build,
                                       const LKLocation& where, const LKDownloadTimings& timings,
                                       QObject* parent)
    : QObject(parent), m_url(url), m_build(build), m_where(where), m_timings(timings)
{}

LKDownloadEstimate::~LKDownloadEstimate()
{
    m_cancel = true;
    m_runner.wait();
}

bool LKDownloadEstimate::start()
{
    return m_runner.start(
        [this] { return lkEstimateDownload(m_url, m_build, m_where, m_timings, &m_cancel); },
        [this](qint64 bytes) { emit finished(bytes); });
}
