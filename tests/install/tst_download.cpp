#include "install/download.h"
#include "testserver.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <memory>

namespace {

QByteArray patternedBody(qsizetype size)
{
    QByteArray body(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        body[i] = char((i * 131 + i / 4099) & 0xff);
    return body;
}

// What one download reported, in order.
struct Outcome
{
    QList<std::pair<qint64, qint64>> progress;
    int endings = 0;
    QString path;
    int status = -1;
    std::optional<LKError> error;
    bool endedInsideStart = false;
};

} // namespace

class TestDownload : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void storesTheArchive_data();
    void storesTheArchive();
    void completesWithTheFinalStatus_data();
    void completesWithTheFinalStatus();
    void cancelDuringTransfer();
    void transferBreaksOff_data();
    void transferBreaksOff();
    void temporaryFolderUnusable_data();
    void temporaryFolderUnusable();
    void destroyedDuringTransfer();

private:
    // Starts a download of path; the outcome fills in as signals arrive.
    std::unique_ptr<LKDownload> begin(const QString& path, Outcome* outcome, int idleMs = 60000);
    void finish(Outcome* outcome);
    QStringList leftovers() const;

    std::unique_ptr<LKTestServer> m_server;
    std::unique_ptr<QNetworkAccessManager> m_network;
    std::unique_ptr<QTemporaryDir> m_temp;
    QByteArray m_savedTmpDir;
};

void TestDownload::initTestCase()
{
    // Made before TMPDIR moves, so its certificate folder is not counted as a leftover.
    m_server = std::make_unique<LKTestServer>();
    QVERIFY2(m_server->ok(), qPrintable(m_server->error()));
    m_savedTmpDir = qgetenv("TMPDIR");
}

void TestDownload::init()
{
    m_temp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_temp->isValid());
    qputenv("TMPDIR", m_temp->path().toLocal8Bit());
    QCOMPARE(QDir(QDir::tempPath()).canonicalPath(), QDir(m_temp->path()).canonicalPath());
    m_network = std::make_unique<QNetworkAccessManager>();
}

void TestDownload::cleanup()
{
    m_network.reset();
    if (m_savedTmpDir.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", m_savedTmpDir);
    m_temp.reset();
}

std::unique_ptr<LKDownload> TestDownload::begin(const QString& path, Outcome* outcome, int idleMs)
{
    auto download =
        std::make_unique<LKDownload>(*m_network, QUrl(m_server->baseUrl() + path), idleMs);
    connect(download.get(), &LKDownload::progress, this,
            [outcome](qint64 written, qint64 expected) {
                outcome->progress.append({written, expected});
            });
    connect(download.get(), &LKDownload::archiveReady, this,
            [outcome](const QString& file, int status) {
                ++outcome->endings;
                outcome->path = file;
                outcome->status = status;
            });
    connect(download.get(), &LKDownload::failed, this, [outcome](const LKError& error) {
        ++outcome->endings;
        outcome->error = error;
    });
    download->start();
    outcome->endedInsideStart = outcome->endings != 0;
    return download;
}

void TestDownload::finish(Outcome* outcome)
{
    QVERIFY2(!outcome->endedInsideStart, "the outcome must come later, never from inside start()");
    QTRY_VERIFY_WITH_TIMEOUT(outcome->endings > 0, 20000);
    // Whatever arrives late would be a second outcome.
    QTest::qWait(100);
    QCOMPARE(outcome->endings, 1);
}

QStringList TestDownload::leftovers() const
{
    return QDir(m_temp->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

void TestDownload::storesTheArchive_data()
{
    QTest::addColumn<bool>("withLength");
    QTest::newRow("with Content-Length") << true;
    QTest::newRow("without Content-Length") << false;
}

void TestDownload::storesTheArchive()
{
    QFETCH(bool, withLength);
    const QByteArray body = patternedBody(3 * 1024 * 1024 + 17);
    m_server->setHandler([&](const LKHttpRequest&, QSslSocket* socket) {
        LKHttpsServer::respond(socket, 200, body, {{"Content-Type", "application/zip"}},
                               withLength);
    });

    Outcome outcome;
    auto download = begin(QStringLiteral("/assets/builds/game.zip"), &outcome);
    finish(&outcome);
    QVERIFY2(!outcome.error, qPrintable(outcome.error ? outcome.error->description : QString()));
    QCOMPARE(outcome.status, 200);

    const QFileInfo file(outcome.path);
    QCOMPARE(file.dir().canonicalPath(), QDir(m_temp->path()).canonicalPath());
    static const QRegularExpression name(QStringLiteral(
        "^bk-launcher-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.zip$"));
    QVERIFY2(name.match(file.fileName()).hasMatch(), qPrintable(file.fileName()));
    QCOMPARE(leftovers(), QStringList{file.fileName()});
    QFile archive(outcome.path);
    QVERIFY(archive.open(QIODevice::ReadOnly));
    QVERIFY(archive.readAll() == body);

    // Several steps, never going back, ending at the whole body.
    QVERIFY(outcome.progress.size() > 1);
    for (qsizetype i = 0; i < outcome.progress.size(); ++i) {
        const auto [written, expected] = outcome.progress[i];
        if (withLength)
            QCOMPARE(expected, qint64(body.size()));
        else
            QVERIFY(expected <= 0);
        if (i > 0)
            QVERIFY(written >= outcome.progress[i - 1].first);
    }
    QCOMPARE(outcome.progress.last().first, qint64(body.size()));

    const LKHttpRequest request = m_server->server().requests().last();
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.path, QByteArray("/assets/builds/game.zip"));
    QCOMPARE(request.headers.value("user-agent"), QByteArray("BoiskorLauncher/1"));
}

void TestDownload::completesWithTheFinalStatus_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("content");

    QTest::newRow("404") << "/missing.zip" << 404 << QByteArray("not found\n");
    QTest::newRow("500") << "/broken.zip" << 500 << QByteArray("server error\n");
    QTest::newRow("redirect followed") << "/moved.zip" << 200 << QByteArray("PK archive b");
}

void TestDownload::completesWithTheFinalStatus()
{
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(QByteArray, content);
    const QString base = m_server->baseUrl();
    m_server->setHandler([base](const LKHttpRequest& request, QSslSocket* socket) {
        if (request.path == "/missing.zip")
            LKHttpsServer::respond(socket, 404, "not found\n");
        else if (request.path == "/broken.zip")
            LKHttpsServer::respond(socket, 500, "server error\n");
        else if (request.path == "/moved.zip")
            LKHttpsServer::respond(socket, 302, "the body of a redirect\n",
                                   {{"Location", (base + QStringLiteral("/b.zip")).toUtf8()}});
        else
            LKHttpsServer::respond(socket, 200, "PK archive b");
    });

    Outcome outcome;
    auto download = begin(path, &outcome);
    finish(&outcome);
    QVERIFY2(!outcome.error, qPrintable(outcome.error ? outcome.error->description : QString()));
    QCOMPARE(outcome.status, status);
    // The file is the caller's now, whatever the status; it holds the final body only.
    QFile file(outcome.path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), content);
}

void TestDownload::cancelDuringTransfer()
{
    // The server announces 8 MiB, sends a part and then waits.
    m_server->setHandler([](const LKHttpRequest&, QSslSocket* socket) {
        LKHttpsServer::writeHead(socket, 200, 8 * 1024 * 1024);
        socket->write(patternedBody(256 * 1024));
    });

    Outcome outcome;
    std::unique_ptr<LKDownload> download;
    bool reportedInsideCancel = false;
    download = begin(QStringLiteral("/assets/builds/game.zip"), &outcome);
    connect(download.get(), &LKDownload::progress, this, [&](qint64 written, qint64) {
        if (written > 0 && outcome.endings == 0) {
            download->cancel();
            reportedInsideCancel = reportedInsideCancel || outcome.endings != 0;
        }
    });
    finish(&outcome);
    QVERIFY(!reportedInsideCancel);
    QVERIFY(outcome.error);
    QCOMPARE(outcome.error->domain, lkURLErrorDomain);
    QCOMPARE(outcome.error->code, lkURLErrorCancelled);
    QVERIFY(outcome.path.isEmpty());
    QCOMPARE(leftovers(), QStringList());

    // Too late to change anything now.
    download->cancel();
    QTest::qWait(50);
    QCOMPARE(outcome.endings, 1);
}

void TestDownload::transferBreaksOff_data()
{
    QTest::addColumn<bool>("serverCloses");
    QTest::addColumn<qint64>("code");
    QTest::newRow("connection closed early") << true << qint64(lkURLErrorNetworkConnectionLost);
    QTest::newRow("idle time-out") << false << qint64(lkURLErrorTimedOut);
}

void TestDownload::transferBreaksOff()
{
    QFETCH(bool, serverCloses);
    QFETCH(qint64, code);
    // A length is announced, part of the body follows, then the server hangs up or falls silent.
    m_server->setHandler([serverCloses](const LKHttpRequest&, QSslSocket* socket) {
        LKHttpsServer::writeHead(socket, 200, 4 * 1024 * 1024);
        socket->write(patternedBody(128 * 1024));
        if (serverCloses)
            socket->disconnectFromHost();
    });

    Outcome outcome;
    auto download = begin(QStringLiteral("/assets/builds/game.zip"), &outcome, 400);
    finish(&outcome);
    QVERIFY(!outcome.progress.isEmpty());
    QVERIFY(outcome.error);
    QCOMPARE(outcome.error->domain, lkURLErrorDomain);
    QCOMPARE(outcome.error->code, code);
    QVERIFY(!outcome.error->description.isEmpty());
    QCOMPARE(leftovers(), QStringList());
}

void TestDownload::temporaryFolderUnusable_data()
{
    QTest::addColumn<bool>("isFile");
    QTest::addColumn<int>("errnum");
    QTest::newRow("missing folder") << false << ENOENT;
    QTest::newRow("a file, not a folder") << true << ENOTDIR;
}

void TestDownload::temporaryFolderUnusable()
{
    QFETCH(bool, isFile);
    QFETCH(int, errnum);
    const QString tmp = m_temp->filePath(QStringLiteral("tmp"));
    if (isFile) {
        QFile file(tmp);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    qputenv("TMPDIR", tmp.toLocal8Bit());
    m_server->setHandler([](const LKHttpRequest&, QSslSocket* socket) {
        LKHttpsServer::respond(socket, 200, "PK");
    });
    const qsizetype requestsBefore = m_server->server().requests().size();
    const QStringList workingFolderBefore = QDir().entryList();

    Outcome outcome;
    auto download = begin(QStringLiteral("/assets/builds/game.zip"), &outcome);
    finish(&outcome);
    QVERIFY(outcome.error);
    QCOMPARE(outcome.error->domain, lkPOSIXErrorDomain);
    QCOMPARE(outcome.error->code, errnum);
    QVERIFY2(outcome.error->description.contains(QStringLiteral("bk-launcher-")),
             qPrintable(outcome.error->description));
    QCOMPARE(m_server->server().requests().size(), requestsBefore);
    // Never written anywhere else instead.
    QCOMPARE(QDir().entryList(), workingFolderBefore);
}

void TestDownload::destroyedDuringTransfer()
{
    m_server->setHandler([](const LKHttpRequest&, QSslSocket* socket) {
        LKHttpsServer::writeHead(socket, 200, 8 * 1024 * 1024);
        socket->write(patternedBody(256 * 1024));
    });
    Outcome outcome;
    auto download = begin(QStringLiteral("/assets/builds/game.zip"), &outcome);
    QTRY_VERIFY(!outcome.progress.isEmpty() && outcome.progress.last().first > 0);
    QCOMPARE(leftovers().size(), 1);
    download.reset();
    QCOMPARE(leftovers(), QStringList());
    QTest::qWait(50);
    QCOMPARE(outcome.endings, 0);
}

QTEST_GUILESS_MAIN(TestDownload)
#include "tst_download.moc"
