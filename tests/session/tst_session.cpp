#include "archiveserver.h"
#include "install/archive/partial.h"
#include "install/place/lock.h"
#include "install/place/record.h"
#include "platform/globals.h"
#include "release/format.h"
#include "session/session.h"
#include "statustexts.h"
#include "testserver.h"
#include "testtext.h"
#include "testzip.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cstdio>

namespace {

const QString newUuid = QStringLiteral("b-new");
const QString newTime = QStringLiteral("2026-10-18T08:24:00Z");
const QByteArray recordOlder = R"({"uuid":"b-old","buildTime":"2026-10-12T12:32:00Z"})";
const QByteArray recordSame = R"({"uuid":"b-new","buildTime":"2026-10-18T08:24:00Z"})";

QByteArray gameZip()
{
    return LKTestGame{.appRun = lkMarkerAppRun,
                      .files = {{.path = "nowa-mapa.dat", .content = "data"}}}
        .zip();
}

QByteArray publishedIndex(const QString& platform, qint64 size)
{
    return QStringLiteral(R"({"builds":[{"platform":"%1","uuid":"%2","buildTime":"%3",)"
                          R"("filename":"game.zip","sizeBytes":%4}],"changelog":null})")
        .arg(platform, newUuid, newTime)
        .arg(size)
        .toUtf8();
}

} // namespace

class TestSession : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void check_data();
    void check();
    void updateOffered_data();
    void updateOffered();
    void playInstalledGame();
    void playInstallsFirst();
    void stopped_data();
    void stopped();
    void pausedAndResumed_data();
    void pausedAndResumed();
    void limitChangedWhileDownloading_data();
    void limitChangedWhileDownloading();
    void recoveryWaitsForLock_data();
    void recoveryWaitsForLock();

private:
    std::unique_ptr<LKSession> make(const QByteArray& record, bool autoUpdate = false);
    bool checked(LKSession& session);
    void installGame(const QByteArray& record);
    QString marker() const { return m_dir->filePath("marker"); }

    LKTestServer m_server;
    std::shared_ptr<LKServedArchive> m_archive;
    QByteArray m_index;
    bool m_streamed = true;
    int m_indexStatus = 200;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<LKSettings> m_settings;
    LKLocation m_where;
};

void TestSession::initTestCase()
{
    qputenv("TZ", "UTC");
    QVERIFY2(m_server.ok(), qPrintable(m_server.error()));
    qputenv("BOISKOR_LAUNCHER_SERVER", m_server.baseUrl().toLatin1());
    m_server.setHandler([this](const LKHttpRequest& request, QSslSocket* socket) {
        if (request.path == "/v1/downloads")
            LKHttpsServer::respond(socket, m_indexStatus, m_index);
        else if (request.path == "/assets/builds/game.zip")
            lkServeArchive(m_archive)(request, socket);
        else
            LKHttpsServer::respond(socket, 404, "not found\n");
    });
}

void TestSession::init()
{
    m_streamed = true;
    m_archive = std::make_shared<LKServedArchive>();
    m_archive->bytes = gameZip();
    m_archive->etag = "\"v1\"";
    QVERIFY(!m_archive->bytes.isEmpty());
    m_index = publishedIndex(gamePlatform, m_archive->bytes.size());
    m_indexStatus = 200;
    m_dir = std::make_unique<QTemporaryDir>();
    m_where = lkLocation(m_dir->filePath("base"));
    qputenv("BOISKOR_TEST_MARKER", QFile::encodeName(marker()));
}

std::unique_ptr<LKSession> TestSession::make(const QByteArray& record, bool autoUpdate)
{
    m_settings = std::make_unique<LKSettings>(m_dir->filePath("settings.ini"));
    m_settings->setBaseDir(m_where.baseDir);
    m_settings->setAutoUpdate(autoUpdate);
    if (!record.isEmpty())
        installGame(record);
    LKSession::Options options;
    options.update.timings.retryDelaysMs = {};
    options.update.streamed = m_streamed;
    auto session = std::make_unique<LKSession>(*m_settings, options);
    session->start();
    return session;
}

void TestSession::installGame(const QByteArray& record)
{
    QDir().mkpath(m_where.appPath);
    QFile run(m_where.appPath + "/AppRun");
    run.open(QIODevice::WriteOnly);
    run.write(lkMarkerAppRun);
    run.setPermissions(run.permissions() | QFile::ExeOwner);
    run.close();
    QFile state(m_where.statePath);
    state.open(QIODevice::WriteOnly);
    state.write(record);
}

bool TestSession::checked(LKSession& session)
{
    QSignalSpy finished(&session, &LKSession::operationFinished);
    session.check();
    return QTest::qWaitFor(
        [&] {
            for (const auto& call : finished)
                if (call.at(0).value<LKSession::Operation>() == LKSession::Operation::check)
                    return true;
            return false;
        },
        10000);
}

void TestSession::check_data()
{
    QTest::addColumn<QByteArray>("record"); // empty: nothing installed
    QTest::addColumn<QString>("server");    // "up", "down" or "other platform"
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("availability");
    QTest::addColumn<bool>("toInstall");

    const int ok = int(LKStatus::State::ok);
    const int error = int(LKStatus::State::error);
    QTest::newRow("current") << recordSame << "up" << true << ok << statusText::upToDate
                             << "current" << false;
    QTest::newRow("newer") << recordOlder << "up" << true << ok << statusText::newerBuild << "newer"
                           << true;
    QTest::newRow("not installed")
        << QByteArray() << "up" << true << ok << statusText::notInstalled << "notInstalled" << true;
    QTest::newRow("server down") << recordOlder << "down" << false << error << statusText::noServer
                                 << "notInstalled" << false;
    QTest::newRow("no build for the platform")
        << QByteArray() << "other platform" << false << error
        << statusText::noGameFor(lkPlatformInText()) << "notInstalled" << false;
}

void TestSession::check()
{
    QFETCH(QByteArray, record);
    QFETCH(QString, server);
    QFETCH(bool, ok);
    QFETCH(int, state);
    QFETCH(QString, title);
    QFETCH(QString, availability);
    QFETCH(bool, toInstall);
    if (server == "down")
        m_indexStatus = 503;
    else if (server == "other platform")
        // The other desktop's key: a Linux launcher passes macOS builds over, and the reverse.
        m_index = publishedIndex(gamePlatform == "linux" ? "macos" : "linux", 1000);
    auto session = make(record, true);
    QSignalSpy finished(session.get(), &LKSession::operationFinished);
    QSignalSpy statuses(session.get(), &LKSession::statusChanged);
    session->check();
    QVERIFY(session->operation() == LKSession::Operation::check);
    QCOMPARE(LKText(session->status().title), LKText(statusText::checking));
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
    QCOMPARE(finished.first().at(0).value<LKSession::Operation>(), LKSession::Operation::check);
    QCOMPARE(finished.first().at(1).toBool(), ok);
    // The check's own verdict (an automatic update may have followed it at once).
    const auto verdict = std::find_if(statuses.cbegin(), statuses.cend(), [&](const auto& call) {
        return call.first().template value<LKStatus>().title == title;
    });
    QStringList titles;
    for (const auto& call : statuses)
        titles << call.first().value<LKStatus>().title;
    QVERIFY2(
        verdict != statuses.cend(),
        qPrintable(QStringLiteral("no „%1” among the titles seen:").arg(title) + lkLines(titles)));
    QCOMPARE(int(verdict->first().value<LKStatus>().state), state);
    QCOMPARE(statuses.last().first().value<LKStatus>(), session->status());
    QCOMPARE(session->build().has_value(), server == "up");
    QCOMPARE(lkAvailabilityName(session->availability()), availability);
    QCOMPARE(session->hasBuildToInstall(), toInstall);
    // With automatic updates on, only a known older version starts an update at once.
    QCOMPARE(session->busy(), availability == "newer");
    if (session->busy()) {
        session->cancel();
        QTRY_VERIFY_WITH_TIMEOUT(!session->busy(), 10000);
    }
}

void TestSession::updateOffered_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<bool>("offered");
    QTest::newRow("newer build") << recordOlder << true;
    QTest::newRow("unknown version") << QByteArray(R"({"uuid":"","buildTime":""})") << true;
    QTest::newRow("unreadable record") << QByteArray("not json") << true;
    QTest::newRow("current") << recordSame << false;
    QTest::newRow("installed is newer")
        << QByteArray(R"({"uuid":"b-later","buildTime":"2026-11-01T10:00:00Z"})") << false;
}

void TestSession::updateOffered()
{
    QFETCH(QByteArray, record);
    QFETCH(bool, offered);
    auto session = make(record);
    QVERIFY(!session->offersUpdate()); // nothing is known before a check
    QVERIFY(checked(*session));
    QCOMPARE(session->offersUpdate(), offered);
    QVERIFY(!session->busy()); // the switch is off
    const qsizetype requests = m_archive->requests.size();
    session->checkOrUpdate();
    QCOMPARE(session->busy(), offered);
    if (!offered) {
        QVERIFY(session->operation() == LKSession::Operation::check); // asks the server again
        QVERIFY(checked(*session));
        return;
    }
    QCOMPARE(LKText(session->status().title), LKText(statusText::downloading));
    QTRY_VERIFY_WITH_TIMEOUT(!session->busy(), 20000);
    QCOMPARE(session->installed()->uuid, newUuid);
    QCOMPARE(lkLoadInstalled(m_where)->uuid, newUuid);
    QCOMPARE(session->progress().fraction, 1.0);
    QCOMPARE(LKText(session->progress().text), LKText(statusText::installed));
    QVERIFY(!session->offersUpdate());
    // The archive's tail with its directory, then its entries.
    QCOMPARE(m_archive->requests.size(), requests + 2);
    QVERIFY(!QFile::exists(marker())); // an update never starts the game
}

void TestSession::playInstalledGame()
{
    auto session = make(recordOlder);
    QSignalSpy finished(session.get(), &LKSession::operationFinished);
    session->play(); // Play never updates, and needs no server
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(finished.first().at(0).value<LKSession::Operation>(), LKSession::Operation::launch);
    QVERIFY(finished.first().at(1).toBool());
    QTRY_VERIFY(QFile::exists(marker()));
    QVERIFY(!session->build());

    // A game that cannot start says why.
    QFile::setPermissions(m_where.appPath + "/AppRun", QFile::ReadOwner | QFile::WriteOwner);
    finished.clear();
    session->play();
    QTRY_COMPARE(finished.size(), 1);
    QVERIFY(!finished.first().at(1).toBool());
    QCOMPARE(LKText(session->status().title), LKText(statusText::startFailed));
}

void TestSession::playInstallsFirst()
{
    auto session = make({});
    QSignalSpy finished(session.get(), &LKSession::operationFinished);
    session->play(); // nothing known yet: a check
    QVERIFY(session->operation() == LKSession::Operation::check);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
    QVERIFY(!session->busy());

    session->play(); // a build known: installs it, then starts it
    QVERIFY(session->busy());
    QVERIFY(session->playAfterInstall());
    QCOMPARE(session->progress().versionLine, QString("Wersja brak → 2026-10-18 08:24"));
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 3, 20000);
    QTRY_VERIFY(QFile::exists(marker()));
    QCOMPARE(finished.at(1).at(0).value<LKSession::Operation>(), LKSession::Operation::install);
    QCOMPARE(finished.at(2).at(0).value<LKSession::Operation>(), LKSession::Operation::launch);
    QCOMPARE(session->installed()->uuid, newUuid);
}

void TestSession::stopped_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::newRow("Cancel removes the partial") << true;
    QTest::newRow("closing keeps it") << false;
}

void TestSession::stopped()
{
    QFETCH(bool, cancel);
    m_archive->bytes = QByteArray(300000, 'x');
    m_archive->faults = {{LKServedArchive::FaultKind::stall, 100000}};
    m_index = publishedIndex(gamePlatform, m_archive->bytes.size());
    m_streamed = false; // the partial download's fate
    auto session = make(recordOlder);
    QVERIFY(checked(*session));
    QSignalSpy progress(session.get(), &LKSession::downloadProgress);
    QVERIFY(session->update(false));
    QTRY_VERIFY_WITH_TIMEOUT(!progress.isEmpty() && progress.last().at(0).toLongLong() >= 100000,
                             20000);
    QCOMPARE(LKText(session->progress().text),
             LKText(statusText::downloadingFiles + "0 MB z 0 MB"));
    cancel ? session->cancel() : session->stop();
    QTRY_VERIFY_WITH_TIMEOUT(!session->busy(), 10000);
    QCOMPARE(LKText(session->status().title), LKText(statusText::downloadCancelled));
    QCOMPARE(LKText(session->status().note), LKText(statusText::gameUnchanged));
    QCOMPARE(LKText(session->progress().text), LKText(statusText::cancelled));
    QCOMPARE(session->lastUpdate().error, LKUpdateError::cancelled);
    const QStringList partials =
        QDir(m_where.launcherDir).entryList({"*.zip.part*"}, QDir::Files | QDir::Hidden);
    QCOMPARE(partials.isEmpty(), cancel);
    // The game on disk is untouched.
    QCOMPARE(lkLoadInstalled(m_where)->uuid, QString("b-old"));
    QVERIFY(!QFile::exists(m_where.gameDir + "/nowa-mapa.dat"));

    // The next start says how much of the download is kept.
    session.reset();
    auto next = make(recordOlder);
    QVERIFY(checked(*next));
    const qint64 kept = QFileInfo(lkPartialPath(m_where.launcherDir, newUuid)).size();
    const QString keptNote = lkKeptDownloadNote(kept, m_archive->bytes.size());
    QVERIFY2(next->status().note.endsWith(keptNote) != cancel, qPrintable(next->status().note));
    if (!cancel)
        QVERIFY2(kept >= 100000, qPrintable(keptNote));
}

void TestSession::pausedAndResumed_data()
{
    QTest::addColumn<bool>("streamed");
    QTest::newRow("entries while they arrive") << true;
    QTest::newRow("the whole archive first") << false;
}

// The limit from the settings keeps the download running long enough to pause it; no retry
// is allowed, so a pause taken for a drop fails the update.
void TestSession::pausedAndResumed()
{
    QFETCH(bool, streamed);
    m_streamed = streamed;
    m_archive->bytes =
        LKTestGame{.dataFiles = 1, .dataSize = 2 * 1024 * 1024, .deflateEvery = 3}.zip();
    const qint64 total = m_archive->bytes.size();
    m_index = publishedIndex(gamePlatform, total);
    m_settings = std::make_unique<LKSettings>(m_dir->filePath("settings.ini"));
    m_settings->setLimitRate(512 * 1024);
    auto session = make(recordOlder);
    QCOMPARE(session->limitRate(), 512 * 1024);
    QVERIFY(checked(*session));
    QSignalSpy progress(session.get(), &LKSession::downloadProgress);
    QVERIFY(!session->downloading());
    QVERIFY(session->update(false));
    QVERIFY(session->downloading());
    QTRY_VERIFY_WITH_TIMEOUT(!progress.isEmpty() && progress.last().at(0).toLongLong() >= 300000,
                             20000);
    const qint64 startsBefore = m_archive->rangeStarts.size();
    const qint64 requestStart = streamed ? m_archive->rangeStarts.value(startsBefore - 1) : 0;
    session->setPaused(true);
    QVERIFY(session->paused());
    // The connection closes within moments; from then on nothing flows.
    QTest::qWait(1000);
    const qint64 sent = m_archive->bodyBytesSent;
    QTest::qWait(1000);
    QCOMPARE(m_archive->bodyBytesSent, sent);
    QCOMPARE(m_archive->rangeStarts.size(), startsBefore);
    QVERIFY(session->busy());
    const qint64 written = progress.last().at(0).toLongLong();
    QVERIFY2(written < total, qPrintable(QString::number(written)));
    QCOMPARE(LKText(session->progress().text), LKText(lkPausedText(written, total)));

    session->setPaused(false);
    QVERIFY(!session->paused());
    QTRY_VERIFY_WITH_TIMEOUT(!session->busy(), 30000);
    QCOMPARE(session->lastUpdate().error, LKUpdateError::none);
    QCOMPARE(session->installed()->uuid, newUuid);
    // One request after the pause, from the exact next byte, under the same validator.
    const QList<qint64> starts = m_archive->rangeStarts;
    QVERIFY2(starts.size() > startsBefore, qPrintable(QString::number(starts.size())));
    QCOMPARE(starts.at(startsBefore) - requestStart, written);
    const QByteArray range = "bytes=" + QByteArray::number(starts.at(startsBefore)) + '-';
    const auto resumed =
        std::find_if(m_archive->requests.cbegin(), m_archive->requests.cend(),
                     [&](const LKHttpRequest& r) { return r.headers["range"].startsWith(range); });
    QVERIFY2(resumed != m_archive->requests.cend(), range.constData());
    QCOMPARE(resumed->headers.value("if-range"), QByteArray("\"v1\""));
    QVERIFY(!session->paused());
}

void TestSession::limitChangedWhileDownloading_data()
{
    QTest::addColumn<qint64>("newLimit");
    QTest::addColumn<bool>("resent");
    QTest::newRow("a higher limit: sent again from the next byte")
        << qint64(2 * 1024 * 1024) << true;
    QTest::newRow("no limit: sent again from the next byte") << qint64(0) << true;
    QTest::newRow("the same limit: the request goes on") << qint64(512 * 1024) << false;
}

// The whole archive in one request, so every request after the first is the limit's doing.
void TestSession::limitChangedWhileDownloading()
{
    QFETCH(qint64, newLimit);
    QFETCH(bool, resent);
    m_streamed = false;
    m_archive->bytes =
        LKTestGame{.dataFiles = 1, .dataSize = 2 * 1024 * 1024, .deflateEvery = 3}.zip();
    const qint64 total = m_archive->bytes.size();
    m_index = publishedIndex(gamePlatform, total);
    m_settings = std::make_unique<LKSettings>(m_dir->filePath("settings.ini"));
    m_settings->setLimitRate(512 * 1024);
    auto session = make(recordOlder);
    QVERIFY(checked(*session));
    QSignalSpy progress(session.get(), &LKSession::downloadProgress);
    QVERIFY(session->update(false));
    QTRY_VERIFY_WITH_TIMEOUT(!progress.isEmpty() && progress.last().at(0).toLongLong() >= 300000,
                             20000);
    const qint64 written = progress.last().at(0).toLongLong();
    QCOMPARE(m_archive->requests.size(), 1);

    session->setLimitRate(newLimit);
    QCOMPARE(session->limitRate(), newLimit);
    QCOMPARE(m_settings->limitRate(), newLimit);
    QTRY_VERIFY_WITH_TIMEOUT(!session->busy(), 30000);
    QCOMPARE(session->lastUpdate().error, LKUpdateError::none);
    QCOMPARE(session->installed()->uuid, newUuid);
    QVERIFY(!session->paused());

    const QList<qint64> starts = m_archive->rangeStarts;
    QCOMPARE(m_archive->requests.size(), resent ? 2 : 1);
    if (!resent) {
        QCOMPARE(m_archive->bodyBytesSent, total);
        return;
    }
    // From the byte the transfer had taken when it was dropped, under the same validator: at
    // or after what was written at the change, before the end.
    QCOMPARE(starts.size(), 1);
    QVERIFY2(starts.first() >= written && starts.first() < total,
             qPrintable(QStringLiteral("resent from %1, %2 of %3 written at the change")
                            .arg(starts.first())
                            .arg(written)
                            .arg(total)));
    const LKHttpRequest& again = m_archive->requests.at(1);
    QCOMPARE(again.headers.value("range"), "bytes=" + QByteArray::number(starts.first()) + '-');
    QCOMPARE(again.headers.value("if-range"), QByteArray("\"v1\""));
}

void TestSession::recoveryWaitsForLock_data()
{
    QTest::addColumn<bool>("heldElsewhere");
    // A second launcher (or a --check) starting while the first one installs.
    QTest::newRow("another process installs: nothing removed") << true;
    QTest::newRow("nobody holds the lock: leftovers removed") << false;
}

void TestSession::recoveryWaitsForLock()
{
    QFETCH(bool, heldElsewhere);
    installGame(recordOlder);
    // What a running installation has in progress: its unpacked files and its archive.
    QVERIFY(QDir().mkpath(m_where.stagingDir + "/Boiskor.app"));
    QVERIFY(QDir().mkpath(m_where.newDir + "/Boiskor.app"));
    QVERIFY(QDir().mkpath(m_where.launcherDir));
    const QString archive = m_where.launcherDir + "/" + newUuid + ".zip";
    for (const QString& file : {m_where.stagingDir + "/Boiskor.app/AppRun",
                                m_where.newDir + "/Boiskor.app/AppRun", archive}) {
        QFile made(file);
        QVERIFY(made.open(QIODevice::WriteOnly));
        made.write("in progress");
    }

    QProcess holder;
    if (heldElsewhere) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LK_HOLD_LOCK", m_where.launcherDir);
        holder.setProcessEnvironment(environment);
        holder.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(holder.waitForReadyRead(10000));
        QCOMPARE(holder.readLine(), QByteArray("locked\n"));
    }
    auto session = make({});
    if (heldElsewhere) {
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(10000));
        QCOMPARE(holder.exitCode(), 0);
    }
    for (const QString& file : {m_where.stagingDir + "/Boiskor.app/AppRun",
                                m_where.newDir + "/Boiskor.app/AppRun", archive})
        QCOMPARE(QFile::exists(file), heldElsewhere);
    // The installed game is read either way.
    QVERIFY(session->installed());
    QCOMPARE(session->installed()->uuid, QString("b-old"));
}

// The other process of recoveryWaitsForLock: holds the folder lock until its input closes.
static int holdLock(const QString& launcherDir)
{
    LKError error;
    const auto lock = LKFolderLock::take(launcherDir, &error);
    if (!lock) {
        std::printf("busy\n");
        return 3;
    }
    std::printf("locked\n");
    std::fflush(stdout);
    char c;
    while (std::fread(&c, 1, 1, stdin) == 1) {
    }
    return 0;
}

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsSet("LK_HOLD_LOCK"))
        return holdLock(qEnvironmentVariable("LK_HOLD_LOCK"));
    QCoreApplication app(argc, argv);
    TestSession test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_session.moc"
