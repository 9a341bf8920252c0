#include "launcher.h"

#include "install/download.h"
#include "install/lock.h"
#include "install/record.h"
#include "install/recovery.h"
#include "platform/globals.h"
#include "platform/log.h"
#include "release/fetch.h"
#include "release/server.h"
#include "ui/changelogview.h"
#include "ui/label.h"
#include "ui/layout.h"
#include "ui/switch.h"

#include <QDir>
#include <QScreen>
#include <QUrl>
#include <QWidget>
#include <algorithm>

Launcher::Launcher(LKSettings& defaults, Options options, QObject* parent)
    : QObject(parent), m_options(options),
      m_ui(std::make_unique<LKLayout>(QStringLiteral("Boiskor Launcher"), QStringLiteral("Mascot"),
                                      QUrl(lkServer()))),
      m_defaults(defaults)
{
    createControls();
}

Launcher::~Launcher()
{
    if (m_task)
        m_task->disconnect(this);
    // Quitting stops a running installation before its swap; the process waits for the job
    // (the thread pool is joined on exit), which then ends within moments.
    if (m_installCancel)
        *m_installCancel = true;
}

QWidget* Launcher::window() const
{
    return m_ui->window();
}

void Launcher::applicationDidFinishLaunching(const QStringList& arguments)
{
    assembleWindow();
    installMenu();
    recoverInstallation();
    loadInstalled();
    refreshUI();

    QWidget* w = window();
    if (const QScreen* screen = w->screen()) {
        // Centred, but a window taller or wider than the free area keeps its title bar on it.
        const QRect room = screen->availableGeometry();
        QRect frame = w->frameGeometry();
        frame.moveCenter(room.center());
        w->move(std::max(frame.left(), room.left()), std::max(frame.top(), room.top()));
    }
    w->show();
    w->raise();
    w->activateWindow();

    if (const auto preview = lkPreviewRequest(arguments))
        runPreview(preview->path, preview->state);
    else
        checkRelease();
}

std::optional<LKPreviewRequest> lkPreviewRequest(const QStringList& arguments)
{
    if (arguments.size() <= 2 || arguments.at(1) != QLatin1String("--preview"))
        return std::nullopt;
    return LKPreviewRequest{arguments.at(2),
                            arguments.size() >= 4 ? arguments.at(3) : QStringLiteral("newer")};
}

// Release check --------------------------------------------------------------------------

void Launcher::setStatus(LKStateIcon::State state, const QString& title, const QString& note)
{
    m_statusIcon->setState(state);
    m_statusTitle->setText(title);
    m_statusNote->setText(note);
    emit statusChanged(state, title, note);
}

void Launcher::checkRelease()
{
    if (m_busy)
        return;
    setStatus(LKStateIcon::State::working, QStringLiteral("Sprawdzanie serwera…"),
              QStringLiteral("Łączę się z %1.").arg(QUrl(lkServer()).host()));
    m_progressText->setText(QStringLiteral("Sprawdzanie wydania…"));

    QPointer<Launcher> self(this);
    lkFetchIndex(
        m_network,
        [self](const LKFetchResult& result) {
            if (!self)
                return;
            self->m_trust = result.trust;
            self->m_trustRefusal = result.refusal;
            if (result.trust == LKTrust::refused) {
                // Not the connection: the publisher's signature does not hold. Nothing is
                // downloaded; the installed game stays playable.
                self->setStatus(LKStateIcon::State::error, result.refusalTitle, result.refusalNote);
                self->m_progressText->setText(result.refusalTitle);
                self->refreshUI();
                emit self->operationFinished(Operation::check, false);
                return;
            }
            if (!result.index) {
                qCWarning(lkLog).noquote() << "Release check failed:" << result.error.domain
                                           << result.error.code << result.error.description;
                self->setStatus(
                    LKStateIcon::State::error, QStringLiteral("Brak połączenia z serwerem."),
                    self->m_installed ? QStringLiteral("Zainstalowana gra nadal działa.")
                                      : QStringLiteral("Sprawdź połączenie z internetem."));
                self->m_progressText->setText(QStringLiteral("Brak połączenia z serwerem."));
                self->refreshUI();
                emit self->operationFinished(Operation::check, false);
                return;
            }
            self->applyIndex(*result.index);
        },
        m_options.fetchIdleTimeoutMs);
}

void Launcher::applyIndex(const LKIndex& index)
{
    m_changelog->setEntry(lkChangelogViewEntry(lkChangelogEntry(index.changelog)));

    m_build.reset();
    for (const LKBuild& candidate : index.builds) {
        if (candidate.platform == gamePlatform && candidate.sizeBytes > 0 &&
            !candidate.filename.isEmpty()) {
            m_build = candidate;
            break;
        }
    }
    if (!m_build) {
        setStatus(LKStateIcon::State::error, QStringLiteral("Serwer nie udostępnia gry dla macOS."),
                  QStringLiteral("Spróbuj ponownie później."));
        m_progressText->setText(QStringLiteral("Brak wydania dla macOS."));
        qCWarning(lkLog) << "Release check: no build for" << gamePlatform;
        refreshUI();
        emit operationFinished(Operation::check, false);
        return;
    }

    if (!m_installed)
        m_availability.reset();
    else if (m_installed->isPlaceholder())
        m_availability = LKAvailability::unknown;
    else
        m_availability = lkAvailability(*m_installed, *m_build);

    qCInfo(lkLog).noquote() << "Release check: published" << m_build->uuid << m_build->buildTime
                            << "installed"
                            << (m_installed ? m_installed->uuid : QStringLiteral("none"))
                            << "availability" << lkAvailabilityName(m_availability);
    describeRelease();
    const bool newer = m_availability == LKAvailability::newer;
    m_progressText->setText(newer ? QStringLiteral("Dostępna aktualizacja.")
                                  : QStringLiteral("Gotowe."));
    if (newer && m_options.updateOnCheck && m_autoSwitch->isOn())
        startDownload(false);
    refreshUI();
    emit operationFinished(Operation::check, true);
}

void Launcher::describeRelease()
{
    if (!m_build)
        return;
    const QString t = lkPrettyTime(m_build->buildTime);
    const auto ok = LKStateIcon::State::ok;
    switch (m_availability.value_or(LKAvailability::unknown)) {
    case LKAvailability::current:
        setStatus(ok, QStringLiteral("Masz najnowszą wersję gry."),
                  QStringLiteral("Wersja z %1 jest aktualna.").arg(t));
        return;
    case LKAvailability::newer:
        setStatus(ok, QStringLiteral("Jest nowsza wersja gry."),
                  QStringLiteral("Wersja z %1 czeka na pobranie.").arg(t));
        return;
    case LKAvailability::localIsNewer:
        setStatus(ok, QStringLiteral("Brak nowszej wersji."),
                  QStringLiteral("Zainstalowana gra jest nowsza niż publikowana."));
        return;
    case LKAvailability::unknown:
        if (m_installed)
            setStatus(ok, QStringLiteral("Nieznana wersja gry."),
                      QStringLiteral("Aktualna z %1 czeka na serwerze.").arg(t));
        else
            setStatus(ok, QStringLiteral("Gra nie jest zainstalowana."),
                      QStringLiteral("Kliknij „Pobierz i graj” — wersja z %1.").arg(t));
        return;
    }
}

QString lkAvailabilityName(const std::optional<LKAvailability>& availability)
{
    if (!availability)
        return QStringLiteral("notInstalled");
    switch (*availability) {
    case LKAvailability::current:
        return QStringLiteral("current");
    case LKAvailability::newer:
        return QStringLiteral("newer");
    case LKAvailability::localIsNewer:
        return QStringLiteral("localIsNewer");
    case LKAvailability::unknown:
        break;
    }
    return QStringLiteral("unknown");
}

// Install location and record ------------------------------------------------------------

QString Launcher::baseDir() const
{
    return lkLocation(m_defaults.baseDir()).baseDir;
}

QString Launcher::gameDir() const
{
    return lkLocation(m_defaults.baseDir()).gameDir;
}

QString Launcher::appURL() const
{
    return lkLocation(m_defaults.baseDir()).appPath;
}

QString Launcher::stateURL() const
{
    return lkLocation(m_defaults.baseDir()).statePath;
}

void Launcher::recoverInstallation()
{
    const LKLocation where = lkLocation(m_defaults.baseDir());
    const bool leftovers = lkEntryExists(where.stagingDir) || lkEntryExists(where.newDir) ||
                           lkEntryExists(where.oldDir) || lkEntryExists(where.launcherDir);
    std::unique_ptr<LKFolderLock> lock;
    if (leftovers) {
        LKError error;
        lock = LKFolderLock::take(where.launcherDir, &error);
        if (!lock)
            return; // an installation is running; it cleans up after itself
    }
    lkRecoverAtStartup(where, QDir::tempPath());
}

void Launcher::loadInstalled()
{
    m_installed = lkLoadInstalled(lkLocation(m_defaults.baseDir()));
}
