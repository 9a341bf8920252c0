#pragma once

#include "install/net/downloadtimings.h"
#include "platform/error.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QUrl>
#include <algorithm>
#include <curl/curl.h>
#include <memory>
#include <optional>

// The head of the response that answers a request, redirects followed.
struct LKResponseHead
{
    int status = 0;
    qint64 contentLength = -1; // -1: not announced
    QByteArray etag;
    QByteArray lastModified;
    QByteArray contentRange;
    QByteArray retryAfter;
};

// How a request ended.
struct LKTransferEnd
{
    // resend: the player paused (and has resumed) or changed the speed limit; what came stays
    // taken and the rest is asked for from the next byte. Neither a failure nor a retry.
    enum class How { complete, stopped, failed, resend };
    How how = How::complete;
    int status = 0;         // of the last response
    LKError error;          // when failed
    bool retryable = false; // failed, but the connection broke, fell silent or the server was
                            // busy: worth another try
    std::optional<int> retryAfterMs; // how long a busy server asked us to wait
    QByteArray detail;               // libcurl's own words, for the log
};

// Takes what a request receives; called on the transfer's thread from inside perform().
class LKTransferReceiver
{
public:
    enum class Take { body, skip, stop };
    // Once per response, before its first body byte (at its end when it has none). skip
    // drops the body and asks again for the next response; stop ends the request.
    virtual Take onHead(const LKResponseHead& head) = 0;
    // Bytes of a taken body; false ends the request.
    virtual bool onBody(const char* data, size_t size) = 0;

protected:
    ~LKTransferReceiver() = default;
};

// One HTTPS GET at a time through libcurl, driven by the thread that created it; only
// wakeUp() may be called from elsewhere. The connection trusts the authorities Qt trusts,
// takes HTTPS only (redirects included) and no proxy, like the index fetch. A request that
// receives nothing for idleTimeoutMs ends as timed out; one a busy server answers (503, 429)
// ends as retryable with the wait it asked for. The timings' control pauses it (the connection
// closed, no time-out counted until it resumes) and limits its speed.
class LKTransfer
{
public:
    // Beside the idle time-out, the timings' bounds, each ending the request as timed out: the
    // response headers complete within headersTimeoutMs of sending, and fewer than
    // minBytesPerSecond on average over speedWindowMs counts as stalled (0 switches one off).
    LKTransfer(LKTransferReceiver* receiver, const LKDownloadTimings& timings);
    ~LKTransfer();
    LKTransfer(const LKTransfer&) = delete;
    LKTransfer& operator=(const LKTransfer&) = delete;

    // Sends a GET, from byte `from` on with If-Range when from > 0; drops any request still out.
    // With `last` (>= 0) the range ends there, that byte included, and is asked for even from
    // byte 0; If-Range then goes only with a validator.
    void send(const QUrl& url, qint64 from, const QByteArray& ifRange, qint64 last = -1);
    // A request is out, or held by a pause.
    bool busy() const { return m_easy != nullptr || m_held; }
    // Moves what is ready without waiting; once the request has ended, how. While paused,
    // nothing (the request is held); once resumed, How::resend.
    std::optional<LKTransferEnd> perform();
    // Ends the request without a word to the receiver.
    void drop();

    // Sleeps until bytes move, wakeUp() is called, or ms pass.
    void wait(int ms);
    // From any thread: ends the current or next wait().
    void wakeUp();
    // How long the current request may stay silent before it times out.
    qint64 msUntilIdle() const
    {
        return m_held ? m_idleTimeoutMs : m_idleTimeoutMs - m_lastData.elapsed();
    }

    // The socket's receive buffer under a speed limit: a quarter second's worth.
    int receiveWindowBytes() const
    {
        return int(std::clamp<qint64>(m_rate / 4, 16 * 1024, 4 << 20));
    }

private:
    static size_t headerLine(char* line, size_t, size_t size, void* self);
    static size_t bodyBytes(char* data, size_t, size_t size, void* self);
    LKTransferReceiver::Take askHead();
    LKTransferEnd finish(CURLcode code);
    // The control paused this request or changed the limit since it was sent.
    bool interrupted() const;
    void applyRate(CURL* easy);
    // Under a limit: reads again once the bucket has refilled.
    void throttle();

    LKTransferReceiver* const m_receiver;
    const int m_idleTimeoutMs;
    CURLM* m_multi;
    CURL* m_easy = nullptr;
    curl_slist* m_headers = nullptr;
    QByteArray m_authorities;
    QElapsedTimer m_lastData;
    int m_headersTimeoutMs = 0;
    int m_minBytesPerSecond = 0;
    int m_speedWindowMs = 0;
    QElapsedTimer m_sinceSend;
    bool m_headersDone = false;
    QElapsedTimer m_window;
    qint64 m_windowBytes = 0;
    // The receiver's answer to the current response; none until it was asked.
    std::optional<LKTransferReceiver::Take> m_take;
    const std::shared_ptr<LKTransferControl> m_control;
    // The control's pause count and limit when the request was sent.
    int m_pauses = 0;
    qint64 m_rate = 0;
    // The limit's bucket: bytes that may come now (below 0: too many came).
    double m_tokens = 0;
    QElapsedTimer m_bucketClock;
    qint64 m_bucketNs = 0;
    bool m_receivePaused = false;
    // The request was dropped for a pause and ends once the player resumes.
    bool m_held = false;
    // A 503 or 429 ends the request for a later try and never reaches the receiver.
    int m_busyStatus = 0;
    QByteArray m_busyRetryAfter;
};
