#pragma once

#include "app/launcher.h"
#include "archiveserver.h"
#include "platform/globals.h"
#include "testserver.h"
#include "ui/label.h"

#include <QByteArrayView>
#include <QHash>
#include <QTemporaryDir>
#include <QWidget>
#include <algorithm>
#include <memory>

// One release server on loopback for the whole test process (the launcher decides its server
// once), with what it serves changeable between tests, plus launchers with their own
// settings and base folder.
class AppFixture
{
public:
    struct Archive
    {
        enum Mode { normal, noLength, closeMidway, stall, delayed };
        QByteArray bytes;
        int status = 200;
        Mode mode = normal;
        // When set, answers instead (ranges, validators, drops); bytes and mode are unused.
        std::shared_ptr<LKServedArchive> served = nullptr;
    };

    AppFixture();

    bool ok() const { return m_server.ok(); }
    QString error() const { return m_server.error(); }
    // For a launcher run as a process against this server.
    QString serverUrl() const { return m_server.baseUrl(); }
    QString caFile() const { return m_server.certificates().caFile; }

    // What the server answers.
    QByteArray index;
    int indexStatus = 200;
    // The index's envelope at /v1/downloads.sig; empty: 404.
    QByteArray indexEnvelope;
    QHash<QString, Archive> archives;

    // A launcher with fresh settings ("auto" as given) and a fresh, empty base folder.
    std::unique_ptr<Launcher> make(bool autoUpdate = false, Launcher::Options options = {});
    LKSettings& settings() { return *m_settings; }
    QString baseDir() const { return m_baseDir; }
    QString gameDir() const { return m_baseDir + QStringLiteral("/Boiskor"); }
    QString tempDir() const { return m_temp.path(); }
    QString launcherDir() const { return m_baseDir + QStringLiteral("/.Boiskor-launcher"); }
    // What the launcher keeps in its folder besides the lock file every installation uses.
    QStringList launcherFiles() const;
    qsizetype requestCount() { return m_server.server().requests().size(); }
    // Only the requests whose path starts so: the index, or the archives.
    qsizetype requestCount(QByteArrayView pathPrefix)
    {
        const QList<LKHttpRequest> seen = m_server.server().requests();
        return std::count_if(seen.cbegin(), seen.cend(), [&](const LKHttpRequest& request) {
            return request.path.startsWith(pathPrefix);
        });
    }

    // An executable Boiskor.app (a script writing a marker) and, when given, a record.
    void installGame(const QByteArray& record = {});
    // Publishes the build "new" alone, its archive "stall.zip" (100000 bytes) never sent in
    // full: the download stays running for as long as a test needs.
    void publishStallingBuild();

private:
    QTemporaryDir m_root;
    QTemporaryDir m_temp;
    LKTestServer m_server;
    std::unique_ptr<LKSettings> m_settings;
    QString m_baseDir;
    int m_count = 0;
};

LKBuild lkTestBuild(const QString& uuid, const QString& buildTime,
                    const QString& filename = "game.zip", qint64 size = 1000,
                    const QString& platform = gamePlatform);
QByteArray lkTestIndex(const QList<LKBuild>& builds, const QByteArray& changelogJson = "null");
// A zip holding Boiskor/Boiskor.app/AppRun, an executable script that writes "started" into
// the file named by BOISKOR_TEST_MARKER when set.
QByteArray lkTestGameZip(const QByteArray& extraFileName = {});

template <typename T> T* lkControl(Launcher& launcher, const char* name)
{
    return launcher.window()->findChild<T*>(QLatin1String(name));
}
inline QString lkText(Launcher& launcher, const char* name)
{
    auto* label = lkControl<LKLabel>(launcher, name);
    return label ? label->text() : QStringLiteral("<missing %1>").arg(QLatin1String(name));
}
