// The session's repair of the installed game's broken files.
#include "platform/log.h"
#include "release/server.h"
#include "session/session.h"

// Runs an LKRepairJob against the published build and turns its signals into the session's
// progress, status and result. m_repair marks the job as running until its finished signal, and
// downloading() and mayPlace depend on that. finishOperation comes last, once m_lastRepair and the
// status hold the outcome.
bool LKSession::repairFiles()
{
    if (m_busy || m_verify || m_repair)
        return false;
    if (!m_build) {
        setStatus({LKStatus::State::error, QStringLiteral("Nie można naprawić plików gry."),
                   QStringLiteral("Serwer nie podał wydania gry. Sprawdź aktualizacje.")});
        return false;
    }
    const QUrl url(lkFilesURL() + m_build->filename, QUrl::StrictMode);
    auto* job = new LKRepairJob(location(), *m_build, url, m_options.repair, this);
    m_repair = job;
    const double fraction = m_fraction;
    const QString text = m_progressText;
    connect(job, &LKRepairJob::progress, this, [this](qint64 done, qint64 total) {
        if (total <= 0)
            return;
        // Set directly because showDownloadText passes the current m_fraction on to setProgress;
        // 30 of 120 bytes gives 0.25.
        m_fraction = double(done) / double(total);
        showDownloadText(QStringLiteral("Naprawianie plików gry… %1 z %2")
                             .arg(lkMegabytes(done), lkMegabytes(total)),
                         done, total);
    });
    connect(job, &LKRepairJob::finished, this,
            [this, job, fraction, text](const LKRepairResult& result) {
                // The job is still emitting this signal, so it may not be deleted on the spot.
                job->deleteLater();
                m_repair = nullptr;
                m_control->resume(); // the next download is not born paused
                setProgress(fraction, text);
                m_lastRepair = result;
                using Outcome = LKRepairResult::Outcome;
                const bool ok =
                    result.outcome == Outcome::intact || result.outcome == Outcome::repaired;
                if (ok)
                    m_damageFound = false;
                // The player's update button then installs the whole build again.
                if (result.outcome != Outcome::failed)
                    m_repairNeedsInstall = result.outcome == Outcome::needsInstall;
                setStatus({ok ? LKStatus::State::ok : LKStatus::State::error, lkRepairTitle(result),
                           lkRepairNote(result)});
                if (!ok)
                    qCWarning(lkLog).noquote()
                        << "Repair of the game's files:" << lkRepairTitle(result)
                        << (result.why.isEmpty() ? lkRepairNote(result) : result.why);
                finishOperation(Operation::repair, ok);
            });
    setStatus({LKStatus::State::working, QStringLiteral("Naprawianie plików gry…"),
               QStringLiteral("Sprawdzam pliki i pobieram tylko uszkodzone.")});
    // Started only after the connections and the working status are in place, so no signal is
    // missed and an early result is not overwritten.
    job->start();
    emit changed();
    return true;
}
