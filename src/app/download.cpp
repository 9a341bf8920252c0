#include "install/download.h"

#include "install/installer.h"
#include "launcher.h"
#include "platform/log.h"
#include "platform/mainqueue.h"
#include "release/server.h"
#include "ui/label.h"
#include "ui/segments.h"

#include <QFile>
#include <QFileInfo>
#include <QThreadPool>
#include <QUrl>

void Launcher::startDownload(bool playAfter)
{
    if (m_busy || !m_build)
        return;
    const QUrl url(lkFilesURL() + m_build->filename, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https")) {
        qCWarning(lkLog).noquote()
            << "Download refused: not an HTTPS address for" << m_build->filename;
        return;
    }
    qCInfo(lkLog).noquote() << "Download started:" << url.toString() << m_build->sizeBytes
                            << "bytes, build" << m_build->uuid;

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

    m_task = new LKDownload(m_network, url, m_options.downloadIdleTimeoutMs, this);
    connect(m_task, &LKDownload::progress, this, &Launcher::onDownloadProgress);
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
    emit downloadProgress(written, expected);
    m_segments->setFraction(std::min(double(written) / double(expected), 0.97));
    m_progressText->setText(QStringLiteral("Pobieranie plików gry… ") + lkMegabytes(written) +
                            QStringLiteral(" z ") + lkMegabytes(expected));
}

void Launcher::onArchiveReady(const QString& path, int httpStatus)
{
    qCInfo(lkLog) << "Download ended: HTTP" << httpStatus << QFileInfo(path).size() << "bytes";
    if (httpStatus != 200 || !m_downloadBuild) {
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
    install(path, *m_downloadBuild);
}

void Launcher::install(const QString& zip, const LKBuild& build)
{
    // The job gets its own copies; it touches no field of the controller.
    const LKLocation where = lkLocation(m_defaults.baseDir());
    const LKSwapMode swapMode = m_options.swapMode;
    QPointer<Launcher> self(this);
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
    emit operationFinished(Operation::install, false);
}

void Launcher::finishInstall(const LKInstalled& record)
{
    m_busy = false;
    if (m_task)
        m_task->deleteLater();
    m_task = nullptr;
    m_installed = record;
    qCInfo(lkLog).noquote() << "Installed build" << record.uuid << record.buildTime << "SHA-256"
                            << record.sha256.value_or(QStringLiteral("unknown"));
    m_segments->setFraction(1.0);
    if (m_build)
        m_availability = lkAvailability(record, *m_build);
    else
        m_availability.reset();
    describeRelease();
    m_progressText->setText(QStringLiteral("Gotowe. Gra jest zainstalowana."));
    refreshUI();
    emit operationFinished(Operation::install, true);
    if (m_playAfterInstall)
        launchGame();
}
