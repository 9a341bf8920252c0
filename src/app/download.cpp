/*
 * Takes a published build from download to installed game. startDownload checks the address and
 * the folder, takes the folder lock and starts the download task, whose signals lead through
 * onDownloadProgress to onArchiveReady and from there to install. That runs lkInstall on a pool
 * thread and comes back to finishInstall or finishDownload. These two end a run once it has begun:
 * both clear m_busy, give up the lock and the task, and emit operationFinished.
 */
#include "install/download.h"

#include "install/installer.h"
#include "install/lock.h"
#include "launcher.h"
#include "platform/log.h"
#include "release/server.h"
#include "ui/label.h"
#include "ui/segments.h"

#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

// A refusal before m_busy is set returns without operationFinished, so a caller that waits for the
// signal has to test busy() after the call, as LKHeadless::afterCheck does.
void Launcher::startDownload(bool playAfter)
{
    if (m_busy || !m_build)
        return;
    // Strict mode makes Qt reject a malformed address instead of repairing it, so a bad file name
    // in the build stops here.
    const QUrl url(lkFilesURL() + m_build->filename, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https")) {
        qCWarning(lkLog).noquote()
            << "Download refused: not an HTTPS address for" << m_build->filename;
        return;
    }
    qCInfo(lkLog).noquote() << "Download started:" << url.toString() << m_build->sizeBytes
                            << "bytes, build" << m_build->uuid;

    // A folder that cannot hold the game, or that another launcher is changing, is found
    // before anything is downloaded.
    const LKLocation where = lkLocation(m_defaults.baseDir());
    LKError error;
    std::unique_ptr<LKFolderLock> lock;
    // The lock is tried only in a folder that passed the check. Either failure leaves it null, so
    // the branch below reports both.
    if (lkCheckBaseDir(where, &error))
        lock = LKFolderLock::take(where.launcherDir, &error);
    if (!lock) {
        qCWarning(lkLog) << "Installation not started:" << error.description;
        setStatus(LKStateIcon::State::error, QStringLiteral("Nie można zainstalować gry."),
                  error.description);
        refreshUI();
        return;
    }
    // Held beyond this function: install gives the job a second reference, and the finish methods
    // drop this one.
    m_lock = std::move(lock);

    m_busy = true;
    m_cancelled = false;
    m_playAfterInstall = playAfter;
    // The later steps use this build, even if m_build is set to another one while the download
    // runs.
    m_downloadBuild = m_build;

    m_segments->setFraction(0);
    setStatus(LKStateIcon::State::working, QStringLiteral("Pobieranie gry…"),
              QStringLiteral("Nie zamykaj launchera."));
    m_progressText->setText(QStringLiteral("Pobieranie plików gry… 0 MB z ") +
                            lkMegabytes(m_build->sizeBytes));
    m_progressVersion->setText(lkVersionLine(m_installed, *m_build));

    LKDownloadTarget target;
    target.url = url;
    target.folder = where.launcherDir;
    target.uuid = m_build->uuid;
    target.sizeBytes = m_build->sizeBytes;
    LKDownloadTimings timings;
    timings.idleTimeoutMs = m_options.downloadIdleTimeoutMs;
    timings.retryDelaysMs = m_options.downloadRetryDelaysMs;
    m_task = new LKDownload(target, timings, this);
    // After a drop the note tells the connection was lost, until new bytes arrive.
    struct Resume
    {
        qint64 written = 0;
        qint64 lostAt = -1;
    };
    // Shared because both lambdas below outlive this call and need the same two values.
    auto resume = std::make_shared<Resume>();
    connect(m_task, &LKDownload::progress, this, [this, resume](qint64 written, qint64 expected) {
        resume->written = written;
        // -1 means no drop, so a drop at byte 0 still counts. After a loss at 40,000,000 bytes, a
        // report of 40,000,000 keeps the note and 40,000,001 clears it.
        if (resume->lostAt >= 0 && written > resume->lostAt) {
            resume->lostAt = -1;
            setStatus(LKStateIcon::State::working, QStringLiteral("Pobieranie gry…"),
                      QStringLiteral("Nie zamykaj launchera."));
        }
        onDownloadProgress(written, expected);
    });
    connect(m_task, &LKDownload::retrying, this, [this, resume] {
        resume->lostAt = resume->written;
        setStatus(LKStateIcon::State::working, QStringLiteral("Pobieranie gry…"),
                  QStringLiteral("Połączenie zerwane. Wznawiam pobieranie…"));
    });
    connect(m_task, &LKDownload::archiveReady, this, &Launcher::onArchiveReady);
    connect(m_task, &LKDownload::failed, this, &Launcher::finishDownload);
    // Started only after the connections are made, so an early signal is not lost.
    m_task->start();
    refreshUI();
}

void Launcher::onDownloadProgress(qint64 written, qint64 expected)
{
    if (expected <= 0) {
        // No length from the server: the published size stands in.
        if (!m_downloadBuild || m_downloadBuild->sizeBytes <= 0)
            return;
        expected = m_downloadBuild->sizeBytes;
    }
    // Listeners get each report that has a usable length; only the repainting below is thinned
    // out.
    emit downloadProgress(written, expected);
    // Repaint only what the player can see change.
    const double fraction = std::min(double(written) / double(expected), 0.97);
    // The cap of 0.97 leaves room for the 0.98 of the unpacking stage and the 1.0 of
    // finishInstall, so the bar does not step back. It also holds when more arrives than expected:
    // 50 MB of 40 MB gives 1.25, shown as 0.97.
    if (LKSegments::litCount(fraction) != LKSegments::litCount(m_segments->fraction()))
        m_segments->setFraction(fraction);
    const QString text = QStringLiteral("Pobieranie plików gry… ") + lkMegabytes(written) +
                         QStringLiteral(" z ") + lkMegabytes(expected);
    if (m_progressText->text() != text)
        m_progressText->setText(text);
}

void Launcher::onArchiveReady(const QString& path, int httpStatus, const QString& sha256)
{
    qCInfo(lkLog) << "Download ended: HTTP" << httpStatus << QFileInfo(path).size() << "bytes";
    // 206 is the HTTP answer to a request for part of a file, as a resumed download makes; with
    // another status the file is not taken for the archive and is removed.
    if ((httpStatus != 200 && httpStatus != 206) || !m_downloadBuild) {
        QFile::remove(path);
        finishDownload(
            lkLauncherError(2, QStringLiteral("Serwer odpowiedział kodem %1.").arg(httpStatus)));
        return;
    }
    setStatus(LKStateIcon::State::working, QStringLiteral("Instalowanie gry…"),
              QStringLiteral("Rozpakowuję paczkę."));
    m_progressText->setText(QStringLiteral("Rozpakowywanie i instalacja…"));
    m_segments->setFraction(0.98);
    qCInfo(lkLog).noquote() << "Installing into" << lkLocation(m_defaults.baseDir()).gameDir;
    install(path, sha256, *m_downloadBuild);
}

void Launcher::install(const QString& zip, const QString& sha256, const LKBuild& build)
{
    // The job gets its own copies and shares only the cancel flag and the lock; its result
    // comes back by value through the watcher, on this thread.
    LKInstallControl control;
    control.swapMode = m_options.swapMode;
    control.sha256 = sha256;
    control.checkpoint = m_options.installCheckpoint;
    // One flag, two owners: a cancel set through m_installCancel on the main thread is visible to
    // the running job. It starts from m_cancelled, so a cancel made before this point is not lost.
    control.cancel = m_installCancel = std::make_shared<std::atomic_bool>(m_cancelled);
    const LKLocation where = lkLocation(m_defaults.baseDir());
    auto* watcher = new QFutureWatcher<LKInstallResult>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        const LKInstallResult result = watcher->result();
        // The watcher is the sender of the signal being handled, so it must not be deleted on the
        // spot.
        watcher->deleteLater();
        m_installCancel.reset();
        if (result.record)
            finishInstall(*result.record);
        else
            finishDownload(result.error);
    });
    // The future is set after finished is connected, so a job that ends at once is still noticed.
    // The lambda is mutable because it resets its own copy of the lock.
    watcher->setFuture(QtConcurrent::run([zip, build, where, control, lock = m_lock]() mutable {
        LKInstallResult result = lkInstall(zip, build, where, control);
        lock.reset(); // before the result is seen, so a next installation can lock
        return result;
    }));
}

// Ends a run that failed or was cancelled, in the download as well as in the installation.
void Launcher::finishDownload(const LKError& error)
{
    m_busy = false;
    m_lock.reset();
    if (m_task) {
        // Disconnected before cancel, so a signal sent by the cancelling cannot enter this method
        // again. deleteLater is needed because the task's own failed signal may be what called it.
        m_task->disconnect(this);
        m_task->cancel();
        m_task->deleteLater();
    }
    m_task = nullptr;
    m_segments->setFraction(0);
    // Either sign is enough: once m_cancelled is set, a failure with some other code is still
    // shown as a cancellation.
    const bool cancelled = m_cancelled || error.code == lkURLErrorCancelled;
    if (cancelled)
        qCInfo(lkLog) << "Download cancelled";
    else
        qCWarning(lkLog).noquote() << "Download or installation failed:" << error.domain
                                   << error.code << error.description;

    if (cancelled) {
        setStatus(LKStateIcon::State::ok, QStringLiteral("Pobieranie anulowane."),
                  QStringLiteral("Zainstalowana gra nie została zmieniona."));
        m_progressText->setText(QStringLiteral("Anulowano."));
    } else {
        const QString note =
            error.domain == lkURLErrorDomain
                ? QStringLiteral("Błąd sieci. Sprawdź połączenie i spróbuj ponownie.")
                : error.description;
        setStatus(LKStateIcon::State::error, QStringLiteral("Nie udało się pobrać gry."), note);
        m_progressText->setText(QStringLiteral("Błąd pobierania."));
    }
    refreshUI();
    // Sent last, when m_busy and the lock are already cleared, so a receiver can start a new run
    // straight away.
    emit operationFinished(Operation::install, false);
}

void Launcher::finishInstall(const LKInstalled& record)
{
    m_busy = false;
    m_lock.reset();
    if (m_task)
        m_task->deleteLater();
    m_task = nullptr;
    // Stored before the signal below, so receivers read the new record.
    m_installed = record;
    qCInfo(lkLog).noquote() << "Installed build" << record.uuid << record.buildTime << "SHA-256"
                            << record.sha256.value_or(QStringLiteral("unknown"));
    m_segments->setFraction(1.0);
    // Compared with m_build, the build known now, which need not be the one just installed.
    if (m_build)
        m_availability = lkAvailability(record, *m_build);
    else
        m_availability.reset();
    describeRelease();
    m_progressText->setText(QStringLiteral("Gotowe. Gra jest zainstalowana."));
    refreshUI();
    // The end of the installation is announced before the game starts, so listeners see the
    // install result ahead of the launch result.
    emit operationFinished(Operation::install, true);
    if (m_playAfterInstall)
        launchGame();
}
