#include "release/fetch.h"
#include "release/server.h"
#include "testserver.h"

#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>

namespace {

const QString builtIn = QStringLiteral(BOISKOR_SERVER_URL);

// Fetches from a server's index path and waits for the outcome.
LKFetchResult fetchFrom(const QString& baseUrl)
{
    QNetworkAccessManager network;
    std::optional<LKFetchResult> outcome;
    lkFetchIndex(network, QUrl(baseUrl + "/v1/downloads"),
                 [&outcome](const LKFetchResult& result) { outcome = result; });
    if (!QTest::qWaitFor([&] { return outcome.has_value(); }, 20000))
        return {std::nullopt, {"test", 0, "no completion"}};
    return *outcome;
}

} // namespace

class TestServer : public QObject
{
    Q_OBJECT

private slots:
    void serverFrom_data();
    void serverFrom();
    void addressesFromEnvironment_data();
    void addressesFromEnvironment();
    void refusalOfTheOverride_data();
    void refusalOfTheOverride();
    void refusedAuthorityFiles_data();
    void refusedAuthorityFiles();
    void extraAuthorityIsTrusted();
};

void TestServer::serverFrom_data()
{
    QTest::addColumn<QString>("environment");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("refused");

    const QString base = QStringLiteral("https://boiskor.pl");
    const QString refused; // no server at all, never the built-in one in its place
    QTest::newRow("unset") << "" << base << false;
    QTest::newRow("loopback with port") << "https://127.0.0.1:8443"
                                        << "https://127.0.0.1:8443" << false;
    QTest::newRow("one trailing slash") << "https://127.0.0.1:8443/"
                                        << "https://127.0.0.1:8443" << false;
    QTest::newRow("host name") << "https://test.boiskor.pl"
                               << "https://test.boiskor.pl" << false;
    QTest::newRow("letter case normalised") << "HTTPS://Example.COM"
                                            << "https://example.com" << false;
    QTest::newRow("IPv6") << "https://[::1]:4443"
                          << "https://[::1]:4443" << false;

    QTest::newRow("plain http") << "http://127.0.0.1:8080" << refused << true;
    QTest::newRow("other scheme") << "ftp://boiskor.pl" << refused << true;
    QTest::newRow("path") << "https://boiskor.pl/v1" << refused << true;
    QTest::newRow("two slashes") << "https://boiskor.pl//" << refused << true;
    QTest::newRow("query") << "https://boiskor.pl?x=1" << refused << true;
    QTest::newRow("empty query") << "https://boiskor.pl?" << refused << true;
    QTest::newRow("fragment") << "https://boiskor.pl#top" << refused << true;
    QTest::newRow("user info") << "https://user:secret@boiskor.pl" << refused << true;
    QTest::newRow("no host") << "https://" << refused << true;
    QTest::newRow("host missing, path only") << "https:///v1" << refused << true;
    QTest::newRow("port out of range") << "https://boiskor.pl:70000" << refused << true;
    QTest::newRow("space in host") << "https://bois kor.pl" << refused << true;
    QTest::newRow("not a URL") << "boiskor.pl" << refused << true;
}

void TestServer::serverFrom()
{
    QFETCH(QString, environment);
    QFETCH(QString, expected);
    QFETCH(bool, refused);

    QString refusal = QStringLiteral("stale");
    QCOMPARE(lkServerFrom(environment, QStringLiteral("https://boiskor.pl"), &refusal), expected);
    QCOMPARE(!refusal.isEmpty(), refused);
    if (refused)
        QVERIFY2(refusal.startsWith("Adres serwera w BOISKOR_LAUNCHER_SERVER („" + environment +
                                    "”) odrzucony: launcher łączy się tylko przez HTTPS"),
                 qPrintable(refusal));
}

// The addresses are fixed once per process, so each row runs in a child process.
void TestServer::addressesFromEnvironment_data()
{
    QTest::addColumn<QByteArray>("environment"); // null: unset
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("refused");

    QTest::newRow("unset") << QByteArray() << builtIn << false;
    QTest::newRow("empty") << QByteArray("") << builtIn << false;
    QTest::newRow("override") << QByteArray("https://127.0.0.1:4443/") << "https://127.0.0.1:4443"
                              << false;
    QTest::newRow("refused override") << QByteArray("http://127.0.0.1:4443") << QString() << true;
}

void TestServer::addressesFromEnvironment()
{
    QFETCH(QByteArray, environment);
    QFETCH(QString, server);
    QFETCH(bool, refused);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("BOISKOR_LAUNCHER_SERVER");
    if (!environment.isNull())
        env.insert("BOISKOR_LAUNCHER_SERVER", QString::fromUtf8(environment));
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {"--print-addresses"});
    QVERIFY(child.waitForFinished(20000));
    QCOMPARE(child.exitCode(), 0);

    const QStringList lines = QString::fromUtf8(child.readAllStandardOutput()).split('\n');
    QCOMPARE(lines.mid(0, 3),
             (QStringList{server, server + "/v1/downloads", server + "/assets/builds/"}));
    const QString errors = QString::fromUtf8(child.readAllStandardError());
    QCOMPARE(errors.contains("odrzucony"), refused);
    // Only the first use reads the environment: one message at most.
    QVERIFY(errors.count("odrzucony") <= 1);
}

void TestServer::refusalOfTheOverride_data()
{
    QTest::addColumn<QByteArray>("environment"); // null: unset
    QTest::addColumn<bool>("refused");

    QTest::newRow("unset") << QByteArray() << false;
    QTest::newRow("empty") << QByteArray("") << false;
    QTest::newRow("HTTPS origin") << QByteArray("https://127.0.0.1:4443") << false;
    QTest::newRow("plain http") << QByteArray("http://127.0.0.1:4443") << true;
    QTest::newRow("HTTPS with a path") << QByteArray("https://127.0.0.1:4443/v1") << true;
}

void TestServer::refusalOfTheOverride()
{
    QFETCH(QByteArray, environment);
    QFETCH(bool, refused);

    const QByteArray before = qgetenv("BOISKOR_LAUNCHER_SERVER");
    if (environment.isNull())
        qunsetenv("BOISKOR_LAUNCHER_SERVER");
    else
        qputenv("BOISKOR_LAUNCHER_SERVER", environment);
    const std::optional<QString> refusal = lkServerRefusal();
    qputenv("BOISKOR_LAUNCHER_SERVER", before);

    QCOMPARE(refusal.has_value(), refused);
    if (refused)
        QVERIFY2(refusal->contains("(„" + QString::fromUtf8(environment) + "”) odrzucony"),
                 qPrintable(*refusal));
}

void TestServer::refusedAuthorityFiles_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content"); // null: the file is not created

    QTest::newRow("missing file") << "missing.pem" << QByteArray();
    QTest::newRow("empty file") << "empty.pem" << QByteArray("");
    QTest::newRow("not PEM") << "junk.pem" << QByteArray("-----BEGIN CERTIFICATE-----\nxyz\n");
    QTest::newRow("a folder") << "." << QByteArray();
}

void TestServer::refusedAuthorityFiles()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(name);
    if (!content.isNull()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    const qsizetype before = QSslConfiguration::defaultConfiguration().caCertificates().size();
    qputenv("BOISKOR_LAUNCHER_CA_FILE", path.toUtf8());
    QVERIFY(!lkTrustExtraAuthorities());
    qunsetenv("BOISKOR_LAUNCHER_CA_FILE");
    QCOMPARE(QSslConfiguration::defaultConfiguration().caCertificates().size(), before);
}

void TestServer::extraAuthorityIsTrusted()
{
    // Unset: nothing to do.
    qunsetenv("BOISKOR_LAUNCHER_CA_FILE");
    QVERIFY(lkTrustExtraAuthorities());

    LKTestServer server(false);
    LKTestServer stranger(false);
    QVERIFY2(server.ok(), qPrintable(server.error()));
    QVERIFY2(stranger.ok(), qPrintable(stranger.error()));
    const auto answer = [](const LKHttpRequest&, QSslSocket* socket) {
        LKHttpsServer::respond(socket, 200, R"({"builds": []})");
    };
    server.setHandler(answer);
    stranger.setHandler(answer);

    QCOMPARE(fetchFrom(server.baseUrl()).error.domain, lkURLErrorDomain);

    qputenv("BOISKOR_LAUNCHER_CA_FILE", server.certificates().caFile.toUtf8());
    QVERIFY(lkTrustExtraAuthorities());
    qunsetenv("BOISKOR_LAUNCHER_CA_FILE");

    const LKFetchResult trusted = fetchFrom(server.baseUrl());
    QVERIFY2(trusted.index, qPrintable(trusted.error.description));
    // Certificate checks stay on for everyone else.
    const LKFetchResult other = fetchFrom(stranger.baseUrl());
    QVERIFY(!other.index);
    QCOMPARE(other.error.code, qint64(lkURLErrorServerCertificateUntrusted));
}

int main(int argc, char** argv)
{
    if (argc == 2 && qstrcmp(argv[1], "--print-addresses") == 0) {
        // Twice, to show the environment is read once.
        for (int i = 0; i < 2; ++i)
            std::printf("%s\n%s\n%s\n", qPrintable(lkServer()), qPrintable(lkIndexURL().toString()),
                        qPrintable(lkFilesURL()));
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestServer test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_server.moc"
