#pragma once

#include <QtGlobal>
#include <atomic>

// What the player asks of every transfer at once: a pause and a speed limit. One object is
// shared by whoever steers (the window, the command line's signals) and every LKTransfer of an
// update or a repair, which looks at it on each turn of its loop; safe from any thread.
class LKTransferControl
{
public:
    // A paused transfer closes its connection and keeps what it received; resuming asks for
    // the rest from the next byte.
    void pause();
    void resume();
    bool paused() const { return m_paused.load(); }
    // Every pause so far: a request that saw another count than at its start was paused under
    // it, however briefly (the process stopped by SIGTSTP), and is asked again.
    int pauses() const { return m_pauses.load(); }

    // Bytes per second over all transfers; 0: none. A change restarts the running request
    // from its next byte under the new limit.
    void setRateLimit(qint64 bytesPerSecond) { m_rate.store(qMax<qint64>(0, bytesPerSecond)); }
    qint64 rateLimit() const { return m_rate.load(); }

private:
    std::atomic_bool m_paused{false};
    std::atomic_int m_pauses{0};
    std::atomic<qint64> m_rate{0};
};
