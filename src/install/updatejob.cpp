/*
 * Drives one update of the game from checking the address to reporting a single result. start()
 * takes the folder lock and then either streams the archive into place or downloads it whole; a
 * stream that gives up hands over to the download under the same lock. A finished download is
 * installed on a pool thread, which takes the lock over, and a resumed archive that proves bad is
 * downloaded once more. Outcomes of a started job end in finish(), which stores the result, lets
 * the lock go and emits finished. The job's own fields are touched on its own thread only; a
 * running installation sees a cancel through shared atomic flags.
 */
#include "install/updatejob.h"

#include "install/archive/installer.h"
#include "install/archive/partial.h"
#include "install/place/installerror.h"
#include "install/place/lock.h"
#include "install/stream/streamfiles.h"
#include "install/stream/streamjournal.h"
#include "platform/log.h"
#include "release/server.h"

#include <QFileInfo>
#include <QFutureWatcher>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>

// Kinds with a fixed sentence get it here; the rest fall out of the switch to the description
// carried by the error itself, so a locked folder shows the text the lock attempt produced. The
// switch has no default, which lets the compiler point out a new kind that nobody placed.
QString lkUpdateErrorText(const LKUpdateResult& result)
{
    switch (result.error) {
    case LKUpdateError::none:
        return {};
    case LKUpdateError::badAddress:
        return QStringLiteral("Serwer podał adres paczki, którego launcher nie użyje.");
    case LKUpdateError::network:
        return QStringLiteral("Błąd sieci. Sprawdź połączenie i spróbuj ponownie.");
    case LKUpdateError::cancelled:
        return QStringLiteral("Zainstalowana gra nie została zmieniona.");
    case LKUpdateError::folder:
    case LKUpdateError::locked:
    case LKUpdateError::badStatus:
    case LKUpdateError::download:
    case LKUpdateError::install:
        break;
    }
    return result.detail.description;
}

LKUpdateJob::LKUpdateJob(const LKBuild& build, const LKLocation& where,
                         const LKUpdateOptions& options, QObject* parent)
    : QObject(parent), m_build(build), m_where(where), m_options(options)
{
    // Qt needs the type registered before a result can travel through a queued connection;
    // registering it again for each job does no harm.
    qRegisterMetaType<LKUpdateResult>();
}

LKUpdateJob::~LKUpdateJob()
{
    // Disconnected before stop(), so that nothing the stopping work emits reaches a job that is
    // being destroyed. An installation on the pool is not waited for: it owns copies of its data
    // and its own hold on the lock.
    if (m_download)
        m_download->disconnect(this);
    if (m_stream)
        m_stream->disconnect(this);
    stop();
    // Its thread may be placing the game: the lock is held until it has ended.
    delete m_stream;
}

// When this returns false the reason is in m_result and finished is not emitted, so the caller
// must look at the return value. The checks run from cheap to binding: the address, the base
// folder, then the lock.
bool LKUpdateJob::start()
{
    // Strict parsing makes a malformed file name an invalid address instead of letting Qt repair
    // it into a different one.
    const QUrl url(lkFilesURL() + m_build.filename, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https")) {
        qCWarning(lkLog).noquote()
            << "Download refused: not an HTTPS address for" << m_build.filename;
        m_result = {std::nullopt, LKUpdateError::badAddress,
                    lkLauncherError(lkLauncherErrorRefused, m_build.filename)};
        return false;
    }
    // A folder that cannot hold the game, or that another launcher is changing, is found
    // before anything is downloaded.
    LKError error;
    if (!lkCheckBaseDir(m_where, &error)) {
        qCWarning(lkLog).noquote() << "Installation not started:" << lkErrorLogText(error);
        m_result = {std::nullopt, LKUpdateError::folder, error};
        return false;
    }
    std::unique_ptr<LKFolderLock> lock = LKFolderLock::take(m_where.launcherDir, &error);
    if (!lock) {
        qCWarning(lkLog).noquote() << "Installation not started:" << lkErrorLogText(error);
        // Only the busy code means that someone else holds the folder; any other failure to lock
        // is reported as a problem with the folder.
        const bool busy = error.domain == lkLauncherDomain && error.code == lkLauncherErrorBusy;
        m_result = {std::nullopt, busy ? LKUpdateError::locked : LKUpdateError::folder, error};
        return false;
    }
    m_lock = std::move(lock);
    // A partial download of this build is further along than a stream that starts afresh.
    const bool partial = lkResumablePartial(lkPartialPath(m_where.launcherDir, m_build.uuid),
                                            m_build.uuid, m_build.sizeBytes)
                             .has_value();
    // A resumable partial wins even when streaming was asked for, since only the download path can
    // go on from it.
    if (m_options.streamed && !partial)
        startStream(url);
    else
        startDownload(url);
    return true;
}

// The larger of the two counts is taken, not their sum, because both measure progress through the
// same archive. With a build of 1000 bytes, a partial of 400 and a journal telling 1200, the
// journal is capped at 1000 and the answer is 1000. A negative published size caps the journal's
// count at 0.
qint64 lkKeptDownloadBytes(const LKLocation& where, const LKBuild& build)
{
    const auto partial = lkResumablePartial(lkPartialPath(where.launcherDir, build.uuid),
                                            build.uuid, build.sizeBytes);
    const quint64 streamed =
        LKStreamJournal::received(lkStreamJournalPath(where.launcherDir, build.uuid));
    // A journal kept for a since replaced archive of the same build may tell more than the
    // build's size; the partial is never longer.
    const qint64 fromStream =
        qint64(std::min(streamed, quint64(std::max<qint64>(build.sizeBytes, 0))));
    return std::max(partial ? partial->first : 0, fromStream);
}

void LKUpdateJob::startStream(const QUrl& url)
{
    qCInfo(lkLog).noquote() << "Streamed installation started:" << url.toString()
                            << m_build.sizeBytes << "bytes, build" << m_build.uuid;
    LKInstallControl control;
    control.swapMode = m_options.hooks.swapMode;
    control.testStop = m_options.hooks.testStop;
    m_stream = new LKStreamUpdate(url, m_build, m_where, m_options.timings, control, this);
    // The stream's worker posts its news to the stream object's thread, so these handlers run
    // there and may change the job's fields without a mutex.
    connect(m_stream, &LKStreamUpdate::progress, this, &LKUpdateJob::progress);
    connect(m_stream, &LKStreamUpdate::retrying, this, &LKUpdateJob::retrying);
    // From here failure() files errors under install instead of download, unless they are network
    // errors or a cancel.
    connect(m_stream, &LKStreamUpdate::installing, this, [this] {
        m_phase = Phase::install;
        emit phaseChanged(m_phase);
    });
    connect(m_stream, &LKStreamUpdate::fallback, this, [this, url] {
        m_stream->disconnect(this);
        m_stream->deleteLater();
        // A cancel can arrive after the worker has posted its fallback and ended. The worker can
        // no longer report it, so it is caught here before a download starts.
        if (m_cancelled) {
            finish({std::nullopt, LKUpdateError::cancelled, lkInstallCancelled()});
            return;
        }
        startDownload(url);
    });
    connect(m_stream, &LKStreamUpdate::finished, this, [this](const LKInstallResult& installed) {
        if (installed.record) {
            finish({installed.record, LKUpdateError::none, {}});
            return;
        }
        LKUpdateResult result = failure(installed.error);
        // A digest mismatch shows up while the phase is still download, and failure() would call
        // it a download error. A bad archive is an installation error in either phase, but a
        // cancel keeps precedence.
        if (installed.badArchive && result.error != LKUpdateError::cancelled)
            result.error = LKUpdateError::install;
        finish(result);
    });
    m_stream->start();
}

void LKUpdateJob::startDownload(const QUrl& url)
{
    qCInfo(lkLog).noquote() << "Download started:" << url.toString() << m_build.sizeBytes
                            << "bytes, build" << m_build.uuid;
    m_resumed = false;

    LKDownloadTarget target;
    target.url = url;
    target.folder = m_where.launcherDir;
    target.uuid = m_build.uuid;
    target.sizeBytes = m_build.sizeBytes;
    m_download = new LKDownload(target, m_options.timings, this);
    connect(m_download, &LKDownload::progress, this, [this](qint64 written, qint64 expected) {
        // No length from the server: the published size stands in.
        if (expected <= 0)
            expected = m_build.sizeBytes;
        // With neither a length from the server nor a published size nothing is emitted, so
        // receivers don't get a total of zero from a download.
        if (expected > 0)
            emit progress(written, expected);
    });
    connect(m_download, &LKDownload::retrying, this, &LKUpdateJob::retrying);
    // The download hands over only a whole archive of the published size from a 200 or 206
    // answer; any other status has already ended it with failed.
    connect(m_download, &LKDownload::archiveReady, this,
            [this](const QString& path, int status, const QString& sha256) {
                qCInfo(lkLog) << "Download ended: HTTP" << status << QFileInfo(path).size()
                              << "bytes";
                // 206 is HTTP's answer to a range request, so this archive was joined from more
                // than one answer. Only then is a second, whole download worth trying in
                // startOver().
                m_resumed = status == 206;
                onArchiveReady(path, sha256);
            });
    connect(m_download, &LKDownload::failed, this,
            [this](const LKError& failed) { finish(failure(failed)); });
    m_download->start();
}

// Returns true when a new download is under way and the job must not finish yet. The installation
// has released the lock by now, so it is taken again; if that fails, the caller reports the
// original failure. The phase goes back to download first, so that later errors are classified
// accordingly.
bool LKUpdateJob::startOver()
{
    // Only once: a second archive that fails as well is the server's fault, not the resume's.
    if (m_startedOver || m_cancelled || !m_resumed)
        return false;
    LKError error;
    std::unique_ptr<LKFolderLock> lock = LKFolderLock::take(m_where.launcherDir, &error);
    if (!lock)
        return false;
    m_startedOver = true;
    qCWarning(lkLog) << "The resumed archive does not hold together; downloading it again whole";
    m_lock = std::move(lock);
    m_phase = Phase::download;
    emit phaseChanged(m_phase);
    startDownload(QUrl(lkFilesURL() + m_build.filename, QUrl::StrictMode));
    return true;
}

void LKUpdateJob::cancel()
{
    m_cancelled = true;
    if (m_installCancel)
        *m_installCancel = true; // the installation stops unless its swap is done
    if (m_download)
        m_download->cancel();
    if (m_stream)
        m_stream->cancel();
}

// Ends the work like cancel(), but asks each part to keep what can be resumed. m_cancelled is set
// as well, so the outcome is still reported as cancelled.
void LKUpdateJob::stop()
{
    m_cancelled = true;
    m_stopped = true;
    if (m_keepArchive)
        *m_keepArchive = true; // before the cancel, which the installation watches
    if (m_installCancel)
        *m_installCancel = true;
    if (m_download)
        m_download->stop();
    if (m_stream)
        m_stream->stop();
}

void LKUpdateJob::onArchiveReady(const QString& path, const QString& sha256)
{
    if (m_download) {
        m_download->disconnect(this);
        m_download->deleteLater();
    }
    m_phase = Phase::install;
    emit phaseChanged(m_phase);
    qCInfo(lkLog).noquote() << "Installing into" << m_where.gameDir;

    // The installation gets its own copies and shares only the cancel flag and the lock; its
    // result comes back by value through the watcher, on this thread.
    LKInstallControl control;
    control.swapMode = m_options.hooks.swapMode;
    control.sha256 = sha256;
    control.testStop = m_options.hooks.testStop;
    // Both flags start from the job's present state, so a cancel or stop that came before they
    // existed still reaches the installation.
    control.keepArchive = m_keepArchive = std::make_shared<std::atomic_bool>(m_stopped);
    control.cancel = m_installCancel = std::make_shared<std::atomic_bool>(m_cancelled);
    auto* watcher = new QFutureWatcher<LKInstallResult>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        const LKInstallResult installed = watcher->result();
        watcher->deleteLater();
        m_installCancel.reset();
        // A bad archive gets its second chance before anything is reported; finish() is skipped
        // when startOver() takes the job on.
        if (installed.record)
            finish({installed.record, LKUpdateError::none, {}});
        else if (!installed.badArchive || !startOver())
            finish(failure(installed.error));
    });
    watcher->setFuture(QtConcurrent::run(
        [zip = path, build = m_build, where = m_where, control, lock = m_lock]() mutable {
            LKInstallResult result = lkInstall(zip, build, where, control);
            lock.reset(); // before the result is seen, so a next installation can lock
            return result;
        }));
    // The installation's copy is now the last one, so its reset on the pool thread really frees
    // the folder. If the job kept its own, startOver() would find the folder still locked.
    m_lock.reset();
}

// The order of the tests decides. A cancel outranks whatever error it caused, and a network error
// counts as such in both phases. A refused HTTP status is badStatus during the download, but the
// same error in the install phase is install.
LKUpdateResult LKUpdateJob::failure(const LKError& error) const
{
    LKUpdateError kind = LKUpdateError::install;
    if (m_cancelled || error.code == lkURLErrorCancelled)
        kind = LKUpdateError::cancelled;
    else if (error.domain == lkURLErrorDomain)
        kind = LKUpdateError::network;
    else if (m_phase == Phase::download)
        kind = error.domain == lkLauncherDomain && error.code == lkLauncherErrorBadStatus
                   ? LKUpdateError::badStatus
                   : LKUpdateError::download;
    return {std::nullopt, kind, error};
}

void LKUpdateJob::finish(LKUpdateResult result)
{
    // The first outcome wins; a later one is dropped, so finished is emitted once at most.
    if (m_done)
        return;
    m_done = true;
    if (m_download) {
        m_download->disconnect(this);
        m_download->deleteLater();
    }
    if (m_stream) {
        m_stream->disconnect(this);
        m_stream->deleteLater();
    }
    // Released before finished is emitted, so that a receiver can start another job on the same
    // folder straight away.
    m_lock.reset();
    if (result.error == LKUpdateError::cancelled)
        qCInfo(lkLog) << "Download cancelled";
    else if (!result.record)
        qCWarning(lkLog).noquote()
            << "Download or installation failed:" << lkErrorLogText(result.detail);
    else
        qCInfo(lkLog).noquote() << "Installed build" << result.record->uuid
                                << result.record->buildTime << "SHA-256"
                                << result.record->sha256.value_or(QStringLiteral("unknown"));
    m_result = result;
    emit finished(m_result);
}
