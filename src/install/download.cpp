#include "download.h"

#include "install/installer.h"
#include "platform/digest.h"
#include "platform/hashwriter.h"
#include "platform/log.h"
#include "platform/networkerror.h"
#include "release/format.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStorageInfo>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <mutex>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

// What libcurl reads from the connection at a time; fewer, larger pieces for the writer.
constexpr long receiveBufferBytes = 512 * 1024;

void initCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The errors the rest of the launcher knows, so the texts stay the same for every request.
QNetworkReply::NetworkError networkErrorOf(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return QNetworkReply::HostNotFoundError;
    case CURLE_COULDNT_CONNECT:
        return QNetworkReply::ConnectionRefusedError;
    case CURLE_OPERATION_TIMEDOUT:
        return QNetworkReply::TimeoutError;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return QNetworkReply::RemoteHostClosedError;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
        return QNetworkReply::SslHandshakeFailedError;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        return QNetworkReply::ProtocolUnknownError;
    case CURLE_TOO_MANY_REDIRECTS:
        return QNetworkReply::TooManyRedirectsError;
    default:
        return QNetworkReply::ProtocolFailure;
    }
}

// Failures a later attempt can get past: the connection went away or fell silent.
bool isRetryable(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ConnectionRefusedError:
        return true;
    default:
        return false;
    }
}

// File names come from the index; anything but a plain uuid is replaced by its digest so a
// name can never leave the folder.
QString safeName(const QString& uuid)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    if (plain.match(uuid).hasMatch())
        return uuid;
    return QString::fromLatin1(
        QCryptographicHash::hash(uuid.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString metadataPath(const QString& partial)
{
    return partial + QStringLiteral(".json");
}

LKError sizeMismatch()
{
    return lkFail(QStringLiteral("Pobrany plik ma zły rozmiar. Spróbuj ponownie."));
}

// "bytes <first>-<last>/<total>" → first and total (-1 for "*").
bool parseContentRange(const QByteArray& value, qint64* first, qint64* total)
{
    static const QRegularExpression form(QStringLiteral("^bytes (\\d+)-(\\d+)/(\\d+|\\*)$"));
    const QRegularExpressionMatch m = form.match(QString::fromLatin1(value.trimmed()));
    if (!m.hasMatch())
        return false;
    *first = m.captured(1).toLongLong();
    *total = m.captured(3) == u"*" ? -1 : m.captured(3).toLongLong();
    return true;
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

QByteArray responseHeader(CURL* easy, const char* name)
{
    curl_header* header = nullptr;
    if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || !header)
        return {};
    return QByteArray(header->value).trimmed();
}

} // namespace

// Runs on the download's own thread: the connection, the response checks and the file; the
// writing and hashing are handed to an LKHashingWriter.
class LKTransfer
{
public:
    LKTransfer(LKDownload* owner, const LKDownloadTarget& target, const LKDownloadTimings& timings)
        : m_owner(owner), m_target(target), m_timings(timings),
          m_archive(LKDownload::archivePath(target.folder, target.uuid)),
          m_partial(LKDownload::partialPath(target.folder, target.uuid)), m_multi(curl_multi_init())
    {}
    ~LKTransfer();
    LKTransfer(const LKTransfer&) = delete;
    LKTransfer& operator=(const LKTransfer&) = delete;

    // Returns once the outcome is posted to the owner, or a stop was asked for.
    void run();
    // From any thread: ends the transfer as soon as it notices.
    void requestStop(bool keepPartial);
    // After run() returned: the archive it completed, if any.
    QString finishedArchive() const { return m_finished; }

private:
    enum class Verdict { write, skip, stop };
    enum class Stop { none, keepPartial, deletePartial };

    bool prepareFile();
    bool resumeFromDisk();
    void sendRequest();
    void tick();
    void onDone(CURLcode code);
    Verdict judgeResponse();
    size_t onBody(const char* data, size_t size);
    void restartFromZero(const char* why);
    void scheduleRetry(QNetworkReply::NetworkError error);
    void complete(int status);
    void fail(const LKError& error, bool keepPartial);
    void dropRequest();
    void removePartial();
    bool truncateFile();
    void saveMetadata();
    void report(bool force);
    int waitMs() const;

    LKDownload* m_owner;
    LKDownloadTarget m_target;
    LKDownloadTimings m_timings;
    QString m_archive;
    QString m_partial;
    QString m_finished;
    QByteArray m_authorities;

    CURLM* m_multi;
    CURL* m_easy = nullptr;
    curl_slist* m_headers = nullptr;
    std::atomic<Stop> m_stop{Stop::none};

    int m_fd = -1;
    LKSha256 m_digest;
    std::unique_ptr<LKHashingWriter> m_writer;
    qint64 m_received = 0;  // bytes handed to the writer, counted from the start of the file
    qint64 m_requested = 0; // where the current request starts
    QByteArray m_etag;
    QByteArray m_lastModified;
    int m_retries = 0;
    int m_retryDelayMs = 0;
    QElapsedTimer m_retryClock; // running while a retry waits
    QElapsedTimer m_lastBytes;  // since anything last arrived on the current request
    QElapsedTimer m_sinceSubmit;
    QElapsedTimer m_sinceReport;
    qint64 m_reported = -1;
    bool m_gotBytes = false;
    Verdict m_verdict = Verdict::skip;
    bool m_judged = false;
    // A callback's decision, carried out once libcurl has returned.
    std::optional<std::pair<LKError, bool>> m_failure;
    const char* m_restart = nullptr;
    bool m_over = false;
};

void LKTransfer::run()
{
    if (!QDir().mkpath(m_target.folder)) {
        fail(lkPosixError(QFileInfo(m_target.folder).exists() ? ENOTDIR : EACCES, m_target.folder),
             true);
        return;
    }
    if (!prepareFile())
        return;

    const qint64 needed = std::max<qint64>(0, m_target.sizeBytes - m_received);
    QStorageInfo storage(m_target.folder);
    const qint64 free = storage.bytesAvailable();
    if (storage.isValid() && free >= 0 && free < needed) {
        qCWarning(lkLog) << "download: not enough space in" << m_target.folder << "needed" << needed
                         << "free" << free;
        fail(lkFail(QStringLiteral("Za mało miejsca na dysku. Potrzeba %1, wolne %2.")
                        .arg(lkMegabytes(needed), lkMegabytes(free))),
             true);
        return;
    }
    m_writer = std::make_unique<LKHashingWriter>(m_fd, &m_digest, m_received);
    if (m_target.sizeBytes > 0 && m_received == m_target.sizeBytes) {
        // An earlier run received everything but ended before handing it over.
        complete(200);
        return;
    }
    m_authorities = trustedAuthorities();
    m_sinceReport.start();
    m_sinceSubmit.start();
    sendRequest();
    while (!m_over) {
        if (const Stop stop = m_stop.load(); stop != Stop::none) {
            qCInfo(lkLog) << "download: cancelled at" << m_received << "bytes, partial"
                          << (stop == Stop::keepPartial ? "kept" : "deleted");
            fail(lkNetworkError(QNetworkReply::OperationCanceledError), stop == Stop::keepPartial);
            return;
        }
        tick();
        if (!m_over)
            curl_multi_poll(m_multi, nullptr, 0, waitMs(), nullptr);
    }
}

void LKTransfer::requestStop(bool keepPartial)
{
    Stop none = Stop::none;
    m_stop.compare_exchange_strong(none, keepPartial ? Stop::keepPartial : Stop::deletePartial);
    curl_multi_wakeup(m_multi);
}

// One turn of the loop: move bytes, then look at what ended, timed out or is due.
void LKTransfer::tick()
{
    if (m_easy) {
        m_gotBytes = false;
        int running = 0;
        curl_multi_perform(m_multi, &running);
        // A quiet connection or a slow one must not keep bytes from the disk and the bar.
        if (m_writer && (!m_gotBytes || m_sinceSubmit.elapsed() >= m_timings.progressIntervalMs)) {
            m_writer->submit();
            m_sinceSubmit.start();
        }
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == m_easy) {
                onDone(message->data.result);
                break;
            }
        }
        if (m_easy && m_lastBytes.elapsed() >= m_timings.idleTimeoutMs)
            onDone(CURLE_OPERATION_TIMEDOUT);
    } else if (m_retryClock.isValid() && m_retryClock.elapsed() >= m_retryDelayMs) {
        m_retryClock.invalidate();
        if (m_received > 0 && m_etag.isEmpty() && m_lastModified.isEmpty())
            restartFromZero("no validator to resume with");
        else
            sendRequest();
    }
    if (!m_over)
        report(false);
}

int LKTransfer::waitMs() const
{
    qint64 wait = m_timings.progressIntervalMs;
    if (m_easy)
        wait = std::min(wait, m_timings.idleTimeoutMs - m_lastBytes.elapsed());
    else if (m_retryClock.isValid())
        wait = std::min(wait, m_retryDelayMs - m_retryClock.elapsed());
    return int(std::max<qint64>(1, wait));
}

bool LKTransfer::prepareFile()
{
    // Interrupted downloads of other builds must not pile up, and a finished archive of this
    // build lying around was never installed: it is fetched again.
    const QString own = QFileInfo(m_partial).fileName();
    const QDir folder(m_target.folder);
    for (const QString& name : folder.entryList({QStringLiteral("*.zip.part*")},
                                                QDir::Files | QDir::Hidden | QDir::System)) {
        if (!name.startsWith(own))
            QFile::remove(folder.filePath(name));
    }
    QFile::remove(m_archive);

    if (!resumeFromDisk())
        removePartial();

    const QByteArray native = QFile::encodeName(m_partial);
    // O_NOFOLLOW: never write through a link someone placed under our name.
    m_fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (m_fd < 0) {
        fail(lkPosixError(errno, m_partial), true);
        return false;
    }
    if (::lseek(m_fd, m_received, SEEK_SET) < 0 || ::ftruncate(m_fd, m_received) != 0) {
        fail(lkPosixError(errno, m_partial), false);
        return false;
    }
    return true;
}

bool LKTransfer::resumeFromDisk()
{
    QFile metadata(metadataPath(m_partial));
    const QFileInfo part(m_partial);
    if (!part.isFile() || part.isSymLink() || !metadata.open(QIODevice::ReadOnly))
        return false;
    const QJsonObject saved = QJsonDocument::fromJson(metadata.read(64 * 1024)).object();
    const qint64 size = part.size();
    if (saved.value(QStringLiteral("uuid")).toString() != m_target.uuid ||
        saved.value(QStringLiteral("sizeBytes")).toInteger(-1) != m_target.sizeBytes || size <= 0 ||
        size > m_target.sizeBytes)
        return false;
    m_etag = saved.value(QStringLiteral("etag")).toString().toLatin1();
    m_lastModified = saved.value(QStringLiteral("lastModified")).toString().toLatin1();
    if (m_etag.isEmpty() && m_lastModified.isEmpty())
        return false;

    // The digest covers the whole archive, so what is already on disk is read once more.
    LKError error;
    if (!m_digest.updateFromFile(m_partial, size, &error)) {
        m_digest.reset();
        m_etag.clear();
        m_lastModified.clear();
        return false;
    }
    m_received = size;
    qCInfo(lkLog) << "download: resuming a partial archive at" << size << "of" << m_target.sizeBytes
                  << "bytes";
    return true;
}

void LKTransfer::sendRequest()
{
    m_easy = curl_easy_init();
    if (!m_easy)
        qFatal("libcurl cannot start a transfer");
    const QByteArray url = m_target.url.toEncoded();
    curl_easy_setopt(m_easy, CURLOPT_URL, url.constData());
    curl_easy_setopt(m_easy, CURLOPT_USERAGENT, "BoiskorLauncher/1");
    curl_easy_setopt(m_easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(m_easy, CURLOPT_BUFFERSIZE, receiveBufferBytes);
    curl_easy_setopt(m_easy, CURLOPT_CONNECTTIMEOUT_MS, long(m_timings.idleTimeoutMs));
    // The index is fetched without a proxy too; both must reach the same server.
    curl_easy_setopt(m_easy, CURLOPT_PROXY, "");
    // Builds come over HTTPS only, redirects included.
    curl_easy_setopt(m_easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(m_easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(m_easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(m_easy, CURLOPT_MAXREDIRS, 20L);
    curl_easy_setopt(m_easy, CURLOPT_SSL_CTX_FUNCTION, addAuthorities);
    curl_easy_setopt(m_easy, CURLOPT_SSL_CTX_DATA, &m_authorities);
    curl_easy_setopt(
        m_easy, CURLOPT_HEADERFUNCTION, +[](char* line, size_t, size_t size, void* self) -> size_t {
            auto* transfer = static_cast<LKTransfer*>(self);
            transfer->m_lastBytes.start();
            // Each response, a redirect's included, is judged on its own.
            if (size >= 5 && std::memcmp(line, "HTTP/", 5) == 0)
                transfer->m_judged = false;
            return size;
        });
    curl_easy_setopt(m_easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(
        m_easy, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t size, void* self) -> size_t {
            return static_cast<LKTransfer*>(self)->onBody(data, size);
        });
    curl_easy_setopt(m_easy, CURLOPT_WRITEDATA, this);

    m_requested = m_received;
    if (m_requested > 0) {
        const QByteArray range = QByteArray::number(m_requested) + '-';
        curl_easy_setopt(m_easy, CURLOPT_RANGE, range.constData());
        const QByteArray ifRange = "If-Range: " + (m_etag.isEmpty() ? m_lastModified : m_etag);
        m_headers = curl_slist_append(m_headers, ifRange.constData());
        curl_easy_setopt(m_easy, CURLOPT_HTTPHEADER, m_headers);
    }
    m_judged = false;
    m_failure.reset();
    m_restart = nullptr;
    m_lastBytes.start();
    curl_multi_add_handle(m_multi, m_easy);
}

LKTransfer::Verdict LKTransfer::judgeResponse()
{
    long status = 0;
    curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0 || (status >= 300 && status < 400))
        return Verdict::skip;

    const QByteArray etag = responseHeader(m_easy, "ETag");
    if (status == 206 && m_requested > 0) {
        qint64 first = -1;
        qint64 total = -1;
        if (!parseContentRange(responseHeader(m_easy, "Content-Range"), &first, &total) ||
            first != m_requested) {
            m_restart = "the server sent another range";
            return Verdict::stop;
        }
        if (!m_etag.isEmpty() && !etag.isEmpty() && etag != m_etag) {
            m_restart = "the archive changed on the server";
            return Verdict::stop;
        }
        if (total >= 0 && total != m_target.sizeBytes) {
            m_failure = {sizeMismatch(), false};
            return Verdict::stop;
        }
        return Verdict::write;
    }
    if (status == 416 && m_requested > 0) {
        m_restart = "the server refused the range";
        return Verdict::stop;
    }
    if (status != 200) {
        m_failure = {
            lkLauncherError(2, QStringLiteral("Serwer odpowiedział kodem %1.").arg(status)), true};
        return Verdict::stop;
    }

    // A whole archive: whatever came before is discarded, and the digest starts over.
    if (m_received > 0) {
        qCInfo(lkLog) << "download: the server sent the whole archive; starting over";
        if (!truncateFile())
            return Verdict::stop;
    }
    m_requested = 0;
    curl_off_t length = -1;
    curl_easy_getinfo(m_easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0 && length != m_target.sizeBytes) {
        qCWarning(lkLog) << "download: the server announces" << qint64(length) << "bytes, published"
                         << m_target.sizeBytes;
        m_failure = {sizeMismatch(), false};
        return Verdict::stop;
    }
    m_etag = etag;
    m_lastModified = responseHeader(m_easy, "Last-Modified");
    saveMetadata();
    return Verdict::write;
}

// libcurl's write callback; returning less than `size` ends the transfer.
size_t LKTransfer::onBody(const char* data, size_t size)
{
    m_lastBytes.start();
    if (!m_judged) {
        m_verdict = judgeResponse();
        if (m_verdict == Verdict::stop)
            return 0;
        m_judged = m_verdict != Verdict::skip;
    }
    if (m_verdict == Verdict::skip)
        return size;
    if (m_received + qint64(size) > m_target.sizeBytes) {
        // The published size is a hard cap: an endless or oversized answer ends here.
        qCWarning(lkLog) << "download: the server sent more than the published"
                         << m_target.sizeBytes << "bytes";
        m_failure = {sizeMismatch(), false};
        return 0;
    }
    if (!m_writer->append(data, size)) {
        m_failure = {lkPosixError(m_writer->error(), m_partial), false};
        return 0;
    }
    m_received += qint64(size);
    m_gotBytes = true;
    return size;
}

void LKTransfer::onDone(CURLcode code)
{
    long status = 0;
    curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &status);
    // A response without a body (a 416, an empty error page) is judged at its end.
    if (!m_judged && !m_failure && !m_restart && code == CURLE_OK) {
        m_verdict = judgeResponse();
        m_judged = m_verdict != Verdict::skip;
    }
    dropRequest();
    if (m_failure) {
        const auto [error, keepPartial] = *m_failure;
        fail(error, keepPartial);
        return;
    }
    if (m_restart) {
        restartFromZero(m_restart);
        return;
    }
    if (code != CURLE_OK) {
        const QNetworkReply::NetworkError error = networkErrorOf(code);
        if (isRetryable(error) && m_retries < m_timings.retryDelaysMs.size()) {
            scheduleRetry(error);
            return;
        }
        qCWarning(lkLog) << "download: failed after" << m_retries << "retries:" << code
                         << curl_easy_strerror(code);
        fail(lkNetworkError(error), true);
        return;
    }
    if (!m_writer->flush()) {
        fail(lkPosixError(m_writer->error(), m_partial), false);
        return;
    }
    if (m_received != m_target.sizeBytes) {
        qCWarning(lkLog) << "download: ended at" << m_received << "of" << m_target.sizeBytes
                         << "bytes";
        fail(sizeMismatch(), false);
        return;
    }
    complete(int(status));
}

void LKTransfer::restartFromZero(const char* why)
{
    qCInfo(lkLog) << "download: starting over:" << why;
    dropRequest();
    m_etag.clear();
    m_lastModified.clear();
    if (!truncateFile()) {
        const auto [error, keepPartial] = *m_failure;
        fail(error, keepPartial);
        return;
    }
    QFile::remove(metadataPath(m_partial));
    sendRequest();
}

void LKTransfer::scheduleRetry(QNetworkReply::NetworkError error)
{
    const int delay = m_timings.retryDelaysMs.at(m_retries);
    ++m_retries;
    qCInfo(lkLog) << "download: connection lost (" << error << ") at" << m_received
                  << "bytes; retry" << m_retries << "in" << delay << "ms";
    m_writer->flush();
    report(true);
    QMetaObject::invokeMethod(
        m_owner,
        [owner = m_owner, attempt = m_retries, delay] { emit owner->retrying(attempt, delay); },
        Qt::QueuedConnection);
    m_retryDelayMs = delay;
    m_retryClock.start();
}

void LKTransfer::complete(int status)
{
    m_over = true;
    const bool written = m_writer->flush();
    m_writer.reset();
    report(true);
    // The name "<uuid>.zip" only ever points at a whole archive.
    const int closed = ::close(m_fd);
    m_fd = -1;
    if (!written || closed != 0) {
        fail(lkPosixError(written ? errno : EIO, m_partial), false);
        return;
    }
    if (::rename(QFile::encodeName(m_partial).constData(),
                 QFile::encodeName(m_archive).constData()) != 0) {
        fail(lkPosixError(errno, m_archive), false);
        return;
    }
    QFile::remove(metadataPath(m_partial));
    m_finished = m_archive;
    const QString digest = m_digest.hex();
    qCInfo(lkLog) << "download: archive complete," << m_received << "bytes, status" << status;
    QMetaObject::invokeMethod(
        m_owner,
        [owner = m_owner, path = m_archive, status, digest] {
            owner->onReady(path, status, digest);
        },
        Qt::QueuedConnection);
}

void LKTransfer::fail(const LKError& error, bool keepPartial)
{
    m_over = true;
    dropRequest();
    // What is queued still goes to the file: a kept partial must hold every byte received.
    m_writer.reset();
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!keepPartial || m_received == 0)
        removePartial();
    QMetaObject::invokeMethod(
        m_owner, [owner = m_owner, error] { owner->onFailed(error); }, Qt::QueuedConnection);
}

LKTransfer::~LKTransfer()
{
    dropRequest();
    m_writer.reset();
    if (m_fd >= 0)
        ::close(m_fd);
    curl_multi_cleanup(m_multi);
}

void LKTransfer::dropRequest()
{
    if (m_easy) {
        curl_multi_remove_handle(m_multi, m_easy);
        curl_easy_cleanup(m_easy);
        m_easy = nullptr;
    }
    curl_slist_free_all(m_headers);
    m_headers = nullptr;
}

void LKTransfer::removePartial()
{
    QFile::remove(m_partial);
    QFile::remove(metadataPath(m_partial));
}

bool LKTransfer::truncateFile()
{
    // The writer is idle after a flush, so the file and the digest are ours to reset.
    const bool written = m_writer->flush();
    m_digest.reset();
    m_received = 0;
    m_requested = 0;
    m_writer->resetOnDisk(0);
    if (!written) {
        m_failure = {lkPosixError(m_writer->error(), m_partial), false};
        return false;
    }
    if (::ftruncate(m_fd, 0) != 0 || ::lseek(m_fd, 0, SEEK_SET) < 0) {
        m_failure = {lkPosixError(errno, m_partial), false};
        return false;
    }
    return true;
}

void LKTransfer::saveMetadata()
{
    QJsonObject saved;
    saved.insert(QStringLiteral("uuid"), m_target.uuid);
    saved.insert(QStringLiteral("sizeBytes"), m_target.sizeBytes);
    saved.insert(QStringLiteral("etag"), QString::fromLatin1(m_etag));
    saved.insert(QStringLiteral("lastModified"), QString::fromLatin1(m_lastModified));
    QSaveFile file(metadataPath(m_partial));
    // Without it the partial is simply not resumed; the download itself goes on.
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(QJsonDocument(saved).toJson(QJsonDocument::Compact)) < 0 || !file.commit())
        qCWarning(lkLog) << "download: cannot save" << file.fileName() << file.errorString();
}

// Progress counts what is on disk, so a crash right after a report keeps at least as much.
void LKTransfer::report(bool force)
{
    const qint64 onDisk = m_writer ? m_writer->onDisk() : m_received;
    if (!force && (onDisk == m_reported || m_sinceReport.elapsed() < m_timings.progressIntervalMs))
        return;
    m_reported = onDisk;
    m_sinceReport.start();
    QMetaObject::invokeMethod(
        m_owner,
        [owner = m_owner, onDisk, expected = m_target.sizeBytes] {
            owner->onProgress(onDisk, expected);
        },
        Qt::QueuedConnection);
}

LKDownload::LKDownload(const LKDownloadTarget& target, const LKDownloadTimings& timings,
                       QObject* parent)
    : QObject(parent), m_target(target), m_timings(timings)
{}

LKDownload::~LKDownload()
{
    QString unclaimed;
    if (m_thread.joinable()) {
        m_transfer->requestStop(true);
        m_thread.join();
        unclaimed = m_transfer->finishedArchive();
    }
    m_transfer.reset();
    // An archive that never reached anyone must not be left behind.
    if (!m_delivered && !unclaimed.isEmpty())
        QFile::remove(unclaimed);
}

QString LKDownload::archivePath(const QString& folder, const QString& uuid)
{
    return QDir(folder).filePath(safeName(uuid) + QStringLiteral(".zip"));
}

QString LKDownload::partialPath(const QString& folder, const QString& uuid)
{
    return QDir(folder).filePath(safeName(uuid) + QStringLiteral(".zip.part"));
}

void LKDownload::start()
{
    if (m_started)
        return;
    m_started = true;
    if (m_cancelled) {
        QMetaObject::invokeMethod(
            this, [this] { onFailed(lkNetworkError(QNetworkReply::OperationCanceledError)); },
            Qt::QueuedConnection);
        return;
    }
    initCurl();
    m_transfer = std::make_unique<LKTransfer>(this, m_target, m_timings);
    m_thread = std::thread([transfer = m_transfer.get()] {
        pthread_setname_np(pthread_self(), "download");
        transfer->run();
    });
}

void LKDownload::cancel()
{
    end(false);
}

void LKDownload::stop()
{
    end(true);
}

void LKDownload::end(bool keepPartial)
{
    if (m_done || m_cancelled)
        return;
    m_cancelled = true;
    if (m_transfer)
        m_transfer->requestStop(keepPartial);
}

void LKDownload::onProgress(qint64 written, qint64 expected)
{
    if (!m_done)
        emit progress(written, expected);
}

void LKDownload::onReady(const QString& path, int status, const QString& sha256)
{
    if (m_done)
        return;
    m_done = true;
    if (m_cancelled) {
        // The player chose to cancel while the last bytes were arriving.
        QFile::remove(path);
        emit failed(lkNetworkError(QNetworkReply::OperationCanceledError));
        return;
    }
    m_delivered = true;
    emit archiveReady(path, status, sha256);
}

void LKDownload::onFailed(const LKError& error)
{
    if (m_done)
        return;
    m_done = true;
    emit failed(error);
}
