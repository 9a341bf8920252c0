#include "download.h"

#include "install/installer.h"
#include "platform/digest.h"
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
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStorageInfo>
#include <QThread>
#include <QTimer>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

// What Qt may hold of a reply before we read it; the rest waits in the kernel and at the
// server. Bounds the launcher's memory whatever the archive's size.
constexpr qint64 readBufferBytes = 16 * 1024 * 1024;

// Qt turns a 4xx/5xx status into a reply error; those are still complete responses.
bool isHttpStatusError(QNetworkReply::NetworkError error)
{
    return (error >= QNetworkReply::ContentAccessDenied &&
            error <= QNetworkReply::UnknownContentError) ||
           (error >= QNetworkReply::InternalServerError &&
            error <= QNetworkReply::UnknownServerError);
}

// Failures a later attempt can get past: the connection went away or fell silent.
bool isRetryable(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError: // the idle time-out; cancel() never gets here
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::UnknownNetworkError:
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

} // namespace

// Lives on the download's own thread: the network, the file and the digest.
class LKTransfer : public QObject
{
public:
    LKTransfer(LKDownload* owner, const LKDownloadTarget& target, const LKDownloadTimings& timings)
        : m_owner(owner), m_target(target), m_timings(timings),
          m_archive(LKDownload::archivePath(target.folder, target.uuid)),
          m_partial(LKDownload::partialPath(target.folder, target.uuid))
    {}

    void begin();
    void cancel(bool keepPartial);
    ~LKTransfer() override;
    QString finishedArchive() const { return m_finished; }

private:
    enum class Verdict { write, skip, stop };

    void prepareFile();
    bool resumeFromDisk();
    void sendRequest();
    Verdict judgeResponse();
    void onReadyRead();
    void onFinished();
    void restartFromZero(const char* why);
    void scheduleRetry(QNetworkReply::NetworkError error);
    void complete(int status);
    void fail(const LKError& error, bool keepPartial);
    void failNow(const LKError& error, bool keepPartial);
    void dropReply();
    void removePartial();
    bool truncateFile();
    void saveMetadata();
    void report(bool force);

    LKDownload* m_owner;
    LKDownloadTarget m_target;
    LKDownloadTimings m_timings;
    QString m_archive;
    QString m_partial;
    QString m_finished;

    QNetworkAccessManager* m_network = nullptr;
    QNetworkReply* m_reply = nullptr;
    QTimer* m_retryTimer = nullptr;
    QTimer* m_reportTimer = nullptr;
    int m_fd = -1;
    LKSha256 m_digest;
    qint64 m_written = 0;   // bytes in the partial, all hashed
    qint64 m_requested = 0; // where the current request starts
    QByteArray m_etag;
    QByteArray m_lastModified;
    int m_retries = 0;
    std::vector<char> m_buffer = std::vector<char>(1024 * 1024);
    Verdict m_verdict = Verdict::skip;
    bool m_judged = false;
    bool m_over = false;
    QElapsedTimer m_sinceReport;
};

void LKTransfer::begin()
{
    m_network = new QNetworkAccessManager(this);
    m_retryTimer = new QTimer(this);
    m_retryTimer->setSingleShot(true);
    m_reportTimer = new QTimer(this);
    m_reportTimer->setSingleShot(true);
    connect(m_reportTimer, &QTimer::timeout, this, [this] {
        if (!m_over)
            report(true);
    });
    connect(m_retryTimer, &QTimer::timeout, this, [this] {
        if (m_written > 0 && m_etag.isEmpty() && m_lastModified.isEmpty())
            restartFromZero("no validator to resume with");
        else
            sendRequest();
    });

    if (!QDir().mkpath(m_target.folder)) {
        fail(lkPosixError(QFileInfo(m_target.folder).exists() ? ENOTDIR : EACCES, m_target.folder),
             true);
        return;
    }
    prepareFile();
    if (m_over)
        return;

    const qint64 needed = std::max<qint64>(0, m_target.sizeBytes - m_written);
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
    if (m_target.sizeBytes > 0 && m_written == m_target.sizeBytes) {
        // An earlier run received everything but ended before handing it over.
        complete(200);
        return;
    }
    m_sinceReport.start();
    sendRequest();
}

void LKTransfer::prepareFile()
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
        return;
    }
    if (::lseek(m_fd, m_written, SEEK_SET) < 0 || ::ftruncate(m_fd, m_written) != 0) {
        fail(lkPosixError(errno, m_partial), false);
        return;
    }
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
    m_written = size;
    qCInfo(lkLog) << "download: resuming a partial archive at" << size << "of" << m_target.sizeBytes
                  << "bytes";
    return true;
}

void LKTransfer::sendRequest()
{
    QNetworkRequest request(m_target.url);
    request.setRawHeader("User-Agent", "BoiskorLauncher/1");
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setTransferTimeout(m_timings.idleTimeoutMs);
    m_requested = m_written;
    if (m_requested > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(m_requested) + '-');
        request.setRawHeader("If-Range", m_etag.isEmpty() ? m_lastModified : m_etag);
    }
    m_judged = false;
    m_reply = m_network->get(request);
    m_reply->setReadBufferSize(readBufferBytes);
    connect(m_reply, &QNetworkReply::readyRead, this, &LKTransfer::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &LKTransfer::onFinished);
    // A redirect's own body is not part of the archive; the next response is judged anew.
    connect(m_reply, &QNetworkReply::redirected, this, [this] { m_judged = false; });
}

LKTransfer::Verdict LKTransfer::judgeResponse()
{
    const QVariant statusValue = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int status = statusValue.toInt();
    if (!statusValue.isValid() || (status >= 300 && status < 400))
        return Verdict::skip;

    const QByteArray etag = m_reply->rawHeader("ETag");
    if (status == 206 && m_requested > 0) {
        qint64 first = -1;
        qint64 total = -1;
        if (!parseContentRange(m_reply->rawHeader("Content-Range"), &first, &total) ||
            first != m_requested) {
            restartFromZero("the server sent another range");
            return Verdict::stop;
        }
        if (!m_etag.isEmpty() && !etag.isEmpty() && etag != m_etag) {
            restartFromZero("the archive changed on the server");
            return Verdict::stop;
        }
        if (total >= 0 && total != m_target.sizeBytes) {
            fail(sizeMismatch(), false);
            return Verdict::stop;
        }
        return Verdict::write;
    }
    if (status == 416 && m_requested > 0) {
        restartFromZero("the server refused the range");
        return Verdict::stop;
    }
    if (status != 200) {
        fail(lkLauncherError(2, QStringLiteral("Serwer odpowiedział kodem %1.").arg(status)), true);
        return Verdict::stop;
    }

    // A whole archive: whatever came before is discarded, and the digest starts over.
    if (m_written > 0) {
        qCInfo(lkLog) << "download: the server sent the whole archive; starting over";
        if (!truncateFile())
            return Verdict::stop;
    }
    m_requested = 0;
    bool known = false;
    const qint64 length = m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    if (known && length != m_target.sizeBytes) {
        qCWarning(lkLog) << "download: the server announces" << length << "bytes, published"
                         << m_target.sizeBytes;
        fail(sizeMismatch(), false);
        return Verdict::stop;
    }
    m_etag = etag;
    m_lastModified = m_reply->rawHeader("Last-Modified");
    saveMetadata();
    return Verdict::write;
}

void LKTransfer::onReadyRead()
{
    if (!m_reply || m_over)
        return;
    if (!m_judged) {
        m_verdict = judgeResponse();
        if (m_verdict == Verdict::stop)
            return;
        m_judged = m_verdict != Verdict::skip;
    }
    if (m_verdict == Verdict::skip) {
        m_reply->skip(m_reply->bytesAvailable());
        return;
    }

    char* buffer = m_buffer.data();
    for (;;) {
        const qint64 got = m_reply->read(buffer, qint64(m_buffer.size()));
        if (got <= 0)
            break;
        if (m_written + got > m_target.sizeBytes) {
            // The published size is a hard cap: an endless or oversized answer ends here.
            qCWarning(lkLog) << "download: the server sent more than the published"
                             << m_target.sizeBytes << "bytes";
            fail(sizeMismatch(), false);
            return;
        }
        for (qint64 done = 0; done < got;) {
            const ssize_t n = ::write(m_fd, buffer + done, size_t(got - done));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                fail(lkPosixError(errno, m_partial), false);
                return;
            }
            done += n;
        }
        m_digest.update(buffer, got);
        m_written += got;
    }
    report(false);
}

void LKTransfer::onFinished()
{
    QNetworkReply* reply = m_reply;
    if (!reply || m_over)
        return;
    if (reply->bytesAvailable() > 0 || !m_judged)
        onReadyRead();
    // Judging may have ended the download or replaced the request.
    if (m_reply != reply || m_over)
        return;
    const QNetworkReply::NetworkError error = m_reply->error();
    const QVariant statusValue = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int status = statusValue.toInt();
    dropReply();

    if (error != QNetworkReply::NoError && !(statusValue.isValid() && isHttpStatusError(error))) {
        if (isRetryable(error) && m_retries < m_timings.retryDelaysMs.size()) {
            scheduleRetry(error);
            return;
        }
        qCWarning(lkLog) << "download: failed after" << m_retries << "retries:" << error;
        fail(lkNetworkError(error == QNetworkReply::OperationCanceledError
                                ? QNetworkReply::TimeoutError
                                : error),
             true);
        return;
    }
    if (m_written != m_target.sizeBytes) {
        qCWarning(lkLog) << "download: ended at" << m_written << "of" << m_target.sizeBytes
                         << "bytes";
        fail(sizeMismatch(), false);
        return;
    }
    complete(status);
}

void LKTransfer::restartFromZero(const char* why)
{
    qCInfo(lkLog) << "download: starting over:" << why;
    dropReply();
    m_etag.clear();
    m_lastModified.clear();
    if (!truncateFile())
        return;
    QFile::remove(metadataPath(m_partial));
    sendRequest();
}

void LKTransfer::scheduleRetry(QNetworkReply::NetworkError error)
{
    const int delay = m_timings.retryDelaysMs.at(m_retries);
    ++m_retries;
    qCInfo(lkLog) << "download: connection lost (" << error << ") at" << m_written << "bytes; retry"
                  << m_retries << "in" << delay << "ms";
    report(true);
    QMetaObject::invokeMethod(
        m_owner,
        [owner = m_owner, attempt = m_retries, delay] { emit owner->retrying(attempt, delay); },
        Qt::QueuedConnection);
    m_retryTimer->start(delay);
}

void LKTransfer::complete(int status)
{
    m_over = true;
    report(true);
    // The name "<uuid>.zip" only ever points at a whole archive.
    const int closed = m_fd >= 0 ? ::close(m_fd) : 0;
    m_fd = -1;
    if (closed != 0) {
        failNow(lkPosixError(errno, m_partial), false);
        return;
    }
    if (::rename(QFile::encodeName(m_partial).constData(),
                 QFile::encodeName(m_archive).constData()) != 0) {
        failNow(lkPosixError(errno, m_archive), false);
        return;
    }
    QFile::remove(metadataPath(m_partial));
    m_finished = m_archive;
    const QString digest = m_digest.hex();
    qCInfo(lkLog) << "download: archive complete," << m_written << "bytes, status" << status;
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
    dropReply();
    if (m_retryTimer)
        m_retryTimer->stop();
    if (m_reportTimer)
        m_reportTimer->stop();
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    failNow(error, keepPartial);
}

void LKTransfer::failNow(const LKError& error, bool keepPartial)
{
    m_over = true;
    if (!keepPartial || m_written == 0)
        removePartial();
    QMetaObject::invokeMethod(
        m_owner, [owner = m_owner, error] { owner->onFailed(error); }, Qt::QueuedConnection);
}

void LKTransfer::cancel(bool keepPartial)
{
    if (m_over)
        return;
    qCInfo(lkLog) << "download: cancelled at" << m_written << "bytes, partial"
                  << (keepPartial ? "kept" : "deleted");
    fail(lkNetworkError(QNetworkReply::OperationCanceledError), keepPartial);
}

LKTransfer::~LKTransfer()
{
    // The launcher is closing: the partial stays for the next start.
    dropReply();
    if (m_fd >= 0)
        ::close(m_fd);
}

void LKTransfer::dropReply()
{
    if (!m_reply)
        return;
    QNetworkReply* reply = m_reply;
    m_reply = nullptr;
    reply->disconnect(this);
    reply->abort();
    reply->deleteLater();
}

void LKTransfer::removePartial()
{
    QFile::remove(m_partial);
    QFile::remove(metadataPath(m_partial));
}

bool LKTransfer::truncateFile()
{
    m_digest.reset();
    m_written = 0;
    m_requested = 0;
    if (::ftruncate(m_fd, 0) != 0 || ::lseek(m_fd, 0, SEEK_SET) < 0) {
        fail(lkPosixError(errno, m_partial), false);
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

void LKTransfer::report(bool force)
{
    const qint64 since = m_sinceReport.isValid() ? m_sinceReport.elapsed() : -1;
    if (!force && since >= 0 && since < m_timings.progressIntervalMs) {
        // Held back, not dropped: the last bytes before a stall must show too.
        if (!m_reportTimer->isActive())
            m_reportTimer->start(int(m_timings.progressIntervalMs - since));
        return;
    }
    m_reportTimer->stop();
    m_sinceReport.start();
    QMetaObject::invokeMethod(
        m_owner,
        [owner = m_owner, written = m_written, expected = m_target.sizeBytes] {
            owner->onProgress(written, expected);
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
    if (m_thread) {
        LKTransfer* transfer = m_transfer;
        // Torn down on its own thread, where its network objects live.
        QMetaObject::invokeMethod(
            transfer,
            [transfer, &unclaimed] {
                unclaimed = transfer->finishedArchive();
                delete transfer;
            },
            Qt::BlockingQueuedConnection);
        m_thread->quit();
        m_thread->wait();
        delete m_thread;
    }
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
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("download"));
    m_transfer = new LKTransfer(this, m_target, m_timings);
    m_transfer->moveToThread(m_thread);
    m_thread->start();
    QMetaObject::invokeMethod(
        m_transfer, [transfer = m_transfer] { transfer->begin(); }, Qt::QueuedConnection);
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
        QMetaObject::invokeMethod(
            m_transfer, [transfer = m_transfer, keepPartial] { transfer->cancel(keepPartial); },
            Qt::QueuedConnection);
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
