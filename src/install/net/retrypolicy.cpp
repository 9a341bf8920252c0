/*
 * Decides whether and when a broken request is tried again, and waits out the delay. A busy
 * server's Retry-After text becomes milliseconds, next() weighs them with the bytes the attempt
 * brought, and the sleep takes the result. Only next() keeps state: a position in the delay list,
 * which progress resets, and a total that is never reset.
 */
#include "install/net/retrypolicy.h"

#include <QLocale>
#include <QRandomGenerator>
#include <QTimeZone>
#include <algorithm>
#include <chrono>
#include <thread>

namespace {

// The three date forms HTTP allows, the preferred one first.
std::optional<QDateTime> httpDate(const QByteArray& value)
{
    // Runs of spaces shrink to one: the second form pads a one-digit day with an extra space.
    const QString text = QString::fromLatin1(value).simplified();
    const QLocale c = QLocale::c();
    // Only the zone is replaced, the clock reading stays: the formats match GMT as plain text.
    const auto utc = [](QDateTime date) {
        date.setTimeZone(QTimeZone::utc());
        return date;
    };
    QDateTime date = c.toDateTime(text, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
    if (date.isValid())
        return utc(date);
    date = c.toDateTime(text, QStringLiteral("ddd MMM d HH:mm:ss yyyy"));
    if (date.isValid())
        return utc(date);
    // The obsolete form's two-digit year is read as 19yy, against which its weekday is
    // checked: the weekday goes, the century is this one.
    const qsizetype comma = text.indexOf(u',');
    date = c.toDateTime(text.mid(comma + 1).trimmed(), QStringLiteral("dd-MMM-yy HH:mm:ss 'GMT'"));
    // 26 is read as 1926 and becomes 2026.
    if (comma > 0 && date.isValid())
        return utc(date.addYears(100));
    return std::nullopt;
}

} // namespace

std::optional<int> lkRetryAfterMs(const QByteArray& value, const QDateTime& now)
{
    const QByteArray text = value.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    qint64 ms = 0;
    if (std::all_of(text.cbegin(), text.cend(), [](char c) { return c >= '0' && c <= '9'; })) {
        // A huge number of seconds is simply the cap.
        ms = text.size() > 9 ? lkRetryAfterCapMs : text.toLongLong() * 1000;
    } else if (const std::optional<QDateTime> date = httpDate(text)) {
        ms = std::max<qint64>(0, now.msecsTo(*date));
    } else {
        return std::nullopt;
    }
    return int(std::min<qint64>(ms, lkRetryAfterCapMs));
}

bool lkServerBusy(int status)
{
    return status == 503 || status == 429;
}

std::optional<int> LKRetryPolicy::next(quint64 progressed, std::optional<int> retryAfterMs)
{
    if (progressed >= lkRetryProgressBytes)
        m_idle = 0;
    // The default three delays allow three fruitless attempts in a row; the fourth gets none.
    if (m_idle >= m_delaysMs.size())
        return std::nullopt;
    int delay = m_delaysMs.at(m_idle++);
    ++m_attempts;
    // The server's wait replaces the delay but still uses up its entry.
    if (retryAfterMs)
        return std::clamp(*retryAfterMs, 0, lkRetryAfterCapMs);
    // The bound is exclusive: 1000 gives 1000 to 1250.
    if (delay > 0)
        delay += int(QRandomGenerator::global()->bounded(delay / 4 + 1));
    return delay;
}

bool lkSleepUnlessCancelled(int ms, const std::atomic_bool* cancel)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Looked at before the time, so a cancel wins even when ms is 0.
        if (cancel && cancel->load())
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return true;
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
    }
}
