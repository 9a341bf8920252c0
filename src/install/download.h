#pragma once

#include "platform/error.h"

#include <QFile>
#include <QObject>
#include <QPointer>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

// One HTTPS GET of a build archive, streamed into "bk-launcher-<uuid>.zip" in the temporary
// folder. Ends with exactly one of archiveReady or failed, always after start() has
// returned. A failed or cancelled download leaves no file behind; the file of a completed
// response belongs to the receiver of archiveReady.
class LKDownload : public QObject
{
    Q_OBJECT
public:
    LKDownload(QNetworkAccessManager& network, const QUrl& url, int idleTimeoutMs = 60000,
               QObject* parent = nullptr);
    ~LKDownload() override;

    // Only the first call starts anything.
    void start();
    // Ends a running download with the cancellation error (-999); does nothing once the
    // outcome is known.
    void cancel();

signals:
    // expected is 0 or less when the server sent no length.
    void progress(qint64 written, qint64 expected);
    // The response completed; httpStatus is the final HTTP status, 0 when there is none.
    void archiveReady(const QString& path, int httpStatus);
    void failed(const LKError& error);

private:
    void onReadyRead();
    void onFinished();
    void discardFile();
    void finishFailed(const LKError& error);

    QNetworkAccessManager& m_network;
    QUrl m_url;
    int m_idleTimeoutMs;
    QFile m_file;
    QPointer<QNetworkReply> m_reply;
    std::optional<LKError> m_writeError;
    qint64 m_written = 0;
    bool m_started = false;
    bool m_cancelled = false;
    bool m_done = false;
    bool m_handedOver = false;
};
