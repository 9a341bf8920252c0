/*
 * Fetches byte ranges by driving a transfer in a loop until the range is complete, refused,
 * stopped or failed. Each pass asks for what is still missing; perform() calls back into onHead,
 * which checks the answer, and onBody, which counts bytes and feeds the sink. The callbacks leave
 * their verdict in member flags that fetch reads once the request has ended. The validators
 * outlive a call, so later ranges must match the first answer.
 */
#include "install/net/rangefetch.h"

#include "platform/log.h"

#include <algorithm>

LKRangeFetch::LKRangeFetch(const QUrl& url, quint64 total, const LKDownloadTimings& timings,
                           const std::atomic_bool* cancel)
    : m_url(url), m_total(total), m_timings(timings), m_cancel(cancel), m_transfer(this, timings)
{}

void LKRangeFetch::expect(const QByteArray& etagValue, const QByteArray& lastModifiedValue)
{
    etag = etagValue;
    lastModified = lastModifiedValue;
    // Set even for empty values, so the very first answer is already compared with both.
    m_answered = true;
}

LKRangeFetch::Got LKRangeFetch::fetch(quint64 first, quint64 last, QByteArray* out)
{
    // Cleared once per call, not per try: a resumed request appends after the bytes already there.
    out->clear();
    const Sink sink = [out](const char* data, size_t size) {
        out->append(data, qsizetype(size));
        return true;
    };
    return fetch(first, last, sink);
}

LKRangeFetch::Got LKRangeFetch::fetch(quint64 first, quint64 last, const Sink& sink)
{
    m_sink = &sink;
    LKRetryPolicy retry(m_timings.retryDelaysMs);
    for (;;) {
        // onHead and onBody judge against this request alone. If 100..199 breaks after 40 bytes,
        // the next pass asks for 140..199 and allows 60.
        m_first = first;
        m_last = last;
        m_got = 0;
        m_fallback = false;
        m_stopped = false;
        const QByteArray ifRange = etag.isEmpty() ? lastModified : etag;
        m_transfer.send(m_url, qint64(first), ifRange, qint64(last));
        std::optional<LKTransferEnd> end;
        while (!(end = m_transfer.perform())) {
            if (cancelled() && !(windDown && windDown())) {
                m_transfer.drop();
                error = lkURLError(lkURLErrorCancelled);
                return Got::failed;
            }
            // At most 50 ms, so a cancel is noticed soon; at least 1, since the idle time left can
            // be negative.
            m_transfer.wait(int(std::clamp<qint64>(m_transfer.msUntilIdle(), 1, 50)));
        }
        // Both flags come before the end's own result: a refused answer would otherwise look like
        // a short range and overwrite why.
        if (m_fallback)
            return Got::fallback;
        if (m_stopped)
            return Got::stopped;
        // What arrived stays taken: the next try asks for the rest.
        first += m_got;
        if (end->how == LKTransferEnd::How::resend)
            continue; // a pause, not a drop: no retry is spent
        // A failure after the last wanted byte, with first already past last, counts as success.
        if (end->how == LKTransferEnd::How::failed && first <= last) {
            const std::optional<int> delay =
                end->retryable ? retry.next(m_got, end->retryAfterMs) : std::nullopt;
            if (delay) {
                qCInfo(lkLog) << "ranges: request ended (" << end->detail << ") at" << first
                              << "; retry" << retry.attempts() << "in" << *delay << "ms";
                if (onRetry)
                    onRetry(retry.attempts(), *delay);
                if (!lkSleepUnlessCancelled(*delay, m_cancel)) {
                    error = lkURLError(lkURLErrorCancelled);
                    return Got::failed;
                }
                continue;
            }
            error = end->error;
            return Got::failed;
        }
        if (first != last + 1) {
            why = QStringLiteral("the server sent %1 bytes too few for the range")
                      .arg(last + 1 - first);
            return Got::fallback;
        }
        return Got::bytes;
    }
}

LKTransferReceiver::Take LKRangeFetch::fallBack(const QString& reason)
{
    why = reason;
    m_fallback = true;
    return Take::stop;
}

LKTransferReceiver::Take LKRangeFetch::onHead(const LKResponseHead& head)
{
    if (head.status == 0 || (head.status >= 300 && head.status < 400))
        return Take::skip;
    if (head.status == 200)
        return fallBack(QStringLiteral("the server ignores ranges (200)"));
    if (head.status != 206)
        return fallBack(QStringLiteral("the server answers a range with %1").arg(head.status));
    const QByteArray asked = lkContentRange(m_first, m_last, m_total);
    if (head.contentRange != asked)
        return fallBack(
            QStringLiteral("Content-Range \"%1\" for \"%2\"")
                .arg(QString::fromLatin1(head.contentRange), QString::fromLatin1(asked)));
    // Both must match, though If-Range carries only one of them.
    if (m_answered && (head.etag != etag || head.lastModified != lastModified))
        return fallBack(QStringLiteral("the archive changed between its ranges"));
    m_answered = true;
    etag = head.etag;
    lastModified = head.lastModified;
    return Take::body;
}

bool LKRangeFetch::onBody(const char* data, size_t size)
{
    // Checked before the sink runs, so it never gets a byte beyond the range; the piece is refused
    // whole.
    if (m_got + size > m_last - m_first + 1) {
        fallBack(QStringLiteral("the server sends more than the range"));
        return false;
    }
    m_got += size;
    received += size;
    if (!(*m_sink)(data, size)) {
        m_stopped = true;
        return false;
    }
    return true;
}

QByteArray lkContentRange(quint64 first, quint64 last, quint64 total)
{
    return "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/' +
           QByteArray::number(total);
}
