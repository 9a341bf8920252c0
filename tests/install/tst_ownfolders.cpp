#include "archiveserver.h"
#include "install/archive/partial.h"
#include "install/place/lock.h"
#include "install/place/record.h"
#include "install/recoveratstartup.h"
#include "install/updatejob.h"
#include "platform/files.h"
#include "testserver.h"
#include "testtree.h"
#include "testzip.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QByteArray oldRecord = R"({"uuid":"old","buildTime":"2026-10-12T12:32:00Z"})";
const QString uuid = QStringLiteral("b-new");

// What a link planted by the player points at: files named like ours, which we must never
// read, write or delete.
const LKTree victim = {
    {"a.zip", "the player's archive"},
    {"b-new.zip", "another archive"},
    {"b-new.zip.part", "a partial of someone else"},
    {"b-new.zip.part.json", R"({"uuid":"b-new"})"},
    {"lock", "not a lock"},
    {"Boiskor.app", "<dir>"},
    {"Boiskor.app/AppRun", "#!/bin/sh\n"},
    {"notes.txt", "mine"},
};

QByteArray gameZip()
{
    return LKTestGame{.files = {{.path = "nowa-mapa.dat", .content = "data"}}}.zip();
}

} // namespace

// A symbolic link at any name the launcher keeps for itself is refused, and what it points
// to survives start-up recovery and an installation untouched.
class TestOwnFolders : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void plantedLink_data();
    void plantedLink();
    void resumeRecordReplacesALink();

private:
    LKTestServer m_server;
    std::shared_ptr<LKServedArchive> m_archive;
};

void TestOwnFolders::initTestCase()
{
    QVERIFY2(m_server.ok(), qPrintable(m_server.error()));
    qputenv("BOISKOR_LAUNCHER_SERVER", m_server.baseUrl().toLatin1());
    m_archive = std::make_shared<LKServedArchive>();
    m_archive->bytes = gameZip();
    m_archive->etag = "\"v1\"";
    QVERIFY(!m_archive->bytes.isEmpty());
    m_server.setHandler([this](const LKHttpRequest& request, QSslSocket* socket) {
        lkServeArchive(m_archive)(request, socket);
    });
}

void TestOwnFolders::plantedLink_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("folder");
    // Names relative to the base folder.
    QTest::newRow("launcher folder") << ".Boiskor-launcher" << true;
    QTest::newRow("lock") << ".Boiskor-launcher/lock" << false;
    QTest::newRow("partial") << ".Boiskor-launcher/b-new.zip.part" << false;
    QTest::newRow("resume record") << ".Boiskor-launcher/b-new.zip.part.json" << false;
    QTest::newRow("archive") << ".Boiskor-launcher/b-new.zip" << false;
    QTest::newRow("streamed staging") << ".Boiskor-launcher/b-new.zip.stream" << true;
    QTest::newRow("stream journal") << ".Boiskor-launcher/b-new.zip.stream.journal" << false;
    QTest::newRow("staging") << ".Boiskor-staging" << true;
    QTest::newRow("new") << ".Boiskor-new" << true;
    QTest::newRow("old") << ".Boiskor-old" << true;
}

void TestOwnFolders::plantedLink()
{
    QFETCH(QString, name);
    QFETCH(bool, folder);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const LKLocation where = lkLocation(dir.filePath("base"));
    QVERIFY(QDir().mkpath(where.appPath));
    QFile record(where.statePath);
    QVERIFY(record.open(QIODevice::WriteOnly));
    record.write(oldRecord);
    record.close();
    // The launcher folder is made only for links inside it. In the row ".Boiskor-launcher" the
    // name has to stay free, or creating the link would fail.
    if (name.startsWith(".Boiskor-launcher/"))
        QVERIFY(QDir().mkpath(where.launcherDir));

    // A folder link points at the player's folder, a file link at one of its files.
    const QString target = dir.filePath("player");
    lkWriteTree(target, victim);
    const QString link = QDir(where.baseDir).filePath(name);
    // The file target names build b-new, the one being installed, so code that followed a link at
    // the resume record would find a record that seems to be its own.
    QVERIFY(QFile::link(folder ? target : target + "/b-new.zip.part.json", link));
    const QString refusal = lkLinkRefused(link).description;

    // Start-up recovery as the session runs it: only under the lock.
    {
        LKError error;
        const auto lock = LKFolderLock::take(where.launcherDir, &error);
        // In these two rows the link stands where the lock itself is taken, so taking it has to
        // fail with the refusal. In the others the lock is held until the block ends, and recovery
        // meets the link.
        if (name == ".Boiskor-launcher" || name.endsWith("/lock"))
            QCOMPARE(error.description, refusal);
        if (lock)
            lkRecoverAtStartup(where, dir.filePath("tmp"));
    }
    QCOMPARE(lkReadTree(target), victim);
    QVERIFY(lkIsLink(link));

    // An installation is refused, naming the link, and the game stays as it was.
    LKUpdateOptions options;
    options.timings.retryDelaysMs = {};
    LKUpdateJob job({"linux", uuid, "2026-10-18T08:24:00Z", "game.zip", m_archive->bytes.size()},
                    where, options);
    QSignalSpy finished(&job, &LKUpdateJob::finished);
    LKUpdateResult result = job.result();
    // A job refused at once returns false from start and has its result ready; otherwise the
    // refusal comes with the finished signal, awaited for up to 20 seconds.
    if (job.start()) {
        QVERIFY(QTest::qWaitFor([&] { return !finished.isEmpty(); }, 20000));
        result = finished.first().first().value<LKUpdateResult>();
    } else {
        result = job.result();
    }
    QVERIFY(!result.record);
    QCOMPARE(lkUpdateErrorText(result), refusal);
    QCOMPARE(lkReadTree(target), victim);
    QVERIFY(lkIsLink(link));
    QCOMPARE(lkLoadInstalled(where).value_or(LKInstalled{}).uuid, QString("old"));
    QVERIFY(!QFile::exists(where.gameDir + "/nowa-mapa.dat"));
}

// A link planted at the record's name during a download is replaced, never written through.
void TestOwnFolders::resumeRecordReplacesALink()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath("player");
    lkWriteTree(target, victim);
    const QString partial = lkPartialPath(dir.filePath("own"), uuid);
    QVERIFY(QDir().mkpath(dir.filePath("own")));
    // The link stands at the final name of the record. Writing through it would overwrite the
    // player's notes.txt and leave the link in place, and the two checks after the write would
    // catch both.
    QVERIFY(QFile::link(target + "/notes.txt", lkResumeRecordPath(partial)));

    const LKResumeRecord saved{uuid, 123, "\"v1\"", {}};
    QVERIFY(lkWriteResumeRecord(partial, saved));
    QCOMPARE(lkReadTree(target), victim);
    QVERIFY(!lkIsLink(lkResumeRecordPath(partial)));
    QCOMPARE(lkReadResumeRecord(partial), saved);
    // Hidden and system entries are listed too, so a temporary file left by the write would show
    // up beside the record.
    QCOMPARE(QDir(dir.filePath("own"))
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList{"b-new.zip.part.json"});
}

QTEST_GUILESS_MAIN(TestOwnFolders)
#include "tst_ownfolders.moc"
