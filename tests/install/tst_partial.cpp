/*
 * Tests how a build id becomes file names in the launcher's folder, how the resume record beside a
 * partial download is saved and refused, and what clean-up and start-up recovery leave behind. The
 * tests work on real files: each lays out a folder, calls the install functions and compares the
 * whole listing with the names expected to remain, so a stray file fails a test as surely as a
 * missing one. Names come from the same path helpers for planting and for checking, which makes
 * the naming test the base of the others.
 */
#include "install/archive/partial.h"
#include "install/place/location.h"
#include "install/recoveratstartup.h"
#include "install/stream/streamfiles.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Creates the file or replaces its content; the bytes are on disk when the QFile closes at the end
// of the scope. A failed open marks the running test as failed, but the check returns from this
// helper only, so the caller carries on.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    file.write(bytes);
}

// Lists everything in the folder: Hidden adds names starting with a dot, System adds pipes and
// broken links. QDir sorts by name, so expected lists must be sorted before they are compared.
QStringList entries(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

const QString uuid = QStringLiteral("8510a4a7-0f91-4307-9542-1219f42e6cda");
// A good record of the build above.
const QByteArray record = "{\"uuid\":\"8510a4a7-0f91-4307-9542-1219f42e6cda\",\"sizeBytes\":1000,"
                          "\"etag\":\"\\\"v1\\\"\"}";

} // namespace

// Qt Test runs the private slots in the order they are declared.
class TestPartial : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls this before each test and before each data row, so nothing planted by one row
    // reaches the next.
    void init();
    // A slot ending in _data fills the table for the test of the same name, which then runs once
    // per row.
    void namesStayInFolder_data();
    void namesStayInFolder();
    void recordRoundTrip();
    void refusesOddRecord_data();
    void refusesOddRecord();
    void resumable_data();
    void resumable();
    void removesOtherBuildsPartials();
    void recoveryKeepsPartials();
    void recoveryKeepsNewestStream_data();
    void recoveryKeepsNewestStream();

private:
    // Held by pointer so that init() can swap in a new folder; replacing it deletes the old one
    // with its content.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestPartial::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestPartial::namesStayInFolder_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("kept"); // false: replaced by its digest

    QTest::newRow("uuid") << uuid << true;
    QTest::newRow("plain name") << QStringLiteral("build_7-b") << true;
    // The length limit from both sides: 64 characters are kept, 65 are hashed. A digest in hex is
    // 64 characters long as well, so a replaced name stays within the same limit.
    QTest::newRow("64 characters") << QString(64, u'a') << true;
    QTest::newRow("65 characters") << QString(65, u'a') << false;
    QTest::newRow("empty") << QString() << false;
    // Joined to the folder as it stands, this id would climb out of it. A hex digest has neither
    // slashes nor dots.
    QTest::newRow("parent folders") << QStringLiteral("../../escape") << false;
    QTest::newRow("absolute") << QStringLiteral("/etc/passwd") << false;
    QTest::newRow("dot dot") << QStringLiteral("..") << false;
    QTest::newRow("hidden") << QStringLiteral(".zip") << false;
    QTest::newRow("wildcard") << QStringLiteral("*") << false;
    QTest::newRow("space") << QStringLiteral("a b") << false;
    QTest::newRow("newline") << QStringLiteral("a\nb") << false;
    QTest::newRow("not ASCII") << QStringLiteral("boisko-żółć") << false;
}

void TestPartial::namesStayInFolder()
{
    QFETCH(QString, id);
    QFETCH(bool, kept);
    const QString folder = m_dir->filePath("launcher");
    // The digest is taken over the id's UTF-8 bytes, so an id outside ASCII has one definite name
    // too.
    const QString expected =
        kept ? id
             : QString::fromLatin1(
                   QCryptographicHash::hash(id.toUtf8(), QCryptographicHash::Sha256).toHex());
    QCOMPARE(lkDownloadName(id), expected);
    // The suffixes build on each other: build_7-b gives build_7-b.zip, then build_7-b.zip.part,
    // then build_7-b.zip.part.json.
    QCOMPARE(lkArchivePath(folder, id), folder + u'/' + expected + QStringLiteral(".zip"));
    QCOMPARE(lkPartialPath(folder, id), folder + u'/' + expected + QStringLiteral(".zip.part"));
    QCOMPARE(lkResumeRecordPath(lkPartialPath(folder, id)),
             folder + u'/' + expected + QStringLiteral(".zip.part.json"));
}

void TestPartial::recordRoundTrip()
{
    const QString partial = lkPartialPath(m_dir->path(), uuid);
    // The size is 1099511627776, too large for 32 bits but still exact as a JSON number. The ETag
    // holds quotes and a backslash, which must be escaped on writing and come back unchanged.
    const LKResumeRecord saved{uuid, qint64(1) << 40, "\"v\\1\"", "Sat, 17 Oct 2026 08:24:00 GMT"};
    QVERIFY(lkWriteResumeRecord(partial, saved));
    QCOMPARE(lkReadResumeRecord(partial), saved);
    // Written again in one step: the old record is replaced, no temporary file stays.
    const LKResumeRecord changed{uuid, 5, {}, "Sun, 18 Oct 2026 08:24:00 GMT"};
    // This record has no ETag and a smaller size, so anything left over from the first one would
    // show.
    QVERIFY(lkWriteResumeRecord(partial, changed));
    QCOMPARE(lkReadResumeRecord(partial), changed);
    QCOMPARE(entries(m_dir->path()), QStringList{QFileInfo(partial).fileName() + ".json"});
    // A folder that cannot take it.
    QVERIFY(!lkWriteResumeRecord(m_dir->filePath("missing/x.zip.part"), saved));
}

void TestPartial::refusesOddRecord_data()
{
    QTest::addColumn<QString>("kind");
    // No branch in the test matches this kind, so nothing is created at the record's name.
    QTest::newRow("missing") << "missing";
    QTest::newRow("named pipe") << "fifo";
    QTest::newRow("link to a good record") << "link";
    QTest::newRow("folder") << "folder";
    QTest::newRow("not JSON") << "garbage";
    QTest::newRow("JSON array") << "array";
    QTest::newRow("cut short") << "cut";
    // A validator is sent as a request header: a line break would add headers of its own.
    QTest::newRow("ETag with a line break") << "crlf";
    QTest::newRow("Last-Modified with a control character") << "control";
}

// Plants one odd entry at the record's name, then checks that reading yields nothing and that
// clearing the name works.
void TestPartial::refusesOddRecord()
{
    QFETCH(QString, kind);
    const QString partial = lkPartialPath(m_dir->path(), uuid);
    const QString path = lkResumeRecordPath(partial);
    const QByteArray native = QFile::encodeName(path);
    if (kind == "fifo") {
        QCOMPARE(::mkfifo(native.constData(), 0600), 0);
    } else if (kind == "link") {
        writeFile(m_dir->filePath("elsewhere.json"), record);
        // The target is a good record of the right build, so it can be refused only for being
        // reached through a link.
        QVERIFY(QFile::link(m_dir->filePath("elsewhere.json"), path));
    } else if (kind == "folder") {
        QVERIFY(QDir().mkpath(path));
    } else if (kind == "garbage") {
        writeFile(path, "\x01\x02 not a record");
    } else if (kind == "array") {
        // The element inside is a good record; only the array around it is wrong.
        writeFile(path, "[" + record + "]");
    } else if (kind == "cut") {
        // Nine characters come before the uuid's value, so the cut falls after 31 of its 36
        // characters and leaves the string and the object open.
        writeFile(path, record.left(40));
    } else if (kind == "crlf") {
        // The file holds the escapes \r\n, not raw line breaks, so it is valid JSON and the break
        // appears only once the string is decoded.
        writeFile(path, "{\"uuid\":\"" + uuid.toLatin1() +
                            "\",\"sizeBytes\":1000,\"etag\":\"\\\"v1\\\"\\r\\nX-Injected: yes\","
                            "\"lastModified\":\"\"}");
    } else if (kind == "control") {
        writeFile(path, "{\"uuid\":\"" + uuid.toLatin1() +
                            "\",\"sizeBytes\":1000,\"etag\":\"\",\"lastModified\":\"Sun, 06 Nov "
                            "1994\\u0007\"}");
    }

    // A pipe nobody writes to would block a plain open for ever.
    auto read = std::async(std::launch::async, [partial] { return lkReadResumeRecord(partial); });
    // The future's destructor waits for its task, so failing straight away would hang the test.
    // Opening the pipe for writing and closing it gives a waiting reader its end of file.
    // O_NONBLOCK makes the open fail instead of waiting when there is no reader.
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        const int writer = ::open(native.constData(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            ::close(writer);
        QFAIL("reading the record blocked");
    }
    QCOMPARE(read.get(), std::nullopt);
    QVERIFY(!lkResumablePartial(partial, uuid, 1000));

    // Clearing it removes whatever odd entry stands at the name, except a link, whose target
    // is never touched.
    lkRemovePartial(partial);
    // isSymLink() looks at the entry itself, while exists() below follows links, so the link row
    // needs this check of its own.
    QCOMPARE(QFileInfo(path).isSymLink(), kind == "link");
    if (kind == "link") {
        QFile elsewhere(m_dir->filePath("elsewhere.json"));
        QVERIFY(elsewhere.open(QIODevice::ReadOnly));
        QCOMPARE(elsewhere.readAll(), record);
    } else {
        QVERIFY(!QFileInfo::exists(path));
    }
}

// Most rows change one thing in a good case of 400 bytes out of 1000. To resume, the partial must
// hold 1 to 1000 bytes, the record must match in uuid and size, and a validator is needed unless
// the partial is already whole.
void TestPartial::resumable_data()
{
    QTest::addColumn<qint64>("partBytes"); // -1: no partial
    QTest::addColumn<QString>("recordUuid");
    QTest::addColumn<qint64>("recordSize");
    QTest::addColumn<QByteArray>("etag");
    QTest::addColumn<QByteArray>("lastModified");
    QTest::addColumn<bool>("resumes");

    const QByteArray date = "Sat, 17 Oct 2026 08:24:00 GMT";
    QTest::newRow("ETag") << qint64(400) << uuid << qint64(1000) << QByteArray("\"v1\"")
                          << QByteArray() << true;
    QTest::newRow("Last-Modified")
        << qint64(400) << uuid << qint64(1000) << QByteArray() << date << true;
    QTest::newRow("everything but the handing over")
        << qint64(1000) << uuid << qint64(1000) << QByteArray("\"v1\"") << QByteArray() << true;
    // A whole archive kept when the launcher quit while unpacking needs no request.
    QTest::newRow("whole, no validator")
        << qint64(1000) << uuid << qint64(1000) << QByteArray() << QByteArray() << true;
    QTest::newRow("no validator") << qint64(400) << uuid << qint64(1000) << QByteArray()
                                  << QByteArray() << false;
    QTest::newRow("other build") << qint64(400) << QStringLiteral("other") << qint64(1000)
                                 << QByteArray("\"v1\"") << QByteArray() << false;
    QTest::newRow("other size") << qint64(400) << uuid << qint64(999) << QByteArray("\"v1\"")
                                << QByteArray() << false;
    QTest::newRow("longer than the build")
        << qint64(1001) << uuid << qint64(1000) << QByteArray("\"v1\"") << QByteArray() << false;
    QTest::newRow("empty partial")
        << qint64(0) << uuid << qint64(1000) << QByteArray("\"v1\"") << QByteArray() << false;
    QTest::newRow("record without partial")
        << qint64(-1) << uuid << qint64(1000) << QByteArray("\"v1\"") << QByteArray() << false;
}

void TestPartial::resumable()
{
    QFETCH(qint64, partBytes);
    QFETCH(QString, recordUuid);
    QFETCH(qint64, recordSize);
    QFETCH(QByteArray, etag);
    QFETCH(QByteArray, lastModified);
    QFETCH(bool, resumes);
    const QString partial = lkPartialPath(m_dir->path(), uuid);
    // With -1 no file is made, while 0 makes an empty one; both must be refused.
    if (partBytes >= 0)
        writeFile(partial, QByteArray(partBytes, 'x'));
    const LKResumeRecord saved{recordUuid, recordSize, etag, lastModified};
    QVERIFY(lkWriteResumeRecord(partial, saved));

    const auto found = lkResumablePartial(partial, uuid, 1000);
    QCOMPARE(found.has_value(), resumes);
    if (resumes) {
        // The first value is the number of bytes on disk, 400 in the ETag row, and the second is
        // the record as saved.
        QCOMPARE(found->first, partBytes);
        QCOMPARE(found->second, saved);
    }
}

void TestPartial::removesOtherBuildsPartials()
{
    const QString folder = m_dir->path();
    // This id is stored under its digest, so clean-up has to recognise hashed names as well.
    const QString hostile = QStringLiteral("../x");
    for (const QString& id : {uuid, QStringLiteral("other"), hostile}) {
        writeFile(lkPartialPath(folder, id), "part");
        writeFile(lkResumeRecordPath(lkPartialPath(folder, id)), "{}");
    }
    // A pipe under another build's name goes too; the archives and others' files stay.
    QCOMPARE(::mkfifo(QFile::encodeName(folder + "/stale.zip.part").constData(), 0600), 0);
    writeFile(lkArchivePath(folder, QStringLiteral("other")), "zip");
    writeFile(folder + "/notes.txt", "mine");

    lkRemoveOtherPartials(folder, uuid);
    QStringList expected{uuid + ".zip.part", uuid + ".zip.part.json", "other.zip", "notes.txt"};
    expected.sort();
    QCOMPARE(entries(folder), expected);

    // Removing one partial takes its record along and leaves the archive of the other build.
    lkRemovePartial(lkPartialPath(folder, uuid));
    QCOMPARE(entries(folder), QStringList({"notes.txt", "other.zip"}));
}

void TestPartial::recoveryKeepsPartials()
{
    const LKLocation where = lkLocation(m_dir->filePath("base"));
    const QString temp = m_dir->filePath("tmp");
    QVERIFY(QDir().mkpath(where.launcherDir));
    QVERIFY(QDir().mkpath(temp));
    // What downloads of three builds left, one under a hashed name.
    const QString hostile = QStringLiteral("../x");
    for (const QString& id : {uuid, QStringLiteral("other"), hostile}) {
        writeFile(lkArchivePath(where.launcherDir, id), "zip");
        writeFile(lkPartialPath(where.launcherDir, id), "part");
        // The records hold no fields, yet they must survive: recovery keeps them whatever they
        // contain.
        writeFile(lkResumeRecordPath(lkPartialPath(where.launcherDir, id)), "{}");
    }
    writeFile(where.launcherDir + "/lock", "");
    writeFile(temp + "/bk-launcher-old.zip", "zip");
    writeFile(temp + "/someone-else.zip", "zip");

    lkRecoverAtStartup(where, temp);

    // Seven names remain, the lock and two for each of the three ids. The finished archives are
    // gone, and in the temporary folder only the bk-launcher file is.
    QStringList kept{"lock"};
    for (const QString& id : {uuid, QStringLiteral("other"), hostile})
        kept << lkDownloadName(id) + ".zip.part" << lkDownloadName(id) + ".zip.part.json";
    kept.sort();
    QCOMPARE(entries(where.launcherDir), kept);
    QCOMPARE(entries(temp), QStringList{"someone-else.zip"});
}

void TestPartial::recoveryKeepsNewestStream_data()
{
    QTest::addColumn<QString>("installed"); // the installed build's uuid
    QTest::addColumn<QStringList>("kept");  // besides the lock
    // The files carry the digest of this id, while the installed record below holds the id itself,
    // so the two match only after the same conversion.
    const QString newest = lkDownloadName("../x");
    QTest::newRow("the newest stream waits")
        << "b-old" << QStringList{newest + ".zip.stream", newest + ".zip.stream.journal"};
    // Nothing is kept here: the older stream does not take the place of the newest one once that
    // build is installed.
    QTest::newRow("the newest stream's build is installed") << "../x" << QStringList{};
}

// Start-up keeps one streamed installation to resume (the newest journal with its staging
// folder) and removes the others, half ones too; links at stream names stay untouched.
void TestPartial::recoveryKeepsNewestStream()
{
    QFETCH(QString, installed);
    QFETCH(QStringList, kept);
    const LKLocation where = lkLocation(m_dir->filePath("base"));
    QVERIFY(QDir().mkpath(where.launcherDir));
    QVERIFY(QDir().mkpath(where.appPath));
    writeFile(
        where.statePath,
        QString(R"({"uuid":"%1","buildTime":"2026-10-12T12:32:00Z"})").arg(installed).toUtf8());
    writeFile(where.launcherDir + "/lock", "");
    // Plants either half of a stream, or both, and sets the journal's time back by age seconds.
    // The time is set after writing, since a write would move it forward again, and ReadWrite
    // opens the file without emptying it.
    const auto stream = [&](const QString& id, bool staging, bool journal, int age) {
        const QString folder = lkStreamStagingPath(where.launcherDir, id);
        if (staging) {
            QVERIFY(QDir().mkpath(folder + "/Boiskor.app"));
            writeFile(folder + "/Boiskor.app/AppRun", "game");
        }
        if (journal) {
            const QString path = lkStreamJournalPath(where.launcherDir, id);
            writeFile(path, "journal");
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-age),
                                     QFileDevice::FileModificationTime));
        }
    };
    stream("older", true, true, 3600);
    stream("../x", true, true, 10);
    stream("no-journal", true, false, 0);
    // This journal is newer than the one ten seconds old, yet it must lose: without a staging
    // folder there is nothing to resume.
    stream("no-staging", false, true, 0);
    // A player's folder behind a stream's name is never entered.
    const QString player = m_dir->filePath("player");
    QVERIFY(QDir().mkpath(player));
    writeFile(player + "/notes.txt", "mine");
    QVERIFY(QFile::link(player, lkStreamStagingPath(where.launcherDir, "linked")));
    // Also newer than the stream that is kept, but its staging name is a link, so it does not
    // count as a stream to resume.
    writeFile(lkStreamJournalPath(where.launcherDir, "linked"), "journal");

    lkRecoverAtStartup(where, {});

    // The link itself stays, while the journal beside it is removed.
    kept << "lock"
         << "linked.zip.stream";
    kept.sort();
    QCOMPARE(entries(where.launcherDir), kept);
    QCOMPARE(entries(player), QStringList{"notes.txt"});
}

QTEST_GUILESS_MAIN(TestPartial)
#include "tst_partial.moc"
