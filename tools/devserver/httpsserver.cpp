/*
 * Answers HTTPS requests on the loopback address, one per connection. Each accepted socket
 * collects bytes until the blank line that ends the headers; the parsed request is then recorded,
 * announced by signal and passed to the handler, or answered with 404 when none is set. Handlers
 * reply through the static helpers, which write to the socket and close it once the data is sent.
 * folderHandler supplies a ready-made handler that maps fixed URL paths to files in a release
 * folder.
 */
#include "httpsserver.h"

#include <QFile>
#include <QFileInfo>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <memory>

LKHttpsServer::LKHttpsServer(QObject* parent) : QObject(parent)
{
    connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, &LKHttpsServer::onConnection);
}

bool LKHttpsServer::listen(const QString& certFile, const QString& keyFile, quint16 port,
                           QString* error)
{
    QFile cert(certFile);
    QFile key(keyFile);
    if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the certificate or the key");
        return false;
    }
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(QSslCertificate(&cert, QSsl::Pem));
    // The key is read as RSA, matching what lkMakeDevCertificates generates; a key of another type
    // would not load.
    config.setPrivateKey(QSslKey(&key, QSsl::Rsa, QSsl::Pem));
    // Clients are not asked for a certificate of their own.
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_server.setSslConfiguration(config);
    if (!m_server.listen(QHostAddress::LocalHost, port)) {
        *error = m_server.errorString();
        return false;
    }
    return true;
}

quint16 LKHttpsServer::port() const
{
    // With port 0 passed to listen, the real number is known only after listen succeeds, so
    // baseUrl is useful only from then on.
    return m_server.serverPort();
}

QString LKHttpsServer::baseUrl() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(port());
}

void LKHttpsServer::onConnection()
{
    // One signal may stand for several waiting connections, so the queue is emptied each time.
    while (m_server.hasPendingConnections()) {
        auto* socket = qobject_cast<QSslSocket*>(m_server.nextPendingConnection());
        if (!socket)
            continue;
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        // Each connection has its own buffer and flag, shared with the lambda so that they last as
        // long as its connection to the signal.
        auto buffer = std::make_shared<QByteArray>();
        auto handled = std::make_shared<bool>(false);
        connect(socket, &QSslSocket::readyRead, this, [this, socket, buffer, handled] {
            buffer->append(socket->readAll());
            // A request can arrive in pieces, so the search runs over all bytes so far. Once
            // handled is set, later bytes are ignored, which keeps the handler from running twice
            // on one socket.
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (*handled || end < 0)
                return;
            *handled = true;
            const QList<QByteArray> lines = buffer->left(end).split('\n');
            LKHttpRequest request;
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            request.path = first.value(1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines[i].indexOf(':');
                if (colon > 0)
                    request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                           lines[i].mid(colon + 1).trimmed());
            }
            // Recorded before the handler runs, so requests() includes requests whose handler
            // stalls or cuts the connection.
            m_requests.append(request);
            emit requestReceived(request);
            if (m_handler)
                m_handler(request, socket);
            else
                respond(socket, 404, "not found\n");
        });
    }
}

namespace {

// Statuses outside the list get a placeholder phrase: 405 is sent as "HTTP/1.1 405 Status".
// Clients go by the number.
QByteArray reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

} // namespace

void LKHttpsServer::writeHead(QSslSocket* socket, int status, qint64 contentLength,
                              const QList<QPair<QByteArray, QByteArray>>& headers)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n";
    head += "Connection: close\r\n";
    // A negative length leaves the header out, so the client has to read until the connection
    // closes. Zero is still sent as a length.
    if (contentLength >= 0)
        head += "Content-Length: " + QByteArray::number(contentLength) + "\r\n";
    for (const auto& [name, value] : headers)
        head += name + ": " + value + "\r\n";
    head += "\r\n";
    socket->write(head);
}

void LKHttpsServer::respond(QSslSocket* socket, int status, const QByteArray& body,
                            const QList<QPair<QByteArray, QByteArray>>& headers,
                            bool withContentLength)
{
    writeHead(socket, status, withContentLength ? body.size() : -1, headers);
    socket->write(body);
    // disconnectFromHost waits for queued data to be written, so the body is not cut off.
    socket->disconnectFromHost();
}

void LKHttpsServer::sendFile(QSslSocket* socket, const QString& path, const QByteArray& contentType)
{
    auto file = std::make_shared<QFile>(path);
    if (!file->open(QIODevice::ReadOnly)) {
        respond(socket, 404, "not found\n");
        return;
    }
    // The length is fixed here, before the content is read, so the file should not change while it
    // is being sent.
    writeHead(socket, 200, file->size(), {{"Content-Type", contentType}});
    constexpr qint64 chunk = 256 * 1024;
    // Keep a bounded amount queued; refill as the socket drains.
    auto pump = [socket, file] {
        // Both plain and encrypted bytes still waiting count towards the 1 MiB limit. A 600 KiB
        // file is read as 256, 256 and 88 KiB; the next, empty read closes the connection.
        while (socket->encryptedBytesToWrite() + socket->bytesToWrite() < 4 * chunk) {
            const QByteArray data = file->read(chunk);
            if (data.isEmpty()) {
                socket->disconnectFromHost();
                return;
            }
            socket->write(data);
        }
    };
    // The connected copy of pump and the local one share the same QFile, and so its read position.
    // The direct call is needed to start, since the signal fires only after something was written.
    QObject::connect(socket, &QSslSocket::encryptedBytesWritten, socket, pump);
    pump();
}

LKHttpsServer::Handler LKHttpsServer::folderHandler(const QString& root)
{
    // root is captured by value, so the handler does not depend on the caller's string. Paths are
    // compared whole: "/v1/downloads?x=1" matches no route and gets 404.
    return [root](const LKHttpRequest& request, QSslSocket* socket) {
        static const QByteArray buildsPrefix = "/assets/builds/";
        if (request.method != "GET") {
            respond(socket, 405, "method not allowed\n");
        } else if (request.path == "/") {
            // What the launcher's "Strona gry" link opens during development.
            respond(socket, 200,
                    "<!doctype html>\n<html lang=\"pl\"><meta charset=\"utf-8\">"
                    "<title>Boiskor \xe2\x80\x94 serwer deweloperski</title>\n"
                    "<h1>Boiskor</h1>\n<p>Lokalny serwer wyda\xc5\x84 launchera. Indeks "
                    "wyda\xc5\x84: <a href=\"/v1/downloads\">/v1/downloads</a>.</p>\n</html>\n",
                    {{"Content-Type", "text/html; charset=utf-8"}});
        } else if (request.path == "/v1/downloads") {
            sendFile(socket, root + QStringLiteral("/downloads.json"), "application/json");
        } else if (request.path == "/v1/downloads.sig") {
            // The index's signed envelope, when the folder has one; 404 otherwise.
            sendFile(socket, root + QStringLiteral("/downloads.sig"), "application/json");
        } else if (request.path.startsWith(buildsPrefix)) {
            // Decoding comes before the checks, so an encoded slash is seen as well: "a%2Fb.zip"
            // becomes "a/b.zip" and gets 404. The leading dot test also covers "..".
            const QString name = QString::fromUtf8(
                QByteArray::fromPercentEncoding(request.path.mid(buildsPrefix.size())));
            // Plain file names only: nothing outside the builds folder is served.
            if (name.isEmpty() || name.contains(QLatin1Char('/')) ||
                name.startsWith(QLatin1Char('.')))
                respond(socket, 404, "not found\n");
            else
                sendFile(socket, root + QStringLiteral("/builds/") + name, "application/zip");
        } else {
            respond(socket, 404, "not found\n");
        }
    };
}
