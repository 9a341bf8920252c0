/*
 * Plays the server for the launcher tests and prepares what a launcher finds on disk. The
 * constructor sets the environment and installs one request handler, which reads index,
 * indexStatus, indexEnvelope and archives at each request, so a test changes the answers by
 * assigning those members. make() picks a new settings file and base folder, and installGame()
 * writes into the folder of the latest make(), so it has to come after it. The free functions
 * build the index and the zip that tests publish.
 */
#include "appfixture.h"

#include "testzip.h"

#include <QDir>
#include <QFile>
#include <QSslSocket>
#include <QTimer>

AppFixture::AppFixture()
{
    // The launcher's own temporary files (archives) land here, so tests can look for leftovers.
    qputenv("TMPDIR", m_temp.path().toLocal8Bit());
    // Set before make() can create a launcher, because the launcher decides its server only once.
    qputenv("BOISKOR_LAUNCHER_SERVER", m_server.baseUrl().toLatin1());
    m_server.setHandler([this](const LKHttpRequest& request, QSslSocket* socket) {
        static const QByteArray builds = "/assets/builds/";
        if (request.path == "/v1/downloads") {
            LKHttpsServer::respond(socket, indexStatus, index,
                                   {{"Content-Type", "application/json"}});
            return;
        }
        // Without an envelope the request falls through: its path lacks the builds prefix, so it
        // gets the 404 below.
        if (request.path == "/v1/downloads.sig" && !indexEnvelope.isEmpty()) {
            LKHttpsServer::respond(socket, 200, indexEnvelope);
            return;
        }
        // Cut out before the prefix is checked. For a shorter path mid() gives an empty array, and
        // the next condition refuses the request anyway.
        const QString name = QString::fromUtf8(request.path.mid(builds.size()));
        if (!request.path.startsWith(builds) || !archives.contains(name)) {
            LKHttpsServer::respond(socket, 404, "not found\n");
            return;
        }
        // A copy: the delayed answer captures it and still sends these bytes if the test has
        // changed the hash by then.
        const Archive archive = archives.value(name);
        if (archive.served) {
            lkServeArchive(archive.served)(request, socket);
            return;
        }
        switch (archive.mode) {
        case Archive::normal:
            LKHttpsServer::respond(socket, archive.status, archive.bytes);
            break;
        case Archive::noLength:
            LKHttpsServer::respond(socket, archive.status, archive.bytes, {}, false);
            break;
        case Archive::closeMidway:
            // The head promises the full size and half the bytes follow, so the abort 200 ms later
            // leaves the client short.
            LKHttpsServer::writeHead(socket, archive.status, archive.bytes.size());
            socket->write(archive.bytes.left(archive.bytes.size() / 2));
            socket->flush();
            QTimer::singleShot(200, socket, [socket] { socket->abort(); });
            break;
        case Archive::delayed:
            // With the socket as context the timer's answer is dropped if the socket is destroyed
            // within the 700 ms.
            QTimer::singleShot(700, socket, [socket, archive] {
                LKHttpsServer::respond(socket, archive.status, archive.bytes);
            });
            break;
        case Archive::stall:
            // Announces the whole archive, sends a little and then waits.
            LKHttpsServer::writeHead(socket, archive.status, archive.bytes.size());
            socket->write(archive.bytes.left(16));
            break;
        }
    });
}

std::unique_ptr<Launcher> AppFixture::make(bool autoUpdate, Launcher::Options options)
{
    // The first call uses "settings-1.ini" and "base-1", the second "settings-2.ini" and "base-2",
    // so no launcher meets an earlier one's files.
    ++m_count;
    m_settings = std::make_unique<LKSettings>(
        m_root.filePath(QStringLiteral("settings-%1.ini").arg(m_count)));
    m_baseDir = m_root.filePath(QStringLiteral("base-%1").arg(m_count));
    QDir().mkpath(m_baseDir);
    m_settings->setBaseDir(m_baseDir);
    m_settings->setAutoUpdate(autoUpdate);
    return std::make_unique<Launcher>(*m_settings, options);
}

void AppFixture::installGame(const QByteArray& record)
{
    const QString app = gameDir() + QStringLiteral("/Boiskor.app");
    QDir().mkpath(app);
    QFile run(app + QStringLiteral("/AppRun"));
    run.open(QIODevice::WriteOnly);
    run.write(
        "#!/bin/sh\n[ -z \"$BOISKOR_TEST_MARKER\" ] || echo started > \"$BOISKOR_TEST_MARKER\"\n");
    run.close();
    // Added to the bits the file already has, so it stays readable and writable.
    run.setPermissions(run.permissions() | QFile::ExeOwner | QFile::ExeUser);
    if (!record.isEmpty()) {
        QFile state(gameDir() + QStringLiteral("/.launcher.json"));
        state.open(QIODevice::WriteOnly);
        state.write(record);
    }
}

void AppFixture::publishStallingBuild()
{
    index = lkTestIndex({lkTestBuild("new", "2026-10-18T08:24:00Z", "stall.zip", 100000)});
    archives.insert("stall.zip", {QByteArray(100000, 's'), 200, Archive::stall});
}

LKBuild lkTestBuild(const QString& uuid, const QString& buildTime, const QString& filename,
                    qint64 size, const QString& platform)
{
    return LKBuild{platform, uuid, buildTime, filename, size};
}

QByteArray lkTestIndex(const QList<LKBuild>& builds, const QByteArray& changelogJson)
{
    QByteArray json = "{\"builds\":[";
    for (qsizetype i = 0; i < builds.size(); ++i) {
        const LKBuild& b = builds[i];
        if (i)
            json += ',';
        // The four strings go in at one pass, so a "%2" inside one of them stays as it is; the
        // size then fills %5. Nothing is escaped: a quote in a name would break the JSON.
        json +=
            QStringLiteral(
                R"({"platform":"%1","uuid":"%2","buildTime":"%3","filename":"%4","sizeBytes":%5})")
                .arg(b.platform, b.uuid, b.buildTime, b.filename)
                .arg(b.sizeBytes)
                .toUtf8();
    }
    return json + "],\"changelog\":" + changelogJson + "}";
}

QByteArray lkTestGameZip(const QByteArray& extraFileName)
{
    LKTestGame game{.appRun = lkMarkerAppRun};
    if (!extraFileName.isEmpty())
        game.files = {{.path = QString::fromUtf8(extraFileName), .content = "data"}};
    return game.zip();
}

QStringList AppFixture::launcherFiles() const
{
    QStringList files = QDir(launcherDir()).entryList(QDir::Files | QDir::Hidden);
    // Does nothing when there is no lock file, so a folder never locked gives an empty list too.
    files.removeOne(QStringLiteral("lock"));
    return files;
}
