#include "platform/zipdirectory.h"
#include "release/fetch.h"
#include "release/manifest.h"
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

namespace {

QByteArray sha256Of(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex();
}

// The bytes of a stored entry, read where its local header says; empty when the entry is
// missing or compressed.
QByteArray storedEntry(const QString& zip, const QByteArray& name)
{
    const auto entries = lkReadZipDirectory(zip);
    QFile file(zip);
    if (!entries || !file.open(QIODevice::ReadOnly))
        return {};
    for (const LKZipDirectoryEntry& entry : *entries) {
        if (entry.name != name || entry.method != 0 || !file.seek(qint64(entry.offset)))
            continue;
        const qsizetype header = lkLocalHeaderLength(file.peek(30 + 65536 * 2));
        if (!file.seek(qint64(entry.offset) + header))
            return {};
        return file.read(qint64(entry.size));
    }
    return {};
}

// The published build's manifest as the index names it, checked against the index.
std::optional<LKManifest> publishedManifest(const QString& root, const QJsonObject& build)
{
    const QString path = root + "/builds/" + build["manifest"].toString();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = file.readAll();
    if (QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex() !=
        build["manifestSha256"].toString().toLatin1())
        return std::nullopt;
    return lkReadManifest(text);
}

QJsonObject onlyBuild(const QString& root)
{
    QFile file(root + "/downloads.json");
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonArray builds = QJsonDocument::fromJson(file.readAll())["builds"].toArray();
    return builds.size() == 1 ? builds.first().toObject() : QJsonObject();
}

const QStringList newerPacking{"-D", "TOOL=" LK_SAMPLE_PACK_TOOL, "-D",
                               "BINARY=" LK_SAMPLE_GAME_BINARY};

} // namespace

class TestDevTools : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void serverAnswers_data();
    void serverAnswers();
    void samplePacksAreDeterministic_data();
    void samplePacksAreDeterministic();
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

void TestDevTools::samplePacksAreDeterministic_data()
{
    QTest::addColumn<QString>("edition");
    QTest::addColumn<int>("regionsChanged"); // of the small pack's 64 KiB regions

    // The sample build as the build packs it, with no edition: every build the same bytes.
    QTest::newRow("the sample build again") << QString() << 0;
    QTest::newRow("a newer edition") << QString("2026-11-06T08:24:00Z") << 3;
}

void TestDevTools::samplePacksAreDeterministic()
{
    QFETCH(QString, edition);
    QFETCH(int, regionsChanged);
    QTemporaryDir dir;
    const QString zip = dir.filePath("sample.zip");
    QProcess pack;
    pack.start(LK_CMAKE_COMMAND,
               QStringList{"-D", "ZIP=" + zip, "-D", "MTIME=" LK_SAMPLE_BUILD_TIME} + newerPacking +
                   (edition.isEmpty() ? QStringList() : QStringList{"-D", "EDITION=" + edition}) +
                   QStringList{"-P", LK_PACK_GAME_SCRIPT});
    QVERIFY(pack.waitForFinished(120000));
    QVERIFY2(pack.exitCode() == 0, pack.readAllStandardError().constData());
    if (regionsChanged == 0)
        QCOMPARE(sha256Of(zip), sha256Of(LK_SAMPLE_GAME_ZIP));

    // The large pack is the same in every edition; the small one differs in a few regions.
    const QByteArray large = storedEntry(zip, "Boiskor/data/stadion.pak");
    QCOMPARE(large.size(), 40 * 1024 * 1024);
    QVERIFY(large == storedEntry(LK_SAMPLE_GAME_ZIP, "Boiskor/data/stadion.pak"));
    // Noise, which no compression would shrink: the entries are stored, not deflated.
    QVERIFY(qCompress(large.left(1 << 20), 9).size() > 1 << 20);
    const QByteArray small = storedEntry(zip, "Boiskor/data/stroje.pak");
    const QByteArray sample = storedEntry(LK_SAMPLE_GAME_ZIP, "Boiskor/data/stroje.pak");
    QCOMPARE(small.size(), 4 * 1024 * 1024);
    QCOMPARE(sample.size(), small.size());
    QStringList changed;
    for (qsizetype at = 0; at < small.size(); at += 65536)
        if (small.mid(at, 65536) != sample.mid(at, 65536))
            changed.append(QString::number(at / 65536));
    QVERIFY2(changed.size() == regionsChanged, qPrintable(changed.join(u',')));
}

void TestDevTools::publishesNewerSampleBuild()
{
    // First the sample as configured, then once more: the index names a new, later build
    // with its manifest, and only the edition's files differ from the sample's.
    QTemporaryDir root;
    QProcess publish;
    publish.start(LK_CMAKE_COMMAND,
                  {"-D", "ZIP=" LK_SAMPLE_GAME_ZIP, "-D", "ROOT=" + root.path(), "-D",
                   "UUID=" LK_SAMPLE_BUILD_UUID, "-D", "BUILD_TIME=" LK_SAMPLE_BUILD_TIME, "-D",
                   "PLATFORM=" LK_SAMPLE_PLATFORM, "-D", "RELEASE_TOOL=" LK_RELEASE_TOOL, "-P",
                   LK_PUBLISH_RELEASE_SCRIPT});
    QVERIFY(publish.waitForFinished(60000));
    QVERIFY2(publish.exitCode() == 0, publish.readAllStandardError().constData());
    const QJsonObject first = onlyBuild(root.path());
    const std::optional<LKManifest> before = publishedManifest(root.path(), first);
    QVERIFY2(before, qPrintable(QJsonDocument(first).toJson()));
    QCOMPARE(before->build, QString(LK_SAMPLE_BUILD_UUID));

    publish.start(LK_CMAKE_COMMAND,
                  QStringList{"-D", "ROOT=" + root.path(), "-D", "PLATFORM=" LK_SAMPLE_PLATFORM,
                              "-D", "RELEASE_TOOL=" LK_RELEASE_TOOL} +
                      newerPacking + QStringList{"-P", LK_PUBLISH_NEWER_SCRIPT});
    QVERIFY(publish.waitForFinished(120000));
    QVERIFY2(publish.exitCode() == 0, publish.readAllStandardError().constData());

    const QJsonObject build = onlyBuild(root.path());
    QCOMPARE(build["platform"].toString(), QString(LK_SAMPLE_PLATFORM));
    QVERIFY(build["uuid"].toString() != LK_SAMPLE_BUILD_UUID);
    const QDateTime published = QDateTime::fromString(build["buildTime"].toString(), Qt::ISODate);
    QVERIFY(published > QDateTime::fromString(LK_SAMPLE_BUILD_TIME, Qt::ISODate));
    QVERIFY(qAbs(published.secsTo(QDateTime::currentDateTimeUtc())) < 3600);
    const QFileInfo zip(root.filePath("builds/" + build["filename"].toString()));
    QVERIFY(zip.exists());
    QCOMPARE(zip.size(), build["sizeBytes"].toInteger());
    QCOMPARE(build["sha256"].toString().toLatin1(), sha256Of(zip.filePath()));
    // Nothing but the builds and their manifests is left in the served folder.
    QCOMPARE(QDir(root.filePath("builds")).entryList(QDir::Files | QDir::Hidden).size(), 4);
    QCOMPARE(QDir(root.path()).entryList({".*.zip"}, QDir::Files | QDir::Hidden).size(), 0);

    const std::optional<LKManifest> after = publishedManifest(root.path(), build);
    QVERIFY2(after, qPrintable(QJsonDocument(build).toJson()));
    QCOMPARE(after->build, build["uuid"].toString());
    QCOMPARE(after->zipSha256, build["sha256"].toString());
    QCOMPARE(after->zipSize, zip.size());
    QCOMPARE(after->folders, before->folders);
    QCOMPARE(after->files.size(), before->files.size());
    QStringList changed;
    for (qsizetype i = 0; i < after->files.size(); ++i) {
        QCOMPARE(after->files[i].path, before->files[i].path);
        if (after->files[i].sha256 != before->files[i].sha256)
            changed.append(after->files[i].path);
    }
    QCOMPARE(changed, (QStringList{"Boiskor/data/wydanie.txt", "Boiskor/data/stroje.pak"}));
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
                  QStringList{"-D", "ROOT=" + root.path(), "-D", "PLATFORM=" LK_SAMPLE_PLATFORM} +
                      newerPacking + signing + QStringList{"-P", LK_PUBLISH_NEWER_SCRIPT});
    QVERIFY(publish.waitForFinished(120000));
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
                  QStringList{"-D", "ROOT=" + root.path(), "-D", "PLATFORM=" LK_SAMPLE_PLATFORM} +
                      newerPacking + QStringList{"-P", LK_PUBLISH_NEWER_SCRIPT});
    QVERIFY(publish.waitForFinished(120000));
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
