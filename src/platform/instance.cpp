/*
 * Decides whether this process becomes the running launcher or hands over to one that already is.
 * claim() tries the lock file: the winner listens on the local socket, and a loser goes through
 * handOver(), which sends one request line and waits for one answer line. The winner accepts and
 * answers through Qt signals, so it replies only while its event loop runs, whereas handOver()
 * blocks and needs none.
 */
#include "instance.h"

#include "log.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>
#include <QThread>

namespace {

// The path is cleaned first, so "/a/../b/x" and "/b/x" give the same name. Sixteen hex digits are
// the first 8 bytes of the hash, which keeps the name short; local socket paths have a tight
// length limit.
QString baseName(const QString& runtimeDir, const QString& settingsPath)
{
    const QByteArray key =
        QCryptographicHash::hash(QDir::cleanPath(settingsPath).toUtf8(), QCryptographicHash::Sha256)
            .toHex()
            .left(16);
    return QDir(runtimeDir)
        .filePath(QStringLiteral("boiskor-launcher-") + QString::fromLatin1(key));
}

const QByteArray raiseRequest = "raise\n";
const QByteArray raiseAnswer = "raised\n";

} // namespace

LKSingleInstance::LKSingleInstance(const QString& settingsPath, const QString& runtimeDir,
                                   QObject* parent)
    : QObject(parent), m_socketPath(baseName(runtimeDir, settingsPath) + QStringLiteral(".socket")),
      m_lock(baseName(runtimeDir, settingsPath) + QStringLiteral(".lock"))
{
    // Held for the whole run: only a dead owner makes it stale, never its age.
    m_lock.setStaleLockTime(0);
}

LKSingleInstance::~LKSingleInstance()
{
    if (m_server)
        m_server->close(); // removes the socket file
}

LKSingleInstance::Role LKSingleInstance::claim()
{
    QDir().mkpath(QFileInfo(m_socketPath).absolutePath());
    if (!m_lock.tryLock(0)) {
        // LockFailedError means another process holds the lock. Other errors mean the lock file
        // itself could not be used, so there is nobody to hand over to.
        if (m_lock.error() != QLockFile::LockFailedError) {
            qCWarning(lkLog) << "Instance lock unusable:" << int(m_lock.error());
            return Role::failed;
        }
        return handOver() ? Role::handedOver : Role::failed;
    }

    // The lock is ours, so a socket file left here belongs to a launcher that died.
    QLocalServer::removeServer(m_socketPath);
    m_server = std::make_unique<QLocalServer>();
    // Must be set before listen(), which applies it to the socket: only the same user may connect.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_socketPath)) {
        qCWarning(lkLog).noquote() << "Cannot listen on" << m_socketPath << m_server->errorString();
        m_server.reset();
        return Role::failed;
    }
    connect(m_server.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                // A request may arrive in pieces; until the newline is there, wait for the next
                // readyRead.
                if (!socket->canReadLine())
                    return;
                if (socket->readLine() == raiseRequest) {
                    // Emitted before the answer is written, so directly connected slots have
                    // finished when the other process reads it.
                    emit activationRequested();
                    socket->write(raiseAnswer);
                    socket->flush();
                }
                socket->disconnectFromServer();
            });
        }
    });
    return Role::primary;
}

bool LKSingleInstance::handOver()
{
    // The first launcher may hold the lock a moment before it listens.
    QLocalSocket socket;
    // With the 100 ms pause and up to 200 ms of connecting, 50 attempts last from about 5 to 15
    // seconds.
    for (int attempt = 0; attempt < 50; ++attempt) {
        socket.connectToServer(m_socketPath);
        if (socket.waitForConnected(200))
            break;
        socket.abort();
        QThread::msleep(100);
    }
    if (socket.state() != QLocalSocket::ConnectedState) {
        qCWarning(lkLog).noquote() << "The running launcher does not answer at" << m_socketPath;
        return false;
    }
    socket.write(raiseRequest);
    if (!socket.waitForBytesWritten(2000))
        return false;
    // Its answer means the window has been raised.
    while (!socket.canReadLine())
        if (!socket.waitForReadyRead(5000))
            return false;
    return socket.readLine() == raiseAnswer;
}
