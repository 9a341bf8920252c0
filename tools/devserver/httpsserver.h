#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSslConfiguration>
#include <QSslServer>
#include <functional>

class QSslSocket;

struct LKHttpRequest
{
    QByteArray method;
    QByteArray path;
    QHash<QByteArray, QByteArray> headers; // names in lower case
};

// A small HTTPS/1.1 server on 127.0.0.1 for tests only: they inject faults through it that
// nginx cannot be made to show (stalls, cut connections, lying lengths, odd statuses). The
// launcher is run against nginx (scripts/release-nginx.sh). Each connection carries one
// request; the handler answers on the socket (respond, or raw writes for odd cases).
class LKHttpsServer : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<void(const LKHttpRequest&, QSslSocket*)>;

    explicit LKHttpsServer(QObject* parent = nullptr);

    // Listens on 127.0.0.1; port 0 picks a free one. Returns false with a reason on failure.
    bool listen(const QString& certFile, const QString& keyFile, quint16 port, QString* error);
    quint16 port() const;
    QString baseUrl() const; // "https://127.0.0.1:<port>"

    void setHandler(Handler handler) { m_handler = std::move(handler); }
    QList<LKHttpRequest> requests() const { return m_requests; }

    // A whole answer; the connection closes after it.
    static void respond(QSslSocket* socket, int status, const QByteArray& body,
                        const QList<QPair<QByteArray, QByteArray>>& headers = {},
                        bool withContentLength = true);
    // A status line and headers only; the caller writes the body.
    static void writeHead(QSslSocket* socket, int status, qint64 contentLength,
                          const QList<QPair<QByteArray, QByteArray>>& headers = {});
    // Streams a file in chunks without holding it in memory.
    static void sendFile(QSslSocket* socket, const QString& path, const QByteArray& contentType);

    // A handler serving a release folder: "/v1/downloads" from root/downloads.json, its
    // envelope "/v1/downloads.sig" from root/downloads.sig and "/assets/builds/<name>" from
    // root/builds/<name>.
    static Handler folderHandler(const QString& root);

signals:
    void requestReceived(const LKHttpRequest& request);

private:
    void onConnection();

    QSslServer m_server;
    Handler m_handler;
    QList<LKHttpRequest> m_requests;
};
