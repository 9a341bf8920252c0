#include "install/download.h"

#include "install/installer.h"
#include "launcher.h"
#include "platform/mainqueue.h"
#include "release/server.h"
#include "ui/label.h"
#include "ui/segments.h"

#include <QFile>
#include <QThreadPool>
#include <QUrl>
#include <memory>

void Launcher::startDownload(bool playAfter)
{
    if (m_busy || !m_build)
        return;
    const QUrl url(lkFilesURL() + m_build->filename, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https"))
        return;

    m_busy = true;
    m_cancelled = false;
    m_playAfterInstall = playAfter;
    m_downloadBuild = m_build;

    m_segments->setFraction(0);
    setStatus(LKStateIcon::State::working, QStringLiteral("Pobieranie gry…"),
              QStringLiteral("Nie zamykaj launchera."));
    m_progressText->setText(QStringLiteral("Pobieranie plików gry… 0 MB z ") +
                            lkMegabytes(m_build->sizeBytes));
    m_progressVersion->setText(lkVersionLine(m_installed, *m_build));

    LKDownloadTarget target;
    target.url = url;
    target.folder = lkLocation(m_defaults.baseDir()).launcherDir;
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
    auto resume = std::make_shared<Resume>();
    connect(m_task, &LKDownload::progress, this, [this, resume](qint64 written, qint64 expected) {
        resume->written = written;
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
    // Repaint only what the player can see change.
    const double fraction = std::min(double(written) / double(expected), 0.97);
    if (LKSegments::litCount(fraction) != LKSegments::litCount(m_segments->fraction()))
        m_segments->setFraction(fraction);
    const QString text = QStringLiteral("Pobieranie plików gry… ") + lkMegabytes(written) +
                         QStringLiteral(" z ") + lkMegabytes(expected);
    if (m_progressText->text() != text)
        m_progressText->setText(text);
}

void Launcher::onArchiveReady(const QString& path, int httpStatus, const QString& sha256)
{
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
    install(path, *m_downloadBuild, sha256);
}

void Launcher::install(const QString& zip, const LKBuild& build, const QString& sha256)
{
    // The job gets its own copies; it touches no field of the controller.
    const LKLocation where = lkLocation(m_defaults.baseDir());
    const LKSwapMode swapMode = m_options.swapMode;
    QPointer<Launcher> self(this);
    // The digest of the download is handed on once the installation takes one; until then it
    // hashes the archive itself.
    Q_UNUSED(sha256);
    QThreadPool::globalInstance()->start([self, zip, build, where, swapMode] {
        const LKInstallResult result = lkInstall(zip, build, where, swapMode);
        if (!self)
            return;
        lkPostMain(self, [self, result] {
            if (!self)
                return;
            if (result.record)
                self->finishInstall(*result.record);
            else
                self->finishDownload(result.error);
        });
    });
}

void Launcher::finishDownload(const LKError& error)
{
    m_busy = false;
    if (m_task) {
        m_task->disconnect(this);
        m_task->cancel();
        m_task->deleteLater();
    }
    m_task = nullptr;
    m_segments->setFraction(0);

    if (m_cancelled || error.code == lkURLErrorCancelled) {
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
}

void Launcher::finishInstall(const LKInstalled& record)
{
    m_busy = false;
    if (m_task)
        m_task->deleteLater();
    m_task = nullptr;
    m_installed = record;
    m_segments->setFraction(1.0);
    if (m_build)
        m_availability = lkAvailability(record, *m_build);
    else
        m_availability.reset();
    describeRelease();
    m_progressText->setText(QStringLiteral("Gotowe. Gra jest zainstalowana."));
    refreshUI();
    if (m_playAfterInstall)
        launchGame();
}
