// The session's check of the installed game's files.
#include "platform/log.h"
#include "session/session.h"

// Starts a check of the installed files and returns true, or returns false and changes nothing
// while the session is busy or holds a verify or repair job. The job then reports through two
// signals: progress moves the session's progress line, and finished puts the old line back, stores
// the result, sets the status and ends the operation. Both are connected before start(), so no
// report can come too early to be heard.
bool LKSession::verifyFiles()
{
    if (m_busy || m_verify || m_repair)
        return false;
    // The location is taken once here; the job keeps it to the end.
    auto* job = new LKVerifyJob(location(), this);
    m_verify = job;
    // The progress line shows the check while it runs, then what it showed before.
    const double fraction = m_fraction;
    const QString text = m_progressText;
    connect(job, &LKVerifyJob::progress, this, [this](qint64 done, qint64 total) {
        // Without a known total there is no fraction to compute, so the line stays as it is.
        if (total <= 0)
            return;
        setProgress(double(done) / double(total), QStringLiteral("Sprawdzanie plików gry… %1 z %2")
                                                      .arg(lkMegabytes(done), lkMegabytes(total)));
        emit verifyProgress(done, total);
    });
    connect(job, &LKVerifyJob::finished, this,
            [this, job, fraction, text](const LKVerifyResult& result) {
                // The job is still emitting this signal, so it may only be deleted once control is
                // back in the event loop.
                job->deleteLater();
                m_verify = nullptr;
                setProgress(fraction, text);
                m_lastVerify = result;
                // A check that reached no verdict leaves the earlier damage finding standing.
                if (result.checked())
                    m_damageFound = result.outcome == LKVerifyResult::Outcome::damaged;
                const bool checked = result.checked();
                setStatus({checked ? LKStatus::State::ok : LKStatus::State::error,
                           lkVerifyTitle(result), lkVerifyNote(result)});
                if (!checked)
                    qCWarning(lkLog).noquote()
                        << "Check of the game's files:" << lkVerifyTitle(result)
                        << lkVerifyNote(result);
                finishOperation(Operation::verify, checked);
            });
    setStatus({LKStatus::State::working, QStringLiteral("Sprawdzanie plików gry…"),
               QStringLiteral("Liczę sumy kontrolne zainstalowanych plików.")});
    job->start();
    emit changed();
    return true;
}
