#pragma once

#include "platform/error.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QUrl>
#include <curl/curl.h>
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
    enum class How { complete, stopped, failed };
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
// ends as retryable with the wait it asked for.
class LKTransfer
{
public:
    LKTransfer(LKTransferReceiver* receiver, int idleTimeoutMs);
    ~LKTransfer();
    LKTransfer(const LKTransfer&) = delete;
    LKTransfer& operator=(const LKTransfer&) = delete;

    // Sends a GET, from byte `from` on with If-Range when from > 0; drops any request still out.
    // With `last` (>= 0) the range ends there, that byte included, and is asked for even from
    // byte 0; If-Range then goes only with a validator.
    void send(const QUrl& url, qint64 from, const QByteArray& ifRange, qint64 last = -1);
    bool busy() const { return m_easy != nullptr; }
    // Moves what is ready without waiting; once the request has ended, how.
    std::optional<LKTransferEnd> perform();
    // Ends the request without a word to the receiver.
    void drop();

    // Sleeps until bytes move, wakeUp() is called, or ms pass.
    void wait(int ms);
    // From any thread: ends the current or next wait().
    void wakeUp();
    // How long the current request may stay silent before it times out.
    qint64 msUntilIdle() const { return m_idleTimeoutMs - m_lastData.elapsed(); }

    // Bounds beside the idle time-out, each ending the request as timed out: the response
    // headers must be complete within headersMs of sending, and fewer than minBytesPerSecond
    // on average over a window of windowMs counts as stalled. 0 switches a bound off.
    void setLimits(int headersMs, int minBytesPerSecond, int windowMs)
    {
        m_headersTimeoutMs = headersMs;
        m_minBytesPerSecond = minBytesPerSecond;
        m_speedWindowMs = windowMs;
    }

private:
    static size_t headerLine(char* line, size_t, size_t size, void* self);
    static size_t bodyBytes(char* data, size_t, size_t size, void* self);
    LKTransferReceiver::Take askHead();
    LKTransferEnd finish(CURLcode code);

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
    // A 503 or 429 ends the request for a later try and never reaches the receiver.
    int m_busyStatus = 0;
    QByteArray m_busyRetryAfter;
};
