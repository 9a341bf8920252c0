#include "download.h"

#include "platform/mainqueue.h"
#include "platform/networkerror.h"
#include "platform/paths.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUuid>
#include <cerrno>

namespace {

// Qt turns a 4xx/5xx status into a reply error; those are still complete responses.
bool isHttpStatusError(QNetworkReply::NetworkError error)
{
    return (error >= QNetworkReply::ContentAccessDenied &&
            error <= QNetworkReply::UnknownContentError) ||
           (error >= QNetworkReply::InternalServerError &&
            error <= QNetworkReply::UnknownServerError);
}

// QFile keeps no errno of its own; fall back to its error kind.
int writeErrno(const QFile& file)
{
    if (errno != 0)
        return errno;
    return file.error() == QFileDevice::PermissionsError ? EACCES : EIO;
}

} // namespace

LKDownload::LKDownload(QNetworkAccessManager& network, const QUrl& url, int idleTimeoutMs,
                       QObject* parent)
    : QObject(parent), m_network(network), m_url(url), m_idleTimeoutMs(idleTimeoutMs)
{}

LKDownload::~LKDownload()
{
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
    // An archive that never reached anyone must not be left behind.
    if (!m_handedOver)
        discardFile();
}

void LKDownload::start()
{
    if (m_started)
        return;
    m_started = true;
    if (m_cancelled) {
        finishFailed(lkNetworkError(QNetworkReply::OperationCanceledError));
        return;
    }

    // An empty answer means the folder is missing; never fall back to the working folder.
    const QString folder = lkTemporaryDir();
    const QString name = QStringLiteral("bk-launcher-%1.zip")
                             .arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    if (folder.isEmpty()) {
        finishFailed(lkPosixError(ENOENT, name));
        return;
    }
    m_file.setFileName(QDir(folder).filePath(name));
    errno = 0;
    // NewOnly: never write through a file or link someone placed under our name.
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
        const LKError error = lkPosixError(writeErrno(m_file), m_file.fileName());
        m_file.setFileName(QString());
        finishFailed(error);
        return;
    }

    QNetworkRequest request(m_url);
    request.setRawHeader("User-Agent", "BoiskorLauncher/1");
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setTransferTimeout(m_idleTimeoutMs);

    m_reply = m_network.get(request);
    connect(m_reply, &QNetworkReply::readyRead, this, &LKDownload::onReadyRead);
    // A redirect's own body is not part of the archive.
    connect(m_reply, &QNetworkReply::redirected, this, [this] {
        m_written = 0;
        if (m_file.isOpen())
            m_file.resize(0);
    });
    connect(m_reply, &QNetworkReply::finished, this, &LKDownload::onFinished);
}

void LKDownload::cancel()
{
    if (m_done || m_cancelled)
        return;
    m_cancelled = true;
    // Aborting finishes the reply, which reports the cancellation.
    if (m_reply && !m_reply->isFinished())
        m_reply->abort();
}

void LKDownload::onReadyRead()
{
    if (m_writeError || !m_reply)
        return;
    const QByteArray data = m_reply->readAll();
    if (data.isEmpty())
        return;
    errno = 0;
    if (m_file.write(data) != data.size()) {
        m_writeError = lkPosixError(writeErrno(m_file), m_file.fileName());
        if (!m_reply->isFinished())
            m_reply->abort();
        return;
    }
    m_written += data.size();
    // Reported per chunk written: Qt's own progress signal is throttled and can hold back
    // the last step of a stalled transfer, and it makes up a total when none was sent.
    bool known = false;
    const qint64 length = m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    emit progress(m_written, known ? length : -1);
}

void LKDownload::onFinished()
{
    if (m_done || !m_reply)
        return;
    // Take what is still buffered before judging the reply.
    if (!m_writeError && !m_cancelled && m_reply->bytesAvailable() > 0)
        onReadyRead();
    if (m_done || !m_reply)
        return;
    QNetworkReply* reply = m_reply;
    m_reply = nullptr;
    reply->deleteLater();

    if (m_writeError) {
        finishFailed(*m_writeError);
        return;
    }
    if (m_cancelled) {
        finishFailed(lkNetworkError(QNetworkReply::OperationCanceledError));
        return;
    }

    const QVariant statusValue = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int status = statusValue.isValid() ? statusValue.toInt() : 0;
    const QNetworkReply::NetworkError error = reply->error();
    if (error != QNetworkReply::NoError && !(statusValue.isValid() && isHttpStatusError(error))) {
        // The transfer time-out aborts the reply like a cancel does; only cancel() cancels.
        finishFailed(lkNetworkError(
            error == QNetworkReply::OperationCanceledError ? QNetworkReply::TimeoutError : error));
        return;
    }

    m_file.close();
    m_done = true;
    const QString path = m_file.fileName();
    lkPostMain(this, [this, path, status] {
        m_handedOver = true;
        emit archiveReady(path, status);
    });
}

void LKDownload::discardFile()
{
    if (m_file.fileName().isEmpty())
        return;
    m_file.close();
    m_file.remove();
}

void LKDownload::finishFailed(const LKError& error)
{
    m_done = true;
    discardFile();
    lkPostMain(this, [this, error] { emit failed(error); });
}
