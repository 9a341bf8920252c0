#include "release/envelope.h"
#include "release/manifest.h"
#include "testzip.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

namespace {

struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Run run(const QStringList& arguments, const QByteArray& input = {})
{
    QProcess process;
    process.start(QStringLiteral(LK_RELEASE_TOOL), arguments);
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit)
        return {};
    return {process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
}

const QByteArray sampleIndex =
    R"({"builds":[{"platform":"macos","uuid":"u","buildTime":"2026-10-18T08:24:00Z","filename":"g.zip","sizeBytes":5,"sha256":")" +
    QByteArray(64, '0') + R"("}]})";

QJsonObject statementOf(const QByteArray& envelope)
{
    const QJsonObject object = QJsonDocument::fromJson(envelope).object();
    return QJsonDocument::fromJson(
               QByteArray::fromBase64(object.value("payload").toString().toLatin1()))
        .object();
}

// CRC-32 computed bit by bit, apart from the tool's.
QString crcHex(const QByteArray& data)
{
    return QString("%1").arg(lkBitwiseCrc32(data), 8, 16, QLatin1Char('0'));
}

} // namespace

class TestReleaseTool : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void keygen();
    void digest();
    void manifest();
    void manifestChunks();
    void signAndVerify();
    void privateKeyNeverShown();
    void mistakes_data();
    void mistakes();

private:
    QString path(const QString& name) const { return m_dir.filePath(name); }
    void write(const QString& name, const QByteArray& bytes);

    QTemporaryDir m_dir;
    QByteArray m_keyLine;
};

void TestReleaseTool::write(const QString& name, const QByteArray& bytes)
{
    QFile file(path(name));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

void TestReleaseTool::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const Run made = run({"keygen", path("key.pem")});
    QCOMPARE(made.exitCode, 0);
    m_keyLine = made.out;
    write("keys.txt", m_keyLine);
    write("downloads.json", sampleIndex);
    QVERIFY(run({"keygen", path("other.pem")}).exitCode == 0);
    write("other-keys.txt", run({"keygen", path("third.pem")}).out);
}

void TestReleaseTool::keygen()
{
    // One line for the trusted keys, naming its keyid.
    const auto keys = lkParseTrustedKeys(m_keyLine);
    QVERIFY(keys && keys->size() == 1);
    QVERIFY(m_keyLine.endsWith("# keyid " + lkKeyId(keys->first()).toLatin1() + "\n"));
    QCOMPARE(m_keyLine.count('\n'), 1);

    // PKCS#8 PEM, readable by its owner only.
    QFile pem(path("key.pem"));
    QVERIFY(pem.open(QIODevice::ReadOnly));
    QVERIFY(pem.readAll().startsWith("-----BEGIN PRIVATE KEY-----\n"));
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(path("key.pem")).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, mode_t(0600));

    // An existing key is never replaced.
    QFile again(path("key.pem"));
    QVERIFY(again.open(QIODevice::ReadOnly));
    const QByteArray original = again.readAll();
    again.close();
    const Run second = run({"keygen", path("key.pem")});
    QCOMPARE(second.exitCode, 1);
    QVERIFY(second.out.isEmpty());
    QVERIFY(again.open(QIODevice::ReadOnly));
    QCOMPARE(again.readAll(), original);
}

void TestReleaseTool::digest()
{
    const QByteArray bytes = QByteArray(3 * 1024 * 1024 + 7, 'z');
    write("game.zip", bytes);
    const Run result = run({"digest", path("game.zip")});
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.out,
             QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex() + "\n");
    QCOMPARE(run({"digest", path("missing.zip")}).exitCode, 1);
}

void TestReleaseTool::manifest()
{
    // Stored and deflated entries, a wrapper folder, a folder of its own mode and a link.
    const QByteArray noise = lkNoise(200 * 1024, 3);
    const QByteArray zeros(1024 * 1024, '\0');
    QVERIFY(lkWriteZip(path("m.zip"), {LKZipEntry::makeFolder("Game/"),
                                       LKZipEntry::makeFile("Game/Boiskor.app/AppRun", "#!", 0755),
                                       LKZipEntry::makeFile("Game/data/noise.pak", noise, 0600),
                                       LKZipEntry::makeFile("Game/data/zeros.bin", zeros),
                                       LKZipEntry::makeFolder("Game/saves/", 02750),
                                       LKZipEntry::makeLink("Game/latest", "data/zeros.bin")}));
    QFile zip(path("m.zip"));
    QVERIFY(zip.open(QIODevice::ReadOnly));
    const QByteArray zipBytes = zip.readAll();
    const auto sha = [](const QByteArray& b) {
        return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex());
    };

    const Run printed = run({"manifest", path("m.zip"), "--build", "b-uuid"});
    QCOMPARE(printed.exitCode, 0);
    const QJsonObject o = QJsonDocument::fromJson(printed.out).object();
    QCOMPARE(o.value("format").toString(), "boiskor-manifest/3");
    QCOMPARE(o.value("build").toString(), "b-uuid");
    QCOMPARE(o.value("zipSha256").toString(), sha(zipBytes));
    QCOMPARE(o.value("zipSize").toInteger(), zipBytes.size());
    QList<QJsonObject> files;
    for (const QJsonValue& file : o.value("files").toArray())
        files << file.toObject();
    const QList<QJsonObject> expected{{{"path", "Game/Boiskor.app/AppRun"},
                                       {"size", 2},
                                       {"crc32", crcHex("#!")},
                                       {"sha256", sha("#!")},
                                       {"mode", 0755}},
                                      {{"path", "Game/data/noise.pak"},
                                       {"size", noise.size()},
                                       {"crc32", crcHex(noise)},
                                       {"sha256", sha(noise)},
                                       {"mode", 0600}},
                                      {{"path", "Game/data/zeros.bin"},
                                       {"size", zeros.size()},
                                       {"crc32", crcHex(zeros)},
                                       {"sha256", sha(zeros)},
                                       {"mode", 0644}}};
    QCOMPARE(files, expected);
    QCOMPARE(o.value("folders").toArray(),
             (QJsonArray{QJsonObject{{"path", "Game"}, {"mode", 0755}},
                         QJsonObject{{"path", "Game/saves"}, {"mode", 02750}}}));
    QCOMPARE(o.value("links").toArray(),
             (QJsonArray{QJsonObject{
                 {"path", "Game/latest"}, {"target", "data/zeros.bin"}, {"mode", 0777}}}));
    // What the launcher reads of it is what it finds in the archive's own directory.
    const std::optional<LKManifest> read = lkReadManifest(printed.out);
    QVERIFY(read);
    QString why;
    QVERIFY2(lkDirectoryMatchesManifest(*lkReadZipDirectory(path("m.zip")), *read, &why),
             qPrintable(why));

    // Written to a file: the same bytes.
    const Run written =
        run({"manifest", path("m.zip"), "--build", "b-uuid", "--output", path("m.json")});
    QCOMPARE(written.exitCode, 0);
    QFile out(path("m.json"));
    QVERIFY(out.open(QIODevice::ReadOnly));
    QCOMPARE(out.readAll(), printed.out);

    // No manifest for what is no archive, an archive whose entry data lie, or without a build.
    write("not.zip", "<html>");
    QCOMPARE(run({"manifest", path("not.zip"), "--build", "b"}).exitCode, 1);
    write("lying.zip", lkRawZip({{.path = "Game/a.txt", .content = "abc", .crcChange = 1}}));
    QCOMPARE(run({"manifest", path("lying.zip"), "--build", "b"}).exitCode, 1);
    // Nor for entries the launcher would not install: a FIFO, a name twice.
    write("fifo.zip", lkRawZip({{.path = "Game/pipe", .mode = 0010644}}));
    QCOMPARE(run({"manifest", path("fifo.zip"), "--build", "b"}).exitCode, 1);
    write("twice.zip", lkRawZip({{"Game/a.txt", "abc"}, {"Game/./a.txt", "abc"}}));
    QCOMPARE(run({"manifest", path("twice.zip"), "--build", "b"}).exitCode, 1);
    QCOMPARE(run({"manifest", path("m.zip")}).exitCode, 2);
    QCOMPARE(run({"manifest", path("m.zip"), "--build", "a b"}).exitCode, 2);
}

// Big stored files get their chunks, as the launcher's chunker cuts them; a big deflated one
// gets a warning instead; the manifest stays a small part of the archive.
void TestReleaseTool::manifestChunks()
{
    const QByteArray big = lkNoise(12 * 1024 * 1024, 21);
    const QByteArray threshold = lkNoise(8 * 1024 * 1024, 22);
    const QByteArray under = lkNoise(8 * 1024 * 1024 - 1, 23);
    const QByteArray packed = QByteArray(9 * 1024 * 1024, 'p');
    write("chunks.zip",
          lkRawZip({{.path = "Game/"},
                    {.path = "Game/level.pak", .content = big},
                    {.path = "Game/eight.pak", .content = threshold},
                    {.path = "Game/under.pak", .content = under},
                    {.path = "Game/packed.pak", .content = packed, .deflate = true},
                    {.path = "Game/packed-small.txt", .content = "abc", .deflate = true}}));
    const Run printed = run({"manifest", path("chunks.zip"), "--build", "b-uuid"});
    QVERIFY2(printed.exitCode == 0, printed.err.constData());
    const std::optional<LKManifest> read = lkReadManifest(printed.out);
    QVERIFY2(read, printed.out.left(2000).constData());
    QHash<QString, QList<LKChunk>> chunks;
    for (const LKManifestFile& file : read->files)
        chunks.insert(file.path, file.chunks);
    const auto cut = [](const QByteArray& data) {
        LKChunker chunker;
        chunker.feed(data.constData(), data.size());
        return chunker.finish();
    };
    QCOMPARE(chunks.value("Game/level.pak"), cut(big));
    QVERIFY(chunks.value("Game/level.pak").size() > 100);
    QCOMPARE(chunks.value("Game/eight.pak"), cut(threshold));
    QCOMPARE(chunks.value("Game/under.pak"), QList<LKChunk>());
    QCOMPARE(chunks.value("Game/packed.pak"), QList<LKChunk>());
    QCOMPARE(chunks.size(), 5);

    // One warning, for the big deflated file alone.
    QCOMPARE(printed.err, QByteArray("boiskor-release: warning: Game/packed.pak is deflated: "
                                     "store it, so updates can fetch only its changes\n"));
    const QFileInfo zip(path("chunks.zip"));
    QVERIFY2(printed.out.size() * 100 <= zip.size(),
             qPrintable(QStringLiteral("%1 bytes of manifest for %2 of archive")
                            .arg(printed.out.size())
                            .arg(zip.size())));
    QString why;
    QVERIFY2(lkDirectoryMatchesManifest(*lkReadZipDirectory(path("chunks.zip")), *read, &why),
             qPrintable(why));
}

void TestReleaseTool::signAndVerify()
{
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const Run signedRun = run(
        {"sign", "--key", path("key.pem"), "--index", path("downloads.json"), "--expires", "14d"});
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    QCOMPARE(signedRun.exitCode, 0);
    write("downloads.sig", signedRun.out);

    // The statement: the version defaults to the Unix time, the expiry 14 days after issue.
    const QJsonObject statement = statementOf(signedRun.out);
    QCOMPARE(statement.value("type").toString(), "boiskor-index");
    QVERIFY(statement.value("version").toInteger() >= before);
    QVERIFY(statement.value("version").toInteger() <= after);
    const auto issued = lkUtcTime(statement.value("issued").toString());
    const auto expires = lkUtcTime(statement.value("expires").toString());
    QVERIFY(issued && expires);
    QCOMPARE(issued->secsTo(*expires), 14 * 86400);
    QCOMPARE(statement.value("index").toObject().value("length").toInteger(), sampleIndex.size());

    QCOMPARE(run({"verify", "--keys", path("keys.txt"), "--index", path("downloads.json"), "--sig",
                  path("downloads.sig")})
                 .exitCode,
             0);
    // Another key, or other index bytes, do not verify.
    QCOMPARE(run({"verify", "--keys", path("other-keys.txt"), "--index", path("downloads.json"),
                  "--sig", path("downloads.sig")})
                 .exitCode,
             1);
    write("changed.json", QByteArray(sampleIndex).replace("\"u\"", "\"v\""));
    QCOMPARE(run({"verify", "--keys", path("keys.txt"), "--index", path("changed.json"), "--sig",
                  path("downloads.sig")})
                 .exitCode,
             1);

    // The key from standard input, an explicit version.
    QFile pem(path("key.pem"));
    QVERIFY(pem.open(QIODevice::ReadOnly));
    const Run piped = run({"sign", "--key", "-", "--index", path("downloads.json"), "--expires",
                           "2h", "--version", "42"},
                          pem.readAll());
    QCOMPARE(piped.exitCode, 0);
    QCOMPARE(statementOf(piped.out).value("version").toInteger(), 42);
    write("piped.sig", piped.out);
    QCOMPARE(run({"verify", "--keys", path("keys.txt"), "--index", path("downloads.json"), "--sig",
                  path("piped.sig")})
                 .exitCode,
             0);
}

void TestReleaseTool::privateKeyNeverShown()
{
    QFile pem(path("key.pem"));
    QVERIFY(pem.open(QIODevice::ReadOnly));
    const QByteArray text = pem.readAll();
    // The PEM body and the 32-byte seed it ends with, in any encoding the tool might print.
    const QByteArray body = text.split('\n').value(1);
    const QByteArray seed = QByteArray::fromBase64(body).right(32);
    QCOMPARE(seed.size(), 32);
    for (const QStringList& arguments :
         {QStringList{"sign", "--key", path("key.pem"), "--index", path("downloads.json"),
                      "--expires", "1d"},
          QStringList{"sign", "--key", "-", "--index", path("downloads.json"), "--expires", "1d"},
          QStringList{"sign", "--key", "-", "--index", path("downloads.json"), "--expires", "1x"},
          QStringList{"sign", "--key", "-", "--index", path("keys.txt"), "--expires", "1d"}}) {
        const Run result = run(arguments, text);
        const QByteArray shown = result.out + result.err;
        for (const QByteArray& secret : {body, seed.toBase64(), seed.toHex(), seed, body.left(20)})
            QVERIFY2(!shown.contains(secret), qPrintable(arguments.join(' ')));
    }
}

void TestReleaseTool::mistakes_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    const QString key = m_dir.filePath("key.pem");
    const QString idx = m_dir.filePath("downloads.json");

    QTest::newRow("no command") << QStringList{} << 2;
    QTest::newRow("unknown command") << QStringList{"publish"} << 2;
    QTest::newRow("sign without expiry") << QStringList{"sign", "--key", key, "--index", idx} << 2;
    QTest::newRow("expiry without unit")
        << QStringList{"sign", "--key", key, "--index", idx, "--expires", "14"} << 2;
    QTest::newRow("expiry zero") << QStringList{"sign", "--key",     key, "--index",
                                                idx,    "--expires", "0d"}
                                 << 2;
    QTest::newRow("version zero") << QStringList{"sign",      "--key", key,         "--index", idx,
                                                 "--expires", "1d",    "--version", "0"}
                                  << 2;
    QTest::newRow("index that is no index")
        << QStringList{"sign",      "--key", key, "--index", m_dir.filePath("keys.txt"),
                       "--expires", "1d"}
        << 1;
    QTest::newRow("public key line as the key")
        << QStringList{"sign",      "--key", m_dir.filePath("keys.txt"), "--index", idx,
                       "--expires", "1d"}
        << 1;
    QTest::newRow("missing key file")
        << QStringList{"sign",      "--key", m_dir.filePath("none.pem"), "--index", idx,
                       "--expires", "1d"}
        << 1;
}

void TestReleaseTool::mistakes()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    const Run result = run(arguments);
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY(result.out.isEmpty());
    QVERIFY(!result.err.isEmpty());
}

QTEST_GUILESS_MAIN(TestReleaseTool)
#include "tst_releasetool.moc"
