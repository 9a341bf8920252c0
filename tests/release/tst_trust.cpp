#include "release/fetch.h"
#include "release/indexdecoder.h"
#include "testserver.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>

Q_DECLARE_METATYPE(LKTrustRefusal)

namespace {

const QByteArray indexNew = R"({"builds":[{"platform":"macos","uuid":"new-build",)"
                            R"("buildTime":"2026-10-18T08:24:00Z","filename":"new.zip",)"
                            R"("sizeBytes":1000}]})";
const QByteArray indexOld = R"({"builds":[{"platform":"macos","uuid":"old-build",)"
                            R"("buildTime":"2026-10-12T12:32:00Z","filename":"old.zip",)"
                            R"("sizeBytes":1000}]})";

// What the server answers to the n-th request of each file; the last entry repeats.
struct Served
{
    QByteArray index;
    QByteArray envelope;
    int envelopeStatus = 200;
};

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<absent>");
}

// The envelope with its parts changed by `edit`.
QByteArray edited(const QByteArray& envelope, const std::function<void(QJsonObject&)>& edit)
{
    QJsonObject object = QJsonDocument::fromJson(envelope).object();
    edit(object);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

class TestTrust : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void signedIndexIsRemembered();
    void refused_data();
    void refused();
    void unsignedUntilSigningStarts();
    void noTrustedKeysIsTodaysBehaviour();
    void retryWhilePublisherUploads();
    void keysFromTheEnvironment();
    void envelopeServerError();

private:
    // Runs the publisher's tool; its standard output, or a failed test.
    QByteArray tool(const QStringList& arguments);
    QByteArray sign(const QByteArray& index, const QString& key, qint64 version,
                    const QString& expires = "14d");
    // One fetch with the given keys (A's by default) and clock; waits for its result.
    LKFetchResult fetch(std::optional<QList<QByteArray>> keys = std::nullopt,
                        const QDateTime& now = {}, bool defaultKeys = false);
    qsizetype requests(const QByteArray& path);

    LKTestServer m_server;
    QTemporaryDir m_dir;
    QNetworkAccessManager m_network;
    QString m_keyA, m_keyB; // private keys
    QString m_trustedA;     // a trusted-keys file holding A
    QByteArray m_publicA, m_publicB;
    QString m_state;
    QList<Served> m_served;
    int m_indexCount = 0;
    int m_envelopeCount = 0;
};

QByteArray TestTrust::tool(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral(LK_RELEASE_TOOL), arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        qWarning("boiskor-release %s: %s", qPrintable(arguments.join(' ')),
                 process.readAllStandardError().constData());
        return {};
    }
    return process.readAllStandardOutput();
}

QByteArray TestTrust::sign(const QByteArray& index, const QString& key, qint64 version,
                           const QString& expires)
{
    const QString path = m_dir.filePath("to-sign.json");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(index) != index.size())
        qFatal("cannot write the index to sign");
    file.close();
    return tool({"sign", "--key", key, "--index", path, "--expires", expires, "--version",
                 QString::number(version)})
        .trimmed();
}

void TestTrust::initTestCase()
{
    QVERIFY2(m_server.ok(), qPrintable(m_server.error()));
    QVERIFY(m_dir.isValid());
    m_keyA = m_dir.filePath("a.pem");
    m_keyB = m_dir.filePath("b.pem");
    const QByteArray lineA = tool({"keygen", m_keyA});
    const QByteArray lineB = tool({"keygen", m_keyB});
    m_publicA = QByteArray::fromBase64(lineA.split(' ').first());
    m_publicB = QByteArray::fromBase64(lineB.split(' ').first());
    QCOMPARE(m_publicA.size(), 32);
    QCOMPARE(m_publicB.size(), 32);
    m_trustedA = m_dir.filePath("trusted-a.txt");
    QFile keys(m_trustedA);
    QVERIFY(keys.open(QIODevice::WriteOnly));
    keys.write("# the publisher\n" + lineA);
    keys.close();

    m_server.setHandler([this](const LKHttpRequest& request, QSslSocket* socket) {
        if (request.path == "/v1/downloads") {
            const Served& s = m_served[qMin<qsizetype>(m_indexCount++, m_served.size() - 1)];
            LKHttpsServer::respond(socket, 200, s.index, {{"Content-Type", "application/json"}});
        } else if (request.path == "/v1/downloads.sig") {
            const Served& s = m_served[qMin<qsizetype>(m_envelopeCount++, m_served.size() - 1)];
            LKHttpsServer::respond(socket, s.envelopeStatus, s.envelope);
        } else {
            LKHttpsServer::respond(socket, 404, "not found\n");
        }
    });
}

void TestTrust::init()
{
    // Every test starts as a launcher that never saw a signed index.
    m_state =
        m_dir.filePath(QStringLiteral("state-%1/trust.json").arg(QTest::currentTestFunction()) +
                       QTest::currentDataTag());
    QFile::remove(m_state);
    m_served.clear();
    m_indexCount = m_envelopeCount = 0;
    qunsetenv("BOISKOR_LAUNCHER_TRUSTED_KEYS");
}

LKFetchResult TestTrust::fetch(std::optional<QList<QByteArray>> keys, const QDateTime& now,
                               bool defaultKeys)
{
    LKFetchOptions options;
    options.url = QUrl(m_server.baseUrl() + "/v1/downloads");
    options.idleTimeoutMs = 5000;
    options.trustedKeys = defaultKeys ? std::nullopt : keys ? keys : QList<QByteArray>{m_publicA};
    options.statePath = m_state;
    if (now.isValid())
        options.now = [now] { return now; };
    options.mismatchRetryDelayMs = 10;
    std::optional<LKFetchResult> result;
    lkFetchIndex(m_network, options, [&](const LKFetchResult& r) { result = r; });
    if (!QTest::qWaitFor([&] { return result.has_value(); }, 20000))
        qFatal("the fetch did not complete");
    return *result;
}

qsizetype TestTrust::requests(const QByteArray& path)
{
    qsizetype count = 0;
    for (const LKHttpRequest& request : m_server.server().requests())
        count += request.path == path;
    return count;
}

void TestTrust::signedIndexIsRemembered()
{
    const QByteArray envelope = sign(indexNew, m_keyA, 20);
    m_served = {{indexNew, envelope}};
    const qsizetype before = requests("/v1/downloads.sig");
    const LKFetchResult result = fetch();
    QCOMPARE(result.trust, LKTrust::signedIndex);
    QCOMPARE(result.index, lkDecodeIndex(indexNew));
    QCOMPARE(requests("/v1/downloads.sig"), before + 1);

    // The version, the index's digest and the issue time; written whole, nothing left beside.
    const QJsonObject statement =
        QJsonDocument::fromJson(
            QByteArray::fromBase64(
                QJsonDocument::fromJson(envelope).object().value("payload").toString().toLatin1()))
            .object();
    const QJsonObject state = QJsonDocument::fromJson(readAll(m_state)).object();
    QCOMPARE(state.value("version").toInteger(), 20);
    QCOMPARE(state.value("sha256"), statement.value("index").toObject().value("sha256"));
    QCOMPARE(state.value("issued"), statement.value("issued"));
    QCOMPARE(QDir(QFileInfo(m_state).path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{"trust.json"});

    // The same statement again is fine; a newer one moves the floor up.
    QCOMPARE(fetch().trust, LKTrust::signedIndex);
    m_served = {{indexOld, sign(indexOld, m_keyA, 21)}};
    const LKFetchResult newer = fetch();
    QCOMPARE(newer.trust, LKTrust::signedIndex);
    QCOMPARE(newer.index, lkDecodeIndex(indexOld));
    QCOMPARE(QJsonDocument::fromJson(readAll(m_state)).object().value("version").toInteger(), 21);
}

void TestTrust::refused_data()
{
    QTest::addColumn<bool>("seenBefore"); // version 20 of indexNew accepted first
    QTest::addColumn<QByteArray>("index");
    QTest::addColumn<QByteArray>("envelope");
    QTest::addColumn<int>("envelopeStatus");
    QTest::addColumn<int>("hoursLater"); // the launcher's clock, after signing
    QTest::addColumn<LKTrustRefusal>("refusal");
    QTest::addColumn<int>("indexRequests");

    const auto signature = LKTrustRefusal::signature;
    const QByteArray good = sign(indexNew, m_keyA, 30);
    const QByteArray byB = sign(indexNew, m_keyB, 30);
    const QString idA = lkKeyId(m_publicA);

    QByteArray changedIndex = indexNew;
    changedIndex[changedIndex.indexOf("new-build") + 1] = 'E';
    QTest::newRow("one byte of the index changed")
        << false << changedIndex << good << 200 << 0 << signature << 2;
    QTest::newRow("one byte of the statement changed")
        << false << indexNew
        << edited(good,
                  [](QJsonObject& o) {
                      QByteArray statement =
                          QByteArray::fromBase64(o["payload"].toString().toLatin1());
                      statement.replace("\"version\":30", "\"version\":90");
                      o["payload"] = QString::fromLatin1(statement.toBase64());
                  })
        << 200 << 0 << signature << 1;
    QTest::newRow("signed by a key not trusted")
        << false << indexNew << byB << 200 << 0 << signature << 1;
    QTest::newRow("untrusted signature repeated")
        << false << indexNew
        << edited(byB,
                  [](QJsonObject& o) {
                      const QJsonValue one = o["signatures"].toArray().first();
                      o["signatures"] = QJsonArray{one, one, one, one};
                  })
        << 200 << 0 << signature << 1;
    QTest::newRow("untrusted signature under the trusted keyid")
        << false << indexNew
        << edited(byB,
                  [idA](QJsonObject& o) {
                      QJsonObject one = o["signatures"].toArray().first().toObject();
                      one["keyid"] = idA;
                      o["signatures"] = QJsonArray{one};
                  })
        << 200 << 0 << signature << 1;
    QTest::newRow("other payload type") << false << indexNew << edited(good, [](QJsonObject& o) {
        o["payloadType"] = "application/json";
    }) << 200 << 0 << signature << 1;
    QTest::newRow("not an envelope")
        << false << indexNew << QByteArray("<html>502</html>") << 200 << 0 << signature << 1;
    QTest::newRow("envelope over 64 KiB")
        << false << indexNew << good + QByteArray(65537 - good.size(), ' ') << 200 << 0 << signature
        << 1;
    QTest::newRow("expired") << false << indexNew << sign(indexNew, m_keyA, 30, "1h") << 200 << 2
                             << LKTrustRefusal::expired << 1;
    QTest::newRow("older version replayed after a newer one")
        << true << indexOld << sign(indexOld, m_keyA, 19) << 200 << 0 << LKTrustRefusal::rollback
        << 1;
    QTest::newRow("same version, other bytes") << true << indexOld << sign(indexOld, m_keyA, 20)
                                               << 200 << 0 << LKTrustRefusal::rollback << 1;
    QTest::newRow("envelope removed after a signed index")
        << true << indexNew << QByteArray("not found\n") << 404 << 0 << signature << 1;
}

void TestTrust::refused()
{
    QFETCH(bool, seenBefore);
    QFETCH(QByteArray, index);
    QFETCH(QByteArray, envelope);
    QFETCH(int, envelopeStatus);
    QFETCH(int, hoursLater);
    QFETCH(LKTrustRefusal, refusal);
    QFETCH(int, indexRequests);

    if (seenBefore) {
        m_served = {{indexNew, sign(indexNew, m_keyA, 20)}};
        QCOMPARE(fetch().trust, LKTrust::signedIndex);
    }
    const QByteArray stateBefore = readAll(m_state);
    m_served = {{index, envelope, envelopeStatus}};
    m_indexCount = 0;
    const qsizetype before = requests("/v1/downloads");

    const LKFetchResult result =
        fetch(std::nullopt, QDateTime::currentDateTimeUtc().addSecs(hoursLater * 3600));

    QCOMPARE(result.trust, LKTrust::refused);
    QCOMPARE(result.refusal, refusal);
    QVERIFY(!result.index);
    QCOMPARE(result.error.domain, lkLauncherDomain);
    QCOMPARE(result.error.code, lkTrustRefusedCode);
    const QHash<LKTrustRefusal, QPair<QString, QString>> texts{
        {LKTrustRefusal::signature,
         {"Nie można potwierdzić listy wydań.",
          "Podpis wydawcy jest nieprawidłowy lub go brak. Gra nie zostanie zaktualizowana."}},
        {LKTrustRefusal::rollback,
         {"Serwer podał starszą listę wydań.", "Launcher nie cofnie gry do starszej wersji."}},
        {LKTrustRefusal::expired,
         {"Podpis listy wydań wygasł.", "Sprawdź datę i godzinę w systemie."}}};
    QCOMPARE(result.refusalTitle, texts[refusal].first);
    QCOMPARE(result.refusalNote, texts[refusal].second);
    // A refusal remembers nothing; only a mismatch of index and statement is fetched again.
    QCOMPARE(readAll(m_state), stateBefore);
    QCOMPARE(requests("/v1/downloads") - before, indexRequests);
}

void TestTrust::unsignedUntilSigningStarts()
{
    m_served = {{indexNew, "not found\n", 404}};
    QTest::ignoreMessage(QtInfoMsg,
                         QRegularExpression("Release index unsigned - the server has no "
                                            "envelope and no signed index was accepted"));
    const LKFetchResult result = fetch();
    QCOMPARE(result.trust, LKTrust::unsignedIndex);
    QCOMPARE(result.index, lkDecodeIndex(indexNew));
    QVERIFY(!QFile::exists(m_state));

    // The publisher switches signing on: from then on an envelope is required.
    m_served = {{indexNew, sign(indexNew, m_keyA, 5)}};
    QCOMPARE(fetch().trust, LKTrust::signedIndex);
    m_served = {{indexNew, "not found\n", 404}};
    QCOMPARE(fetch().trust, LKTrust::refused);
}

void TestTrust::noTrustedKeysIsTodaysBehaviour()
{
    if (!lkBuiltInTrustedKeys().isEmpty())
        QSKIP("this launcher is built with trusted keys");
    m_served = {{indexNew, "garbage"}};
    const qsizetype before = requests("/v1/downloads.sig");
    for (const bool defaults : {false, true}) {
        const LKFetchResult result = fetch(QList<QByteArray>{}, {}, defaults);
        QCOMPARE(result.index, lkDecodeIndex(indexNew));
        QCOMPARE(result.trust, LKTrust::unsignedIndex);
        QCOMPARE(result.error, LKError{});
    }
    QCOMPARE(requests("/v1/downloads.sig"), before);
    QVERIFY(!QFile::exists(m_state));
}

void TestTrust::retryWhilePublisherUploads()
{
    // The new index is up, its envelope not yet: the old envelope names other bytes.
    m_served = {{indexNew, sign(indexOld, m_keyA, 20)}, {indexNew, sign(indexNew, m_keyA, 21)}};
    const LKFetchResult result = fetch();
    QCOMPARE(result.trust, LKTrust::signedIndex);
    QCOMPARE(result.index, lkDecodeIndex(indexNew));
    QCOMPARE(m_indexCount, 2);
    QCOMPARE(m_envelopeCount, 2);
}

void TestTrust::keysFromTheEnvironment()
{
    QTemporaryDir stateHome;
    qputenv("XDG_STATE_HOME", stateHome.path().toLocal8Bit());
    m_state.clear(); // the default place
    m_served = {{indexNew, sign(indexNew, m_keyA, 7)}};

    qputenv("BOISKOR_LAUNCHER_TRUSTED_KEYS", m_trustedA.toLocal8Bit());
    QCOMPARE(fetch({}, {}, true).trust, LKTrust::signedIndex);
    QVERIFY(QFile::exists(stateHome.filePath("Boiskor/trust.json")));

    // A key file that cannot be used refuses the check instead of switching it off.
    const qsizetype before = requests("/v1/downloads");
    QFile bad(m_dir.filePath("bad-keys.txt"));
    QVERIFY(bad.open(QIODevice::WriteOnly));
    bad.write("# keys\nnot a key\n");
    bad.close();
    for (const QString& path : {bad.fileName(), m_dir.filePath("missing.txt")}) {
        qputenv("BOISKOR_LAUNCHER_TRUSTED_KEYS", path.toLocal8Bit());
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Release index refused"));
        const LKFetchResult result = fetch({}, {}, true);
        QCOMPARE(result.trust, LKTrust::refused);
        QCOMPARE(result.refusal, LKTrustRefusal::signature);
    }
    QCOMPARE(requests("/v1/downloads"), before);
    qunsetenv("XDG_STATE_HOME");
}

void TestTrust::envelopeServerError()
{
    // Not a refusal: the check fails as for an index the server cannot give.
    m_served = {{indexNew, "oops", 500}};
    const LKFetchResult result = fetch();
    QVERIFY(!result.index);
    QCOMPARE(result.trust, LKTrust::none);
    QCOMPARE(result.error, lkLauncherError(1, lkUnexpectedResponseText));
    QVERIFY(!QFile::exists(m_state));
}

QTEST_GUILESS_MAIN(TestTrust)
#include "tst_trust.moc"
