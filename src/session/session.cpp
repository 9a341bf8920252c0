/*
 * Drives the launcher from start-up to an offered or automatic update and reports it through
 * signals. start repairs what an interrupted run left and loads m_installed; check fetches the
 * release index and passes it to applyIndex, which sets m_build and m_availability, describes the
 * release and then starts an update or estimates its download. offersUpdate draws on those fields
 * for the button, the estimate and the status note alike, so they agree. While m_busy is set, a
 * check, a change of folder or another update does not begin.
 */
#include "session/session.h"

#include "install/check/repairleftovers.h"
#include "install/place/lock.h"
#include "install/place/record.h"
#include "install/recoveratstartup.h"
#include "platform/files.h"
#include "platform/globals.h"
#include "platform/log.h"
#include "release/fetch.h"
#include "release/server.h"

#include <QDir>
#include <QUrl>

namespace {

// The installed time for the version line: "brak" unless a record with a time is held.
QString installedTime(const std::optional<LKInstalled>& installed)
{
    // A placeholder record has an empty buildTime, so it reads "brak" just like no installation.
    return installed && !installed->buildTime.isEmpty() ? lkPrettyTime(installed->buildTime)
                                                        : QStringLiteral("brak");
}

} // namespace

QString lkVersionLine(const std::optional<LKInstalled>& installed, const LKBuild& build)
{
    return QStringLiteral("Wersja ") + installedTime(installed) + QStringLiteral(" → ") +
           lkPrettyTime(build.buildTime);
}

LKSession::LKSession(LKSettings& settings, Options options, QObject* parent)
    : QObject(parent), m_settings(settings), m_options(std::move(options))
{
    qRegisterMetaType<LKStatus>();
    // A limit given in the options wins over the saved one.
    m_control->setRateLimit(m_options.limitRate.value_or(m_settings.limitRate()));
    // Updates and repairs are handed the same control object as the session holds, so a rate limit
    // set on it reaches whichever of them runs.
    m_options.update.timings.control = m_control;
    m_options.repair.timings.control = m_control;
}

LKSession::~LKSession()
{
    // Quitting stops a running installation before its swap; the process waits for it (the
    // thread pool is joined on exit), which then ends within moments.
    if (m_job)
        m_job->disconnect(this);
    // The job is disconnected first, so nothing it emits while being deleted can reach a session
    // that is already being torn down.
    delete m_job;
}

std::optional<LKSession::Operation> LKSession::operation() const
{
    // An installation is reported ahead of a check. Both flags can be set at once, since play can
    // start an update while a check is still waiting for the server.
    if (m_busy)
        return Operation::install;
    if (m_checking)
        return Operation::check;
    return std::nullopt;
}

LKLocation LKSession::location() const
{
    return lkLocation(m_settings.baseDir());
}

bool LKSession::autoUpdate() const
{
    return m_settings.autoUpdate();
}

LKProgress LKSession::progress() const
{
    // During a job the line saved for it is shown, so a change of m_installed or m_build cannot
    // alter the text midway. Otherwise it is made from the current fields, and is empty until a
    // build is known.
    QString line = m_jobVersionLine;
    if (!m_busy)
        line = m_build ? lkVersionLine(m_installed, *m_build) : QString();
    return {m_fraction, m_progressText, line};
}

void LKSession::setStatus(const LKStatus& status)
{
    m_status = status;
    emit statusChanged(m_status);
}

void LKSession::setProgress(double fraction, const QString& text)
{
    m_fraction = fraction;
    m_progressText = text;
    emit progressChanged();
}

void LKSession::finishOperation(Operation operation, bool ok)
{
    // changed goes out first, so listeners have refreshed their view by the time they handle the
    // end of the operation.
    emit changed();
    emit operationFinished(operation, ok);
}

// Start-up ---------------------------------------------------------------------------------

void LKSession::start()
{
    // The order matters: an unfinished move is settled before the game folder is examined, and the
    // installed record is read last, after recovery may have changed what is in the folder.
    finishMove();
    recoverInstallation();
    loadInstalled();
    emit changed();
}

void LKSession::recoverInstallation()
{
    const LKLocation where = location();
    const bool leftovers = lkEntryExists(where.stagingDir) || lkEntryExists(where.newDir) ||
                           lkEntryExists(where.oldDir) || lkEntryExists(where.launcherDir);
    // Declared outside the block so that the lock is held until the function returns, and so
    // covers lkRecoverAtStartup. Without leftovers no lock is taken.
    std::unique_ptr<LKFolderLock> lock;
    if (leftovers) {
        LKError error;
        lock = LKFolderLock::take(where.launcherDir, &error);
        if (!lock) {
            // An installation is running and cleans up after itself, or the folder is refused.
            qCInfo(lkLog).noquote() << "Start-up recovery skipped:" << error.description;
            return;
        }
    }
    // This runs without leftovers too; it gets the temporary directory as well as the game's
    // location.
    const QString notice = lkRecoverAtStartup(where, QDir::tempPath());
    if (!notice.isEmpty())
        qCWarning(lkLog).noquote() << notice;
}

void LKSession::loadInstalled()
{
    m_installed = lkLoadInstalled(location());
    // A repair that could not mend this build, in this run or an earlier one.
    m_repairNeedsInstall = m_installed && lkRepairMarked(location(), m_installed->uuid);
}

// Release check ----------------------------------------------------------------------------

void LKSession::check()
{
    // A running installation works from m_build, which a finished check would replace.
    if (m_busy)
        return;
    m_checking = true;
    // An estimate for the build known so far would describe it over this check's outcome.
    delete m_estimate;
    m_toDownload.reset();
    setStatus({LKStatus::State::working, QStringLiteral("Sprawdzanie serwera…"),
               QStringLiteral("Łączę się z %1.").arg(QUrl(lkServer()).host())});
    setProgress(m_fraction, QStringLiteral("Sprawdzanie wydania…"));

    // The reply comes later and may outlive the session, so the callback holds a guarded pointer
    // and returns when the session is gone.
    QPointer<LKSession> self(this);
    lkFetchIndex(
        m_network,
        [self](const LKFetchResult& result) {
            if (!self)
                return;
            // Cleared before any signal goes out, so a listener that asks for operation() no
            // longer sees this check.
            self->m_checking = false;
            self->m_trust = result.trust;
            self->m_trustRefusal = result.refusal;
            if (result.trust == LKTrust::refused) {
                // Not the connection: the publisher's signature does not hold. Nothing is
                // downloaded; the installed game stays playable.
                qCWarning(lkLog).noquote()
                    << "Release check refused:" << lkTrustRefusalName(result.refusal);
                self->setStatus({LKStatus::State::error, result.refusalTitle, result.refusalNote});
                self->setProgress(self->m_fraction, result.refusalTitle);
                self->finishOperation(Operation::check, false);
                return;
            }
            // No index without a refusal means that the fetch itself failed. An untrusted
            // certificate gets its own message, since advice about the internet connection would
            // mislead the player; other errors share the general one.
            if (!result.index) {
                const QUrl url = lkIndexURL();
                if (result.error.domain == lkURLErrorDomain &&
                    result.error.code == lkURLErrorServerCertificateUntrusted) {
                    // Not the player's connection: the server is reached but not trusted.
                    qCWarning(lkLog).noquote()
                        << "Release check failed: GET" << url.toString() << "-"
                        << lkErrorLogText(result.error) << "- the TLS handshake with host"
                        << url.host() << "failed: its certificate is not trusted";
                    self->setStatus({LKStatus::State::error,
                                     QStringLiteral("Certyfikat serwera jest niezaufany."),
                                     QStringLiteral("Serwer %1 przedstawił nieprawidłowy lub "
                                                    "niezaufany certyfikat. Gra nie zostanie "
                                                    "zaktualizowana.")
                                         .arg(url.host())});
                    self->setProgress(self->m_fraction,
                                      QStringLiteral("Niezaufany certyfikat serwera."));
                    self->finishOperation(Operation::check, false);
                    return;
                }
                qCWarning(lkLog).noquote() << "Release check failed: GET" << url.toString() << "-"
                                           << lkErrorLogText(result.error);
                self->setStatus(
                    {LKStatus::State::error, QStringLiteral("Brak połączenia z serwerem."),
                     self->m_installed ? QStringLiteral("Zainstalowana gra nadal działa.")
                                       : QStringLiteral("Sprawdź połączenie z internetem.")});
                self->setProgress(self->m_fraction, QStringLiteral("Brak połączenia z serwerem."));
                self->finishOperation(Operation::check, false);
                return;
            }
            self->applyIndex(*result.index);
        },
        m_options.fetchIdleTimeoutMs);
}

void LKSession::applyIndex(const LKIndex& index)
{
    // The changelog is published before the build is chosen, so it is shown even when the server
    // has no build for this platform.
    m_changelog = lkChangelogEntry(index.changelog);
    emit changelogChanged();

    m_build = lkPickBuild(index.builds, gamePlatform);
    if (!m_build) {
        setStatus({LKStatus::State::error,
                   QStringLiteral("Serwer nie udostępnia gry dla %1.").arg(lkPlatformInText()),
                   QStringLiteral("Spróbuj ponownie później.")});
        setProgress(m_fraction, QStringLiteral("Brak wydania dla %1.").arg(lkPlatformInText()));
        qCWarning(lkLog) << "Release check: no build for" << gamePlatform;
        finishOperation(Operation::check, false);
        return;
    }

    // With no game installed the availability is left empty rather than unknown; describeRelease
    // and offersUpdate tell the two apart by m_installed. A placeholder record has nothing to
    // compare, so it is unknown without asking lkAvailability.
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
    // Only newer starts an automatic update. An unknown version or a game that a repair could not
    // mend gets an estimate and waits for the player.
    const bool newer = m_availability == LKAvailability::newer;
    setProgress(m_fraction,
                newer ? QStringLiteral("Dostępna aktualizacja.") : QStringLiteral("Gotowe."));
    // Only a known older version is replaced without asking.
    if (newer && m_options.updateOnCheck && m_settings.autoUpdate())
        update(false);
    else
        estimateDownload();
    // The check counts as successful here even when an update has just been started: the result
    // speaks of the check alone.
    finishOperation(Operation::check, true);
}

// The offered update's size, for the status note: learnt on a thread, one small request.
void LKSession::estimateDownload()
{
    // An earlier estimate is dropped with its figure, since both may belong to another build or
    // folder.
    delete m_estimate;
    m_toDownload.reset();
    if (!offersUpdate() || m_busy)
        return;
    // The file name comes from the server's index and is joined to the address as text, so the
    // result is parsed strictly and its scheme checked before it is used.
    const QUrl url(lkFilesURL() + m_build->filename, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https"))
        return;
    m_estimate = new LKDownloadEstimate(url, *m_build, location(), m_options.update.timings, this);
    connect(m_estimate, &LKDownloadEstimate::finished, this, [this](qint64 bytes) {
        // The object is still emitting this signal, so it is deleted later, from the event loop;
        // clearing the pointer at once keeps a later delete from touching it again.
        m_estimate->deleteLater();
        m_estimate = nullptr;
        // An installation may have begun or the folder may have changed while the request ran, so
        // the offer is checked again before the figure is shown.
        if (!m_busy && offersUpdate()) {
            m_toDownload = bytes;
            describeRelease();
            emit changed();
        }
        emit estimateFinished();
    });
    m_estimate->start();
}

qint64 LKSession::keptDownloadBytes() const
{
    return m_build ? lkKeptDownloadBytes(location(), *m_build) : 0;
}

QString LKSession::keptDownloadNote() const
{
    // A positive count also proves that m_build is set, because keptDownloadBytes gives 0 without
    // one; that makes the dereference valid.
    const qint64 kept = keptDownloadBytes();
    return kept > 0 ? lkKeptDownloadNote(kept, m_build->sizeBytes) : QString();
}

void LKSession::describeRelease()
{
    if (!m_build)
        return;
    const QString from = lkFromTime(m_build->buildTime);
    const auto ok = LKStatus::State::ok;
    // A download kept from an earlier run goes on where it stopped: the note says how far.
    const QString kept = keptDownloadNote();
    // Each note brings its own leading space, so either can be absent without leaving a stray gap.
    // With both present the text reads: version sentence, size to download, then the part already
    // kept.
    const QString keptNote = kept.isEmpty() ? QString() : u' ' + kept;
    const QString toDownload =
        (m_toDownload && offersUpdate() ? u' ' + lkToDownloadNote(*m_toDownload, m_build->sizeBytes)
                                        : QString()) +
        keptNote;
    // An empty availability joins the unknown case, where m_installed separates a game of unknown
    // version from no game at all.
    switch (m_availability.value_or(LKAvailability::unknown)) {
    case LKAvailability::current:
        setStatus({ok, QStringLiteral("Masz najnowszą wersję gry."),
                   QStringLiteral("Wersja %1 jest aktualna.").arg(from)});
        return;
    case LKAvailability::newer:
        setStatus({ok, QStringLiteral("Jest nowsza wersja gry."),
                   QStringLiteral("Wersja %1 czeka na pobranie.").arg(from) + toDownload});
        return;
    case LKAvailability::localIsNewer:
        setStatus({ok, QStringLiteral("Brak nowszej wersji."),
                   QStringLiteral("Zainstalowana gra jest nowsza niż publikowana.")});
        return;
    case LKAvailability::unknown:
        // A build time that cannot be parsed is shown as raw text, so the word "wersja" is put
        // before it to keep the sentence readable.
        if (m_installed)
            setStatus({ok, QStringLiteral("Nieznana wersja gry."),
                       QStringLiteral("Aktualna %1 czeka na serwerze.")
                               .arg(lkParseBuildTime(m_build->buildTime)
                                        ? from
                                        : QStringLiteral("wersja ") + from) +
                           toDownload});
        else
            setStatus(
                {ok, QStringLiteral("Gra nie jest zainstalowana."),
                 QStringLiteral("Kliknij „Pobierz i graj” — wersja %1.").arg(from) + keptNote});
        return;
    }
}

bool LKSession::offersUpdate() const
{
    // A game of unknown version, or one a repair could not mend, can always be replaced by
    // the published build, but only when the player asks: the automatic update waits for a
    // known older version.
    return m_build && m_installed &&
           (m_availability == LKAvailability::newer || m_availability == LKAvailability::unknown ||
            m_repairNeedsInstall);
}

bool LKSession::hasBuildToInstall() const
{
    // A first installation needs only a published build; offersUpdate covers replacing a game
    // already there.
    return m_build && (!m_installed || offersUpdate());
}

// The player's choices -------------------------------------------------------------------

void LKSession::play()
{
    // A game being moved or removed is not started from under it.
    if (m_busy || m_placing)
        return;
    // An installed game starts at once, even if an update is on offer. With no game, a known build
    // is installed; with neither, a check has to find a build first.
    if (m_installed)
        launchGame(); // Play never updates; the update button offers that
    else if (m_build)
        update(true);
    else
        check();
}

void LKSession::checkOrUpdate()
{
    // During an installation this falls through to check, which returns at once, so the button
    // does nothing then.
    if (offersUpdate() && !m_busy)
        update(false);
    else
        check();
}

void LKSession::setAutoUpdate(bool on)
{
    // The choice is saved even during an installation. Turning it on acts at once when a newer
    // build is already known, instead of waiting for the next check.
    m_settings.setAutoUpdate(on);
    if (on && m_availability == LKAvailability::newer && !m_busy)
        update(false);
}

void LKSession::setBaseDir(const QString& path)
{
    if (path.isEmpty() || m_busy || m_placing)
        return;
    // The setting changes first because loadInstalled finds the folder through location(), which
    // reads it. The availability described the old folder's game, so it is cleared before
    // listeners are told, and the new check works it out again.
    m_settings.setBaseDir(path);
    loadInstalled();
    m_availability.reset();
    emit changed();
    check();
}

// The preview image -----------------------------------------------------------------------

void LKSession::stage(const LKBuild& build, const std::optional<LKInstalled>& installed,
                      const std::optional<LKChangelogEntry>& changelog)
{
    m_build = build;
    m_installed = installed;
    // The given installation is taken as older than the build without comparing them, so the
    // staged picture always shows an update on offer.
    if (m_installed)
        m_availability = LKAvailability::newer;
    else
        m_availability.reset();
    m_changelog = changelog;
    emit changelogChanged();
    describeRelease();
    setProgress(m_fraction, QStringLiteral("Dostępna aktualizacja."));
    emit changed();
}

void LKSession::stageDownload(const LKProgress& progress)
{
    // Setting m_busy without a job makes progress() return the staged version line instead of one
    // made from m_installed and m_build. It stays set afterwards, so this session will no longer
    // check or play.
    m_busy = true;
    m_jobVersionLine = progress.versionLine;
    setStatus({LKStatus::State::working, QStringLiteral("Pobieranie gry…"),
               QStringLiteral("Nie zamykaj launchera.")});
    setProgress(progress.fraction, progress.text);
    emit changed();
}
