// The session's check of the installed game's files.
#include "platform/log.h"
#include "session/session.h"

bool LKSession::verifyFiles()
{
    if (m_busy || m_verify)
        return false;
    // The location is taken once here; the job keeps it to the end.
    auto* job = new LKVerifyJob(location(), this);
    m_verify = job;
    connect(job, &LKVerifyJob::progress, this, &LKSession::verifyProgress);
    connect(job, &LKVerifyJob::finished, this, [this, job](const LKVerifyResult& result) {
        job->deleteLater();
        m_verify = nullptr;
        m_lastVerify = result;
        const bool checked = result.checked();
        setStatus({checked ? LKStatus::State::ok : LKStatus::State::error, lkVerifyTitle(result),
                   lkVerifyNote(result)});
        if (!checked)
            qCWarning(lkLog).noquote()
                << "Check of the game's files:" << lkVerifyTitle(result) << lkVerifyNote(result);
        finishOperation(Operation::verify, checked);
    });
    setStatus({LKStatus::State::working, QStringLiteral("Sprawdzanie plików gry…"),
               QStringLiteral("Liczę sumy kontrolne zainstalowanych plików.")});
    job->start();
    emit changed();
    return true;
}
