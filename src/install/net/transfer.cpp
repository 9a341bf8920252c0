#include "install/net/transfer.h"

#include "install/net/retrypolicy.h"
#include "install/net/transfercontrol.h"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

namespace {

// What libcurl reads from the connection at a time; fewer, larger pieces for the writer.
constexpr long receiveBufferBytes = 512 * 1024;
// libcurl's smallest.
constexpr qint64 minReceiveBufferBytes = 16 * 1024;

void initCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The same codes, and so the same texts, as the index fetch gives for the same trouble.
LKURLErrorCode urlErrorOf(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return lkURLErrorCannotFindHost;
    case CURLE_COULDNT_CONNECT:
        return lkURLErrorCannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT:
        return lkURLErrorTimedOut;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return lkURLErrorNetworkConnectionLost;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
        return lkURLErrorServerCertificateUntrusted;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        return lkURLErrorBadURL;
    default:
        return lkURLErrorUnknown;
    }
}

// Failures a later attempt can get past: the connection went away or fell silent.
bool isRetryable(LKURLErrorCode code)
{
    return code == lkURLErrorNetworkConnectionLost || code == lkURLErrorTimedOut ||
           code == lkURLErrorCannotConnectToHost;
}

// The authorities Qt trusts, those added for a private release server included, so the
// archive's connection trusts exactly what the index's does.
QByteArray trustedAuthorities()
{
    QByteArray pem;
    for (const QSslCertificate& certificate :
         QSslConfiguration::defaultConfiguration().caCertificates())
        pem += certificate.toPem();
    return pem;
}

CURLcode addAuthorities(CURL*, void* context, void* authorities)
{
    SSL_CTX* tls = static_cast<SSL_CTX*>(context);
    const QByteArray& pem = *static_cast<const QByteArray*>(authorities);
    if (pem.isEmpty())
        return CURLE_OK;
    X509_STORE* store = SSL_CTX_get_cert_store(tls);
    BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    if (!bio)
        return CURLE_OUT_OF_MEMORY;
    while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, certificate); // one already in the system's store is fine
        X509_free(certificate);
    }
    BIO_free(bio);
    ERR_clear_error(); // the end of the PEM text reads as an error
    return CURLE_OK;
}

int smallWindow(void* self, curl_socket_t socket, curlsocktype purpose)
{
    if (purpose == CURLSOCKTYPE_IPCXN) {
        const int bytes = static_cast<const LKTransfer*>(self)->receiveWindowBytes();
        ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    return CURL_SOCKOPT_OK;
}

QByteArray responseHeader(CURL* easy, const char* name)
{
    curl_header* header = nullptr;
    if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || !header)
        return {};
    return QByteArray(header->value).trimmed();
}

} // namespace

LKTransfer::LKTransfer(LKTransferReceiver* receiver, const LKDownloadTimings& timings)
    : m_receiver(receiver), m_idleTimeoutMs(timings.idleTimeoutMs),
      m_headersTimeoutMs(timings.headersTimeoutMs), m_minBytesPerSecond(timings.minBytesPerSecond),
      m_speedWindowMs(timings.speedWindowMs), m_control(timings.control)
{
    initCurl();
    m_multi = curl_multi_init();
    if (!m_multi)
        qFatal("libcurl cannot start");
}

LKTransfer::~LKTransfer()
{
    drop();
    curl_multi_cleanup(m_multi);
}

void LKTransfer::send(const QUrl& url, qint64 from, const QByteArray& ifRange, qint64 last)
{
    drop();
    if (m_authorities.isEmpty())
        m_authorities = trustedAuthorities();
    m_easy = curl_easy_init();
    if (!m_easy)
        qFatal("libcurl cannot start a transfer");
    const QByteArray address = url.toEncoded();
    curl_easy_setopt(m_easy, CURLOPT_URL, address.constData());
    curl_easy_setopt(m_easy, CURLOPT_USERAGENT, "BoiskorLauncher/1");
    curl_easy_setopt(m_easy, CURLOPT_NOSIGNAL, 1L);
    applyRate(m_easy);
    curl_easy_setopt(m_easy, CURLOPT_CONNECTTIMEOUT_MS, long(m_idleTimeoutMs));
    // The index is fetched without a proxy too; both must reach the same server.
    curl_easy_setopt(m_easy, CURLOPT_PROXY, "");
    // Builds come over HTTPS only, redirects included.
    curl_easy_setopt(m_easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(m_easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(m_easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(m_easy, CURLOPT_MAXREDIRS, 20L);
    curl_easy_setopt(m_easy, CURLOPT_SSL_CTX_FUNCTION, addAuthorities);
    curl_easy_setopt(m_easy, CURLOPT_SSL_CTX_DATA, &m_authorities);
    curl_easy_setopt(m_easy, CURLOPT_HEADERFUNCTION, headerLine);
    curl_easy_setopt(m_easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, bodyBytes);
    curl_easy_setopt(m_easy, CURLOPT_WRITEDATA, this);
    if (last >= 0) {
        // Always both ends: some servers refuse suffix or open ranges.
        const QByteArray range = QByteArray::number(from) + '-' + QByteArray::number(last);
        curl_easy_setopt(m_easy, CURLOPT_RANGE, range.constData());
        if (!ifRange.isEmpty()) {
            m_headers = curl_slist_append(m_headers, ("If-Range: " + ifRange).constData());
            curl_easy_setopt(m_easy, CURLOPT_HTTPHEADER, m_headers);
        }
    } else if (from > 0) {
        const QByteArray range = QByteArray::number(from) + '-';
        curl_easy_setopt(m_easy, CURLOPT_RANGE, range.constData());
        m_headers = curl_slist_append(m_headers, ("If-Range: " + ifRange).constData());
        curl_easy_setopt(m_easy, CURLOPT_HTTPHEADER, m_headers);
    }
    m_take.reset();
    m_held = false;
    m_pauses = m_control ? m_control->pauses() : 0;
    m_busyStatus = 0;
    m_busyRetryAfter.clear();
    m_lastData.start();
    m_sinceSend.start();
    m_headersDone = false;
    m_window.start();
    m_windowBytes = 0;
    curl_multi_add_handle(m_multi, m_easy);
}

size_t LKTransfer::headerLine(char* line, size_t, size_t size, void* self)
{
    auto* transfer = static_cast<LKTransfer*>(self);
    transfer->m_lastData.start();
    // Each response, a redirect's included, is judged on its own.
    if (size >= 5 && std::memcmp(line, "HTTP/", 5) == 0) {
        transfer->m_take.reset();
        transfer->m_headersDone = false;
    } else if (size <= 2 && (size == 0 || line[0] == '\r' || line[0] == '\n')) {
        transfer->m_headersDone = true; // the blank line after a response's headers
    }
    return size;
}

// Returning less than `size` ends the request.
size_t LKTransfer::bodyBytes(char* data, size_t, size_t size, void* self)
{
    auto* transfer = static_cast<LKTransfer*>(self);
    // libcurl may read many buffers in one go: the bucket is looked at before each; libcurl
    // keeps this one and hands it over again once throttle() lets it.
    if (transfer->m_rate > 0 && transfer->m_tokens < 0) {
        transfer->m_receivePaused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    transfer->m_lastData.start();
    transfer->m_headersDone = true;
    transfer->m_windowBytes += qint64(size);
    transfer->m_tokens -= double(size);
    if (transfer->m_take.value_or(LKTransferReceiver::Take::skip) == LKTransferReceiver::Take::skip)
        transfer->m_take = transfer->askHead();
    switch (*transfer->m_take) {
    case LKTransferReceiver::Take::skip:
        return size;
    case LKTransferReceiver::Take::stop:
        return 0;
    case LKTransferReceiver::Take::body:
        break;
    }
    if (!transfer->m_receiver->onBody(data, size)) {
        transfer->m_take = LKTransferReceiver::Take::stop;
        return 0;
    }
    return size;
}

LKTransferReceiver::Take LKTransfer::askHead()
{
    LKResponseHead head;
    long status = 0;
    curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status);
    head.status = int(status);
    curl_off_t length = -1;
    curl_easy_getinfo(m_easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    head.contentLength = qint64(length);
    head.etag = responseHeader(m_easy, "ETag");
    head.lastModified = responseHeader(m_easy, "Last-Modified");
    head.contentRange = responseHeader(m_easy, "Content-Range");
    head.retryAfter = responseHeader(m_easy, "Retry-After");
    if (lkServerBusy(head.status)) {
        m_busyStatus = head.status;
        m_busyRetryAfter = head.retryAfter;
        return LKTransferReceiver::Take::stop;
    }
    return m_receiver->onHead(head);
}

void LKTransfer::applyRate(CURL* easy)
{
    m_rate = m_control ? m_control->rateLimit() : 0;
    // A buffer much larger than a second's worth would let single reads run ahead of it.
    const long buffer =
        m_rate > 0 ? long(std::clamp<qint64>(m_rate / 4, minReceiveBufferBytes, receiveBufferBytes))
                   : receiveBufferBytes;
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, buffer);
    // libcurl's own limit (CURLOPT_MAX_RECV_SPEED_LARGE) lets a loopback transfer run at full
    // speed in Debian 12's 7.88: the limit is a bucket here, a quarter second deep.
    m_tokens = double(m_rate) / 4;
    m_bucketClock.start();
    m_bucketNs = 0;
    m_receivePaused = false;
    // Nor may the kernel take in seconds' worth while libcurl waits: a fixed, small receive
    // window keeps the server from sending in bursts.
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, m_rate > 0 ? smallWindow : nullptr);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
}

void LKTransfer::throttle()
{
    const qint64 now = m_bucketClock.nsecsElapsed();
    m_tokens =
        std::min(m_tokens + double(m_rate) * double(now - m_bucketNs) / 1e9, double(m_rate) / 4);
    m_bucketNs = now;
    if (!m_receivePaused)
        return;
    m_lastData.start(); // holding back is no silence of the server's
    if (m_tokens >= 0) {
        m_receivePaused = false;
        curl_easy_pause(m_easy, CURLPAUSE_CONT);
    }
}

bool LKTransfer::interrupted() const
{
    return m_control && (m_control->paused() || m_control->pauses() != m_pauses ||
                         m_control->rateLimit() != m_rate);
}

std::optional<LKTransferEnd> LKTransfer::perform()
{
    LKTransferEnd resend;
    resend.how = LKTransferEnd::How::resend;
    if (m_held) {
        if (m_control->paused())
            return std::nullopt;
        m_held = false;
        return resend;
    }
    if (!m_easy)
        return std::nullopt;
    // Before any clock is read: a process stopped under a pause has not been silent.
    if (interrupted()) {
        drop();
        if (!m_control->paused())
            return resend; // resumed already, or another limit: at once
        m_held = true;
        return std::nullopt;
    }
    if (m_rate > 0)
        throttle();
    int running = 0;
    curl_multi_perform(m_multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == m_easy)
            return finish(message->data.result);
    }
    if (m_lastData.elapsed() >= m_idleTimeoutMs)
        return finish(CURLE_OPERATION_TIMEDOUT);
    // A server trickling its headers or the body a byte at a time never falls idle.
    if (m_headersTimeoutMs > 0 && !m_headersDone && m_sinceSend.elapsed() >= m_headersTimeoutMs)
        return finish(CURLE_OPERATION_TIMEDOUT);
    if (m_minBytesPerSecond > 0 && m_speedWindowMs > 0 && m_window.elapsed() >= m_speedWindowMs) {
        // A limit the player set below the floor is not a stall.
        const qint64 floor =
            m_rate > 0 ? std::min<qint64>(m_minBytesPerSecond, m_rate / 2) : m_minBytesPerSecond;
        if (m_windowBytes * 1000 < floor * m_window.elapsed())
            return finish(CURLE_OPERATION_TIMEDOUT);
        m_window.start();
        m_windowBytes = 0;
    }
    return std::nullopt;
}

LKTransferEnd LKTransfer::finish(CURLcode code)
{
    using Take = LKTransferReceiver::Take;
    // A response without a body (a 416, an empty error page) is judged at its end.
    if (code == CURLE_OK && m_take.value_or(Take::skip) == Take::skip)
        m_take = askHead();
    LKTransferEnd end;
    long status = 0;
    curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status);
    end.status = int(status);
    if (m_busyStatus != 0) {
        // What any other status gives, once the retries have run out.
        end.how = LKTransferEnd::How::failed;
        end.error =
            lkLauncherError(lkLauncherErrorBadStatus,
                            QStringLiteral("Serwer odpowiedział kodem %1.").arg(m_busyStatus));
        end.retryable = true;
        end.retryAfterMs = lkRetryAfterMs(m_busyRetryAfter);
        end.detail =
            "the server answered " + QByteArray::number(m_busyStatus) +
            (m_busyRetryAfter.isEmpty() ? QByteArray() : ", Retry-After " + m_busyRetryAfter);
    } else if (m_take == Take::stop) {
        end.how = LKTransferEnd::How::stopped;
    } else if (code != CURLE_OK) {
        const LKURLErrorCode error = urlErrorOf(code);
        end.how = LKTransferEnd::How::failed;
        end.error = lkURLError(error);
        end.retryable = isRetryable(error);
        end.detail = curl_easy_strerror(code);
    }
    drop();
    return end;
}

void LKTransfer::drop()
{
    if (m_easy) {
        curl_multi_remove_handle(m_multi, m_easy);
        curl_easy_cleanup(m_easy);
        m_easy = nullptr;
    }
    curl_slist_free_all(m_headers);
    m_headers = nullptr;
    m_held = false;
}

void LKTransfer::wait(int ms)
{
    curl_multi_poll(m_multi, nullptr, 0, ms, nullptr);
}

void LKTransfer::wakeUp()
{
    curl_multi_wakeup(m_multi);
}
