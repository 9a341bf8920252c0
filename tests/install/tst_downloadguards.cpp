// The download's refusals around resuming: what it will not resume without, which ranged
// answers it will not take, and the links it will not follow.
#include "archiveserver.h"
#include "install/archive/download.h"
#include "testserver.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const QString uuid = QStringLiteral("0c6f5f0e-5a53-4d2b-9d61-2b1f8a0c7e11");
const QString sizeMismatchText = QStringLiteral("Pobrany plik ma zły rozmiar. Spróbuj ponownie.");

// The one name whose removal fails, as a folder that refuses it would make it fail; the
// tests run as root, who is never refused by permissions. Set only while no download runs.
std::string refusedRemoval;

QByteArray patternedBody(qsizetype size, int seed = 0)
{
    QByteArray body(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        body[i] = char((i * 131 + i / 4099 + seed * 7) & 0xff);
    return body;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray record(qint64 size, const QByteArray& etag)
{
    return QJsonDocument(QJsonObject{{"uuid", uuid},
                                     {"sizeBytes", size},
                                     {"etag", QString::fromLatin1(etag)},
                                     {"lastModified", ""}})
        .toJson();
}

struct Outcome
{
    int endings = 0;
    QString path;
    int status = -1;
    QString digest;
    std::optional<LKError> error;
    QList<int> retries;
};

} // namespace

// Qt removes files with unlink(); this one refuses the chosen name.
extern "C" int unlink(const char* path) noexcept
{
    if (!refusedRemoval.empty() && refusedRemoval == path) {
        errno = EPERM;
        return -1;
    }
    return int(::syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}

class TestDownloadGuards : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void startsOverWithoutValidator_data();
    void startsOverWithoutValidator();
    void judgesContentRange_data();
    void judgesContentRange();
    void refusesLinks_data();
    void refusesLinks();

private:
    std::unique_ptr<LKDownload> begin(Outcome* outcome);
    void finish(Outcome* outcome);
    QString folder() const { return m_temp->filePath(QStringLiteral(".Boiskor-launcher")); }
    QString partial() const { return LKDownload::partialPath(folder(), uuid); }
    QStringList leftovers() const
    {
        return QDir(folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                        QDir::NoDotAndDotDot);
    }

    std::unique_ptr<LKTestServer> m_server;
    std::unique_ptr<QTemporaryDir> m_temp;
    std::shared_ptr<LKServedArchive> m_archive;
};

void TestDownloadGuards::initTestCase()
{
    m_server = std::make_unique<LKTestServer>();
    QVERIFY2(m_server->ok(), qPrintable(m_server->error()));
}

void TestDownloadGuards::init()
{
    m_temp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_temp->isValid());
    QVERIFY(QDir().mkpath(folder()));
    m_archive = std::make_shared<LKServedArchive>();
    m_archive->bytes = patternedBody(2 * 1024 * 1024 + 3, 4);
    m_archive->etag = "\"v1\"";
    m_server->setHandler(lkServeArchive(m_archive));
}

void TestDownloadGuards::cleanup()
{
    refusedRemoval.clear();
    m_temp.reset();
}

std::unique_ptr<LKDownload> TestDownloadGuards::begin(Outcome* outcome)
{
    LKDownloadTarget target;
    target.url = QUrl(m_server->baseUrl() + QStringLiteral("/assets/builds/game.zip"));
    target.folder = folder();
    target.uuid = uuid;
    target.sizeBytes = m_archive->bytes.size();
    LKDownloadTimings timings;
    // Only dropped connections here: a slow machine must never add a time-out.
    timings.idleTimeoutMs = 60000;
    timings.retryDelaysMs = {20, 20, 20};
    auto download = std::make_unique<LKDownload>(target, timings);
    connect(download.get(), &LKDownload::retrying, this,
            [outcome](int attempt, int) { outcome->retries.append(attempt); });
    connect(download.get(), &LKDownload::archiveReady, this,
            [outcome](const QString& file, int status, const QString& digest) {
                ++outcome->endings;
                outcome->path = file;
                outcome->status = status;
                outcome->digest = digest;
            });
    connect(download.get(), &LKDownload::failed, this, [outcome](const LKError& error) {
        ++outcome->endings;
        outcome->error = error;
    });
    download->start();
    return download;
}

void TestDownloadGuards::finish(Outcome* outcome)
{
    QTRY_VERIFY_WITH_TIMEOUT(outcome->endings > 0, 30000);
    QCOMPARE(outcome->endings, 1);
}

void TestDownloadGuards::startsOverWithoutValidator_data()
{
    QTest::addColumn<bool>("earlierRun");
    // The server names no version, so a resumed range could belong to another build.
    QTest::newRow("dropped, no ETag or Last-Modified") << false;
    // A partial whose record holds no validator is fetched again from its start.
    QTest::newRow("earlier run's partial without a validator") << true;
}

void TestDownloadGuards::startsOverWithoutValidator()
{
    QFETCH(bool, earlierRun);
    const qint64 cut = 700000;
    const QByteArray bytes = m_archive->bytes;
    if (earlierRun) {
        QVERIFY(writeFile(partial(), bytes.left(cut)));
        QVERIFY(writeFile(partial() + ".json", record(bytes.size(), {})));
    } else {
        m_archive->etag.clear();
        m_archive->faults = {{LKServedArchive::FaultKind::close, cut}};
    }

    Outcome outcome;
    auto download = begin(&outcome);
    finish(&outcome);
    QVERIFY2(!outcome.error, qPrintable(outcome.error ? outcome.error->description : QString()));
    QCOMPARE(outcome.status, 200);
    QVERIFY(readFile(outcome.path) == bytes);
    QCOMPARE(
        outcome.digest,
        QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
    QCOMPARE(m_archive->requests.size(), earlierRun ? 1 : 2);
    QCOMPARE(outcome.retries, earlierRun ? QList<int>{} : QList<int>{1});
    for (const LKHttpRequest& request : m_archive->requests) {
        QVERIFY2(!request.headers.contains("range"), request.headers.value("range").constData());
        QVERIFY(!request.headers.contains("if-range"));
    }
    QCOMPARE(leftovers(), QStringList{QFileInfo(outcome.path).fileName()});
}

void TestDownloadGuards::judgesContentRange_data()
{
    QTest::addColumn<bool>("withContentRange");
    QTest::addColumn<qint64>("startShift"); // the 206's start (and body) against the one asked
    QTest::addColumn<qint64>("totalShift"); // its total against the published size
    QTest::addColumn<bool>("completes");

    // Appending another range would shift every byte after the cut.
    QTest::newRow("206 from another start: starts over")
        << true << qint64(-1000) << qint64(0) << true;
    QTest::newRow("206 without Content-Range: starts over")
        << false << qint64(0) << qint64(0) << true;
    QTest::newRow("206 of another total: fails") << true << qint64(0) << qint64(1) << false;
}

void TestDownloadGuards::judgesContentRange()
{
    QFETCH(bool, withContentRange);
    QFETCH(qint64, startShift);
    QFETCH(qint64, totalShift);
    QFETCH(bool, completes);
    const qint64 cut = 600000;
    const QByteArray bytes = m_archive->bytes;
    const qint64 size = bytes.size();
    const qint64 from = cut + startShift;
    const QByteArray header = "bytes " + QByteArray::number(from) + '-' +
                              QByteArray::number(size - 1) + '/' +
                              QByteArray::number(size + totalShift);
    m_archive->faults = {{LKServedArchive::FaultKind::close, cut}};
    auto serve = lkServeArchive(m_archive);
    const auto archive = m_archive;
    // The resume after the drop gets a 206 that does not answer what was asked.
    m_server->setHandler([=](const LKHttpRequest& request, QSslSocket* socket) {
        if (archive->requests.size() != 1) {
            serve(request, socket);
            return;
        }
        archive->requests.append(request);
        QList<QPair<QByteArray, QByteArray>> headers = {{"ETag", archive->etag}};
        if (withContentRange)
            headers.append({"Content-Range", header});
        LKHttpsServer::respond(socket, 206, archive->bytes.mid(from), headers);
    });

    Outcome outcome;
    auto download = begin(&outcome);
    finish(&outcome);
    QCOMPARE(m_archive->requests[1].headers.value("range"),
             "bytes=" + QByteArray::number(cut) + '-');
    if (completes) {
        QVERIFY2(!outcome.error,
                 qPrintable(outcome.error ? outcome.error->description : QString()));
        QVERIFY(readFile(outcome.path) == bytes);
        // Started over: the third request asks for everything.
        QCOMPARE(m_archive->requests.size(), 3);
        QVERIFY(!m_archive->requests[2].headers.contains("range"));
        QCOMPARE(outcome.status, 200);
    } else {
        QVERIFY(outcome.error);
        QCOMPARE(outcome.error->description, sizeMismatchText);
        QCOMPARE(m_archive->requests.size(), 2);
        // An archive of another size is no use to a later attempt.
        QCOMPARE(leftovers(), QStringList());
    }
}

void TestDownloadGuards::refusesLinks_data()
{
    QTest::addColumn<bool>("recordIsLink"); // else the partial is
    QTest::addColumn<bool>("unremovable");  // the link stays where the download clears it

    QTest::newRow("partial is a link, with its record") << false << false;
    QTest::newRow("partial is a link that cannot be removed") << false << true;
    QTest::newRow("record is a link") << true << false;
    QTest::newRow("record is a link that cannot be removed") << true << true;
}

void TestDownloadGuards::refusesLinks()
{
    QFETCH(bool, recordIsLink);
    QFETCH(bool, unremovable);
    const qint64 cut = 500000;
    const QByteArray bytes = m_archive->bytes;
    const QString recordName = partial() + ".json";
    const QString link = recordIsLink ? recordName : partial();
    // Someone else's file, which must come out of the download as it went in.
    const QString victim = m_temp->filePath("victim");
    const QByteArray victimBytes =
        recordIsLink ? record(bytes.size(), m_archive->etag) : bytes.left(cut);
    QVERIFY(writeFile(victim, victimBytes));
    if (recordIsLink)
        QVERIFY(writeFile(partial(), bytes.left(cut)));
    else
        QVERIFY(writeFile(recordName, record(bytes.size(), m_archive->etag)));
    QVERIFY(QFile::link(victim, link));
    if (unremovable)
        refusedRemoval = QFile::encodeName(link).toStdString();

    Outcome outcome;
    auto download = begin(&outcome);
    finish(&outcome);
    refusedRemoval.clear();
    QVERIFY(readFile(victim) == victimBytes);
    QVERIFY(!QFileInfo(victim).isSymLink());
    // A link at one of our names is refused, named, and left where it is: nothing behind it
    // is read, written or removed, and the server is never asked.
    QVERIFY(outcome.error);
    QVERIFY2(outcome.error->description.startsWith(QStringLiteral("„%1” jest dowiązaniem "
                                                                  "symbolicznym")
                                                       .arg(link)),
             qPrintable(outcome.error->description));
    QVERIFY(m_archive->requests.isEmpty());
    QVERIFY(QFileInfo(link).isSymLink());
}

QTEST_GUILESS_MAIN(TestDownloadGuards)
#include "tst_downloadguards.moc"
