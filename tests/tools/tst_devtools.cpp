#include "release/fetch.h"
#include "sample_release.h"
#include "testserver.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTest>

class TestDevTools : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void serverAnswers_data();
    void serverAnswers();
    void publishesNewerSampleBuild();
    void publishesSignedRelease();
    void runScriptPrintsOnlyTheLaunchersOutput();

private:
    LKTestServer m_server;
    QTemporaryDir m_root;
    QNetworkAccessManager m_network;
};

void TestDevTools::initTestCase()
{
    QVERIFY2(m_server.ok(), qPrintable(m_server.error()));
    QVERIFY(QDir().mkpath(m_root.filePath("builds")));
    QFile index(m_root.filePath("downloads.json"));
    QVERIFY(index.open(QIODevice::WriteOnly));
    index.write("{\"builds\":[]}");
    index.close();
    m_server.setHandler(LKHttpsServer::folderHandler(m_root.path()));
}

void TestDevTools::serverAnswers_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("contentType");
    QTest::addColumn<QByteArray>("bodyHas");

    // "Strona gry" opens the server's root during development.
    QTest::newRow("root page") << "/" << 200 << "text/html; charset=utf-8"
                               << QByteArray("<a href=\"/v1/downloads\">");
    QTest::newRow("index") << "/v1/downloads" << 200 << "application/json"
                           << QByteArray("{\"builds\":[]}");
    QTest::newRow("no envelope") << "/v1/downloads.sig" << 404 << "" << QByteArray("not found");
    QTest::newRow("other page") << "/about" << 404 << "" << QByteArray("not found");
    QTest::newRow("hidden build file")
        << "/assets/builds/.x.part" << 404 << "" << QByteArray("not found");
}

void TestDevTools::serverAnswers()
{
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(QString, contentType);
    QFETCH(QByteArray, bodyHas);
    QNetworkReply* reply = m_network.get(QNetworkRequest(QUrl(m_server.baseUrl() + path)));
    QTRY_VERIFY(reply->isFinished());
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
    if (!contentType.isEmpty())
        QCOMPARE(reply->header(QNetworkRequest::ContentTypeHeader).toString(), contentType);
    QVERIFY(reply->readAll().contains(bodyHas));
    reply->deleteLater();
}

void TestDevTools::publishesNewerSampleBuild()
{
    // First the sample as configured, then once more: the index names a new, later build.
    QTemporaryDir root;
    QProcess publish;
    publish.start(LK_CMAKE_COMMAND,
                  {"-D", "ZIP=" LK_SAMPLE_GAME_ZIP, "-D", "ROOT=" + root.path(), "-D",
                   "UUID=" LK_SAMPLE_BUILD_UUID, "-D", "BUILD_TIME=" LK_SAMPLE_BUILD_TIME, "-D",
                   "PLATFORM=" LK_SAMPLE_PLATFORM, "-P", LK_PUBLISH_RELEASE_SCRIPT});
    QVERIFY(publish.waitForFinished(60000));
    QCOMPARE(publish.exitCode(), 0);
    publish.start(LK_CMAKE_COMMAND,
                  {"-D", "ZIP=" LK_SAMPLE_GAME_ZIP, "-D", "ROOT=" + root.path(), "-D",
                   "PLATFORM=" LK_SAMPLE_PLATFORM, "-P", LK_PUBLISH_NEWER_SCRIPT});
    QVERIFY(publish.waitForFinished(60000));
    QVERIFY2(publish.exitCode() == 0, publish.readAllStandardError().constData());

    QFile file(root.filePath("downloads.json"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonArray builds = QJsonDocument::fromJson(file.readAll())["builds"].toArray();
    QCOMPARE(builds.size(), 1);
    const QJsonObject build = builds.first().toObject();
    QCOMPARE(build["platform"].toString(), QString(LK_SAMPLE_PLATFORM));
    QVERIFY(build["uuid"].toString() != LK_SAMPLE_BUILD_UUID);
    const QDateTime published = QDateTime::fromString(build["buildTime"].toString(), Qt::ISODate);
    QVERIFY(published > QDateTime::fromString(LK_SAMPLE_BUILD_TIME, Qt::ISODate));
    QVERIFY(qAbs(published.secsTo(QDateTime::currentDateTimeUtc())) < 3600);
    const QFileInfo zip(root.filePath("builds/" + build["filename"].toString()));
    QVERIFY(zip.exists());
    QCOMPARE(zip.size(), build["sizeBytes"].toInteger());
    QCOMPARE(zip.size(), QFileInfo(LK_SAMPLE_GAME_ZIP).size());
    QFile archive(zip.filePath());
    QVERIFY(archive.open(QIODevice::ReadOnly));
    QCOMPARE(build["sha256"].toString(),
             QCryptographicHash::hash(archive.readAll(), QCryptographicHash::Sha256).toHex());
}

void TestDevTools::publishesSignedRelease()
{
    // As publish-newer-sample does for the run profile: a development key made on first use.
    QTemporaryDir root;
    const QString key = root.filePath("keys/publisher.pem");
    const QString trusted = root.filePath("keys/trusted.txt");
    const QStringList signing{"-D", "SIGN_TOOL=" LK_RELEASE_TOOL, "-D", "SIGN_KEY=" + key,
                              "-D", "TRUSTED_KEYS=" + trusted};
    QProcess publish;
    publish.start(LK_CMAKE_COMMAND,
                  QStringList{"-D", "ZIP=" LK_SAMPLE_GAME_ZIP, "-D", "ROOT=" + root.path(), "-D",
                              "PLATFORM=" LK_SAMPLE_PLATFORM} +
                      signing + QStringList{"-P", LK_PUBLISH_NEWER_SCRIPT});
    QVERIFY(publish.waitForFinished(60000));
    QVERIFY2(publish.exitCode() == 0, publish.readAllStandardError().constData());
    // Owner only ("User" bits mirror the owner's for the running user).
    QCOMPARE(QFile::permissions(key) & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
             QFile::ReadOwner | QFile::WriteOwner);
    QFile keys(trusted);
    QVERIFY(keys.open(QIODevice::ReadOnly));
    const QList<QByteArray> publicKeys =
        lkParseTrustedKeys(keys.readAll()).value_or(QList<QByteArray>{});
    QCOMPARE(publicKeys.size(), 1);

    // The launcher's own fetch, trusting that key, takes it as signed from the server.
    LKTestServer server;
    QVERIFY2(server.ok(), qPrintable(server.error()));
    server.setHandler(LKHttpsServer::folderHandler(root.path()));
    LKFetchOptions options;
    options.url = QUrl(server.baseUrl() + "/v1/downloads");
    options.trustedKeys = publicKeys;
    options.statePath = root.filePath("state/trust.json");
    std::optional<LKFetchResult> result;
    lkFetchIndex(m_network, options, [&](const LKFetchResult& r) { result = r; });
    QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 20000);
    QCOMPARE(result->trust, LKTrust::signedIndex);
    QVERIFY(result->index && result->index->builds.first().sha256);

    // Published again without a key, the old envelope goes rather than name the wrong index.
    publish.start(LK_CMAKE_COMMAND,
                  {"-D", "ZIP=" LK_SAMPLE_GAME_ZIP, "-D", "ROOT=" + root.path(), "-D",
                   "PLATFORM=" LK_SAMPLE_PLATFORM, "-P", LK_PUBLISH_NEWER_SCRIPT});
    QVERIFY(publish.waitForFinished(60000));
    QCOMPARE(publish.exitCode(), 0);
    QVERIFY(!QFile::exists(root.filePath("downloads.sig")));
}

void TestDevTools::runScriptPrintsOnlyTheLaunchersOutput()
{
    // The script builds in the checkout's build/ folder; another build (the sanitizer suite's)
    // would make it build everything once more.
    if (QFileInfo(LK_BUILD_DIR).canonicalFilePath() !=
        QFileInfo(LK_RUN_SCRIPT_BUILD_DIR).canonicalFilePath())
        QSKIP("scripts/run.sh builds into the checkout's build/ folder, not this one");
    QTemporaryDir profile;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(name);
    env.insert("BOISKOR_RUN_PROFILE", profile.path());
    QProcess run;
    run.setProcessEnvironment(env);
    run.start("bash", {LK_RUN_SCRIPT, "--check", "--json"});
    QVERIFY(run.waitForFinished(300000));
    const QByteArray out = run.readAllStandardOutput();
    const QByteArray err = run.readAllStandardError();
    // Nothing has been installed, the sample build is published: 10.
    QVERIFY2(run.exitCode() == 10, err.constData());
    QJsonParseError error;
    const QJsonDocument json = QJsonDocument::fromJson(out, &error);
    QVERIFY2(error.error == QJsonParseError::NoError && json.isObject(), out.constData());
    QCOMPARE(out.count('\n'), 1);
    QCOMPARE(json["command"].toString(), QString("check"));
    QCOMPARE(json["published"]["uuid"].toString(), QString(LK_SAMPLE_BUILD_UUID));
    QCOMPARE(json["trust"].toString(), QString("signed"));
    // The build's and the server's own words went to stderr, no window was asked for.
    QVERIFY2(err.contains("Release server: https://127.0.0.1:"), err.constData());
    QVERIFY2(!err.contains("xvfb-run"), err.constData());
}

QTEST_GUILESS_MAIN(TestDevTools)
#include "tst_devtools.moc"
