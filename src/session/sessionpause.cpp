// The session's pause and speed limit of its downloads.
#include "platform/log.h"
#include "release/format.h"
#include "session/session.h"

// Pausing and the speed limit both act on m_control, which the session's transfers share, while
// showDownloadText keeps the latest running text and figures so that a resume can put back what
// the pause's text replaced.
bool LKSession::downloading() const
{
    return (m_job && m_job->phase() == LKUpdateJob::Phase::download) || m_repair;
}

void LKSession::setPaused(bool paused)
{
    // A pause needs a running download, but a resume is accepted without one, so a leftover pause
    // can still be lifted.
    if (paused == this->paused() || (paused && !downloading()))
        return;
    qCInfo(lkLog) << (paused ? "Download paused at" : "Download resumed at") << m_done << "of"
                  << m_total << "bytes";
    if (paused)
        m_control->pause();
    else
        m_control->resume();
    showDownloadText(m_runningText, m_done, m_total);
    emit changed();
}

void LKSession::setLimitRate(qint64 bytesPerSecond)
{
    bytesPerSecond = std::max<qint64>(0, bytesPerSecond);
    qCInfo(lkLog) << "Download speed limit:" << bytesPerSecond << "bytes per second";
    m_settings.setLimitRate(bytesPerSecond);
    m_control->setRateLimit(bytesPerSecond);
    emit changed();
}

void LKSession::showDownloadText(const QString& running, qint64 done, qint64 total)
{
    m_runningText = running;
    m_done = done;
    m_total = total;
    setProgress(m_fraction, paused() ? lkPausedText(done, total) : running);
}
