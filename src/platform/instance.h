#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

// One launcher window per user and profile. The first start holds a lock file and listens
// on a local socket; a later start connects, asks it to come to the front and ends. Both
// live in the user's runtime folder and are named after the settings file, so a separate
// profile (another XDG_CONFIG_HOME) is a separate instance.
class LKSingleInstance : public QObject
{
    Q_OBJECT
public:
    enum class Role {
        primary,    // this process runs the window
        handedOver, // another one runs it and has been asked to come to the front
        failed,     // neither could be arranged; the caller may run anyway
    };

    // settingsPath names the profile; runtimeDir holds the lock and the socket.
    LKSingleInstance(const QString& settingsPath, const QString& runtimeDir,
                     QObject* parent = nullptr);
    ~LKSingleInstance() override;

    Role claim();
    QString socketPath() const { return m_socketPath; }

signals:
    // A later start asked this one to bring its window to the front.
    void activationRequested();

private:
    bool handOver();

    QString m_socketPath;
    QLockFile m_lock;
    std::unique_ptr<QLocalServer> m_server;
};
