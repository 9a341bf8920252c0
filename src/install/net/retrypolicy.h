#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <atomic>
#include <functional>
#include <optional>

// The longest wait a server's Retry-After is followed for.
constexpr int lkRetryAfterCapMs = 5 * 60 * 1000;

// The wait a Retry-After value asks for: delay-seconds or an HTTP date, counted from now and
// capped; none when the value is missing or unreadable.
std::optional<int> lkRetryAfterMs(const QByteArray& value,
                                  const QDateTime& now = QDateTime::currentDateTimeUtc());

// A server that is busy (503) or asks us to slow down (429): ask again later, not a failure.
bool lkServerBusy(int status);

// The bytes an attempt must bring to count as progress: a server trickling a few bytes before
// each silence is not a link that delivers.
constexpr quint64 lkRetryProgressBytes = 64 * 1024;

// One retry policy for every request an installation makes. A request that broke, fell silent,
// ended short or met a busy server is asked again from the next byte not received. The budget
// counts only attempts without progress (fewer than lkRetryProgressBytes), so a link that keeps
// delivering is never given up on.
class LKRetryPolicy
{
public:
    explicit LKRetryPolicy(const QList<int>& delaysMs) : m_delaysMs(delaysMs) {}

    // After an attempt that ended without its bytes: the delay before the next, or none when the
    // budget is spent. progressed: bytes the attempt received; retryAfterMs: what a busy server
    // asked for, followed as is (the usual delays get a little jitter so clients spread out).
    std::optional<int> next(quint64 progressed, std::optional<int> retryAfterMs = std::nullopt);
    // Retries so far over the whole transfer, counted from 1 by next().
    int attempts() const { return m_attempts; }
    // Attempts in a row without a byte.
    int idleAttempts() const { return m_idle; }

private:
    QList<int> m_delaysMs;
    int m_idle = 0;
    int m_attempts = 0;
};

// Told of each retry before its delay, to show it; attempt counts from 1.
using LKRetryNotice = std::function<void(int attempt, int delayMs)>;

// Sleeps ms, looking at cancel every 20 ms at most; false when it was set.
bool lkSleepUnlessCancelled(int ms, const std::atomic_bool* cancel);
