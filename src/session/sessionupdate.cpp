// The session's update and game start.
#include "install/check/repairleftovers.h"
#include "platform/log.h"
#include "platform/workspace.h"
#include "session/session.h"

#include <algorithm>

// Runs an update job from start to finish and, when asked, the game after it. update() connects
// the job's signals: progress, retries and the unpacking phase feed the status and progress
// fields, and onJobFinished() records the outcome and may call launchGame(). A launch is settled
// by two callbacks, one for the start and one for the exit, which may come in either order;
// m_gameWatching, m_gameSpawned and m_gameStart carry the state between them until finishLaunch()
// reports the result. m_busy is set while a job runs, m_gameWatching while a start is being
// watched.
bool LKSession::update(bool playAfter)
{
    // A check or a repair of the files holds the folder's lock; the update would be refused anyway.
    if (m_busy || !m_build || m_verify || m_repair || m_placing)
        return false;
    // The location is taken once here; the job keeps it to the end.
    auto* job = new LKUpdateJob(*m_build, location(), m_options.update, this);
    // A job that fails to start is not yet in m_job and has no signals connected, so its result is
    // copied out and it is deleted on the spot. m_busy is still false, which leaves update() free
    // to be tried again.
    if (!job->start()) {
        m_lastUpdate = job->result();
        delete job;
        setStatus({LKStatus::State::error, QStringLiteral("Nie można zainstalować gry."),
                   lkUpdateErrorText(m_lastUpdate)});
        emit changed();
        return false;
    }
    m_job = job;
    m_busy = true;
    // The update's own progress tells the bytes from now on.
    delete m_estimate;
    m_toDownload.reset();
    // cancel() sets this flag even when no job runs. A leftover true would make onJobFinished()
    // report a real failure as a cancelled download.
    m_cancelled = false;
    m_playAfterInstall = playAfter;
    m_written = 0;
    // -1 stands for no interruption; the retrying handler below stores a byte count here instead.
    m_lostAt = -1;
    // Taken while m_installed still describes the old installation; onJobFinished() replaces it
    // with the new record.
    m_jobVersionLine = lkVersionLine(m_installed, *m_build);
    connect(job, &LKUpdateJob::progress, this, &LKSession::onJobProgress);
    connect(job, &LKUpdateJob::retrying, this, [this] {
        // Remembers how far the download had come, so that onJobProgress() can tell when it really
        // moves on again.
        m_lostAt = m_written;
        setStatus({LKStatus::State::working, QStringLiteral("Pobieranie gry…"),
                   QStringLiteral("Połączenie zerwane. Wznawiam pobieranie…")});
    });
    connect(job, &LKUpdateJob::phaseChanged, this, [this] {
        setStatus({LKStatus::State::working, QStringLiteral("Instalowanie gry…"),
                   QStringLiteral("Rozpakowuję paczkę.")});
        // Download progress stops at 0.97, so the step to unpacking still moves the bar forward.
        setProgress(0.98, QStringLiteral("Rozpakowywanie i instalacja…"));
        emit changed(); // nothing left to pause
    });
    connect(job, &LKUpdateJob::finished, this, &LKSession::onJobFinished);

    setStatus({LKStatus::State::working, QStringLiteral("Pobieranie gry…"),
               QStringLiteral("Nie zamykaj launchera.")});
    m_fraction = 0;
    showDownloadText(QStringLiteral("Pobieranie plików gry… 0 MB z ") +
                         lkMegabytes(job->build().sizeBytes),
                     0, job->build().sizeBytes);
    emit changed();
    return true;
}

// Turns the byte counts into the fraction and the text shown. 50 of 200 bytes give 0.25; 199 of
// 200 would give 0.995 but are held at 0.97, because unpacking is still to come.
void LKSession::onJobProgress(qint64 written, qint64 expected)
{
    m_written = written;
    // The comparison is strict: after a break at byte 500, a report of 500 keeps the reconnecting
    // message and 501 clears it. Setting m_lostAt back to -1 makes this happen once per
    // interruption.
    if (m_lostAt >= 0 && written > m_lostAt) {
        m_lostAt = -1;
        setStatus({LKStatus::State::working, QStringLiteral("Pobieranie gry…"),
                   QStringLiteral("Nie zamykaj launchera.")});
    }
    m_fraction = std::min(double(written) / double(expected), 0.97);
    m_done = written;
    m_total = expected;
    m_runningText = QStringLiteral("Pobieranie plików gry… ") + lkMegabytes(written) +
                    QStringLiteral(" z ") + lkMegabytes(expected);
    // A report that arrives while paused must not replace the paused text; m_runningText is kept
    // current all the same.
    m_progressText = paused() ? lkPausedText(written, expected) : m_runningText;
    emit downloadProgress(written, expected);
}

void LKSession::cancel()
{
    // Set before the job is told, so that onJobFinished() sees it whenever the job ends. The job
    // is only asked to stop here: m_busy and m_job stay as they are until it reports back.
    m_cancelled = true;
    if (m_job)
        m_job->cancel();
    if (m_repair)
        m_repair->cancel();
}

void LKSession::stop()
{
    // Reported like Cancel, but the launcher is closing: a partial download stays on disk
    // for the next start, as does a repair's large file cut short.
    if (m_repair)
        m_repair->stop();
    if (!m_busy)
        return;
    m_cancelled = true;
    if (m_job)
        m_job->stop();
}

// A result with a record is a success; one without is a cancel or a failure. The busy state and
// the job pointer are cleared before either outcome is announced.
void LKSession::onJobFinished(const LKUpdateResult& result)
{
    m_lastUpdate = result;
    m_busy = false;
    m_control->resume(); // the next download is not born paused
    // This slot runs from the job's own signal, so the job is deleted later, from the event loop,
    // and not in the middle of emitting.
    if (m_job)
        m_job->deleteLater();
    m_job = nullptr;

    if (!result.record) {
        // The flag counts as well as the error code: whatever error ends a job after cancel() or
        // stop() is shown as a cancel. A job that still delivered a record does not come here and
        // counts as installed.
        if (result.error == LKUpdateError::cancelled || m_cancelled) {
            setStatus({LKStatus::State::ok, QStringLiteral("Pobieranie anulowane."),
                       QStringLiteral("Zainstalowana gra nie została zmieniona.")});
            setProgress(0, QStringLiteral("Anulowano."));
        } else {
            setStatus({LKStatus::State::error, QStringLiteral("Nie udało się pobrać gry."),
                       lkUpdateErrorText(result)});
            setProgress(0, QStringLiteral("Błąd pobierania."));
        }
        finishOperation(Operation::install, false);
        return;
    }

    // The new record supersedes what earlier checks found, so the damage flags go, together with
    // the repair mark kept for this location.
    m_installed = result.record;
    m_damageFound = false;
    m_repairNeedsInstall = false;
    lkClearRepairMark(location());
    // The job worked from the build it was given at the start, and m_build may be empty by now;
    // without it there is nothing to compare the installation with.
    if (m_build)
        m_availability = lkAvailability(*m_installed, *m_build);
    else
        m_availability.reset();
    describeRelease();
    setProgress(1.0, QStringLiteral("Gotowe. Gra jest zainstalowana."));
    finishOperation(Operation::install, true);
    // Comes last, so that the install is reported as finished before the launch sets its own
    // status.
    if (m_playAfterInstall)
        launchGame();
}

void LKSession::launchGame()
{
    if (m_gameWatching)
        return; // the start just made is still watched
    const QString appPath = location().appPath;
    // A game that already runs counts as a successful launch: its pid is recorded and no second
    // copy is started.
    if (const qint64 pid = lkRunningApplication(appPath)) {
        qCInfo(lkLog).noquote() << "The game already runs (pid" << pid << "from" << appPath
                                << "): not started again";
        m_gameStart = LKGameStart{pid, true, std::nullopt};
        setStatus({LKStatus::State::ok, QStringLiteral("Gra już działa."), appPath});
        emit operationFinished(Operation::launch, true);
        return;
    }
    // The state is prepared before the launch call because both callbacks below write to it.
    m_gameStart = LKGameStart{};
    m_gameWatching = true;
    m_gameSpawned = false;
    QPointer<LKSession> self(this);
    // The game's end is logged even while the session goes away (then self is null).
    const auto onExit = [self](const LKGameExit& exit) {
        // A game running on is the usual case; only a failed one warns (and reaches stderr).
        const bool failed = exit.how == LKGameExit::How::signalled ||
                            (exit.how == LKGameExit::How::exited && exit.code != 0);
        if (failed)
            qCWarning(lkLog).noquote() << lkGameExitText(exit);
        else
            qCInfo(lkLog).noquote() << lkGameExitText(exit);
        // A report that the game is still running is logged but is not an end, so nothing is
        // recorded or emitted for it.
        if (!self || exit.how == LKGameExit::How::stillRunning)
            return;
        // While the start is watched, the exit is stored for finishLaunch(). If the start callback
        // has not run yet, m_gameSpawned is false and the exit only waits there for that callback
        // to pick it up.
        if (self->m_gameWatching) {
            self->m_gameStart->pid = exit.pid;
            self->m_gameStart->exit = exit;
            if (self->m_gameSpawned)
                self->finishLaunch();
        }
        emit self->gameEnded(exit);
    };
    lkLaunchApplication(
        appPath, this,
        [self](const std::optional<LKError>& error) {
            if (!self)
                return;
            if (error) {
                qCWarning(lkLog).noquote() << "Game start failed:" << lkErrorLogText(*error);
                // Without this, the check at the top of launchGame() would refuse every later
                // attempt.
                self->m_gameWatching = false;
                self->m_gameStart.reset();
                self->setStatus({LKStatus::State::error,
                                 QStringLiteral("Nie udało się uruchomić gry."),
                                 error->description});
                emit self->operationFinished(Operation::launch, false);
                return;
            }
            qCInfo(lkLog) << "Game started";
            self->m_gameSpawned = true;
            if (self->m_gameStart->exit) {
                self->finishLaunch(); // it ended before this was heard
                return;
            }
            // The start is reported only once a crash at start would have shown.
            self->m_gameWatch = new QTimer(self);
            self->m_gameWatch->setSingleShot(true);
            connect(self->m_gameWatch, &QTimer::timeout, self, &LKSession::finishLaunch);
            self->m_gameWatch->start(self->m_options.gameWatchMs);
        },
        onExit);
}

// Reached from the timer or from an exit, whichever comes first; the flag turns a second call into
// nothing. No exit so far, or an exit with code 0, counts as started. An exit with code 3 during
// the watch reports failure with "kod 3".
void LKSession::finishLaunch()
{
    if (!m_gameWatching)
        return;
    m_gameWatching = false;
    delete m_gameWatch;
    const std::optional<LKGameExit>& exit = m_gameStart->exit;
    if (exit && (exit->how == LKGameExit::How::signalled || exit->code != 0)) {
        const QString how = exit->how == LKGameExit::How::signalled
                                ? QStringLiteral("sygnał %1").arg(exit->code)
                                : QStringLiteral("kod %1").arg(exit->code);
        setStatus({LKStatus::State::error,
                   QStringLiteral("Gra zakończyła się zaraz po uruchomieniu (%1).").arg(how),
                   location().appPath});
        emit operationFinished(Operation::launch, false);
        return;
    }
    setStatus(
        {LKStatus::State::ok, QStringLiteral("Gra została uruchomiona."), location().appPath});
    emit operationFinished(Operation::launch, true);
}
