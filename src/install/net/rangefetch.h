#pragma once

#include "install/net/downloadtimings.h"
#include "install/net/retrypolicy.h"
#include "install/net/transfer.h"
#include "platform/error.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <atomic>
#include <functional>

// One ranged request after another on one connection's settings, each answered with 206 and
// exactly the range asked for, under one validator: the first answer's, or the one set
// before. A dropped connection, a silence or a busy server resumes after the retry policy's
// delays from the first byte not received. Blocks; for a worker thread.
class LKRangeFetch final : public LKTransferReceiver
{
public:
    enum class Got {
        bytes,    // the whole range arrived
        fallback, // the server does not answer the range as asked (why says how)
        failed,   // the network failed after the retries, or a cancel (error)
        stopped,  // the sink refused bytes
    };
    // Takes the range's bytes in order; false stops the request.
    using Sink = std::function<bool(const char* data, size_t size)>;

    LKRangeFetch(const QUrl& url, quint64 total, const LKDownloadTimings& timings,
                 const std::atomic_bool* cancel);

    // Answers must carry these validators (If-Range sends the ETag, else the date).
    void expect(const QByteArray& etag, const QByteArray& lastModified);
    // The bytes first..last (both included).
    Got fetch(quint64 first, quint64 last, const Sink& sink);
    Got fetch(quint64 first, quint64 last, QByteArray* out);

    QByteArray etag;
    QByteArray lastModified;
    QString why;
    LKError error;
    // Body bytes taken over all requests.
    quint64 received = 0;
    // When set, told of each retry.
    LKRetryNotice onRetry;
    // When set, a cancel lets the request go on while it answers true (the sink reaching a
    // point it can stop at).
    std::function<bool()> windDown;

private:
    Take fallBack(const QString& reason);
    Take onHead(const LKResponseHead& head) override;
    bool onBody(const char* data, size_t size) override;
    bool cancelled() const { return m_cancel && m_cancel->load(); }

    const QUrl m_url;
    const quint64 m_total;
    const LKDownloadTimings m_timings;
    const std::atomic_bool* const m_cancel;
    LKTransfer m_transfer;
    quint64 m_first = 0;
    quint64 m_last = 0;
    quint64 m_got = 0; // of the current request
    const Sink* m_sink = nullptr;
    bool m_fallback = false;
    bool m_stopped = false;
    bool m_answered = false;
};

// "bytes <first>-<last>/<total>" exactly, as a server answers the range first..last of an
// archive of total bytes.
QByteArray lkContentRange(quint64 first, quint64 last, quint64 total);
