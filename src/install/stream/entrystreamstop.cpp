// LKEntryStreamWorker's stop that keeps what came: the entry it stops inside goes on to a
// point it can be continued from, so the next start asks for little again.
#include "install/place/installerror.h"
#include "install/stream/entrystreamworker.h"

void LKEntryStreamWorker::stop()
{
    if (m_stopAt != noStop)
        return;
    m_sinceStop.start();
    {
        std::lock_guard lock(m_mutex);
        m_stopAt = m_position;
    }
    m_changed.notify_all();
}

bool LKEntryStreamWorker::stopped() const
{
    return m_failed || waitedEnough();
}

bool LKEntryStreamWorker::waitedEnough() const
{
    return m_stopAt != noStop &&
           (m_fedSinceStop > stopWaitBytes || m_sinceStop.elapsed() >= stopWaitMs);
}

// The thread's side, after each piece (more: of the chunk being written): from the last byte
// fed before the stop on, the entry being written is asked for a checkpoint now and then (a
// deflated one's at its next block); false once the stream has written everything queued
// with one in place (or between entries), failing it as a cancel so nothing more is taken.
bool LKEntryStreamWorker::stopReached(bool more)
{
    if (m_failed || m_at < m_stopAt)
        return !m_failed;
    m_stopSeen = true;
    if (m_phase == Phase::data && !m_writer->stopPending() && !m_writer->stopCheckpoint())
        return writerFailed();
    if ((m_phase == Phase::data && m_writer->stopPending()) || more)
        return true;
    {
        std::lock_guard lock(m_mutex);
        if (!m_queued.empty())
            return true;
    }
    return fail(lkInstallCancelled(), false);
}

// A stop that was no cancel and no fault keeps what is done for next time; a stored entry
// with a good deal written goes on from its last byte (the chunk it came in is still in its
// buffer), a deflated one from the point between blocks the inflater stands at, if it does.
void LKEntryStreamWorker::keepForNextTime()
{
    if (cancelled() || badArchive())
        return;
    journal(true);
    if (!m_failed && m_phase == Phase::data && !m_writer->stopCheckpoint())
        writerFailed();
    m_journal.flush();
}
