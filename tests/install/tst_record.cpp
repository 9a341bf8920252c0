/*
 * Checks how an installed game is located and recorded: the paths worked out from a base folder
 * setting, the JSON text of a record, and what loading finds on disk. The location tests compare
 * paths as text, and the encode and decode tests work on bytes in memory. The load test joins the
 * two halves: it takes its paths from lkLocation, plants an application and a record there, and
 * expects the decoded record back.
 */
#include "install/place/location.h"
#include "install/place/record.h"
#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Readable failure messages for the record comparisons.
char* toString(const std::optional<LKInstalled>& record)
{
    // Qt Test frees the returned text with delete[], so both branches hand out a qstrdup copy, not
    // a literal or a pointer into a temporary.
    if (!record)
        return qstrdup("nothing");
    return qstrdup(lkEncodeInstalled(*record).constData());
}

// Qt Test pairs a slot with its rows by name: encode_data() runs first, then encode() once for
// each row. Rename both together, or QFETCH finds no data.
class TestRecord : public QObject
{
    Q_OBJECT
private slots:
    void location();
    void defaultLocation();
    void locationFromSetting_data();
    void locationFromSetting();
    void encode_data();
    void encode();
    void encodeDecodeRoundTrip();
    void decode_data();
    void decode();
    void load_data();
    void load();
};

void TestRecord::location()
{
    const LKLocation where = lkLocation("/data/gry");
    QCOMPARE(where.baseDir, "/data/gry");
    QCOMPARE(where.gameDir, "/data/gry/Boiskor");
    QCOMPARE(where.appPath, "/data/gry/Boiskor/Boiskor.app");
    // The record lies inside the game folder, so it travels with the game when that folder is
    // moved.
    QCOMPARE(where.statePath, "/data/gry/Boiskor/.launcher.json");
    // This folder and the next three stand beside the game folder, not in it, so moving or
    // replacing the game leaves them in place.
    QCOMPARE(where.stagingDir, "/data/gry/.Boiskor-staging");
    QCOMPARE(where.newDir, "/data/gry/.Boiskor-new");
    QCOMPARE(where.oldDir, "/data/gry/.Boiskor-old");
    QCOMPARE(where.launcherDir, "/data/gry/.Boiskor-launcher");
}

void TestRecord::defaultLocation()
{
    const LKLocation where = lkLocation(QString());
    // Checked first, because two empty strings would pass the next comparison.
    QVERIFY(!lkApplicationSupportDir().isEmpty());
    QCOMPARE(where.baseDir, lkApplicationSupportDir());
    QCOMPARE(where.gameDir, QDir(lkApplicationSupportDir()).filePath("Boiskor"));
    QCOMPARE(where.statePath, QDir(where.gameDir).filePath(".launcher.json"));
}

void TestRecord::locationFromSetting_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("baseDir");
    const QString home = QDir::homePath();
    QTest::newRow("absolute") << "/data/gry"
                              << "/data/gry";
    QTest::newRow("home itself") << "~" << home;
    QTest::newRow("below home") << "~/Gry/Boiskor base" << home + "/Gry/Boiskor base";
    // A relative setting counts from the home folder; in the next row "a/.." cancels out and
    // leaves the same path.
    QTest::newRow("relative") << "Gry" << home + "/Gry";
    QTest::newRow("relative with dots") << "./a/../Gry" << home + "/Gry";
    // The tilde means home only when alone or before a slash; "~gry" is an ordinary relative name.
    QTest::newRow("tilde inside a name") << "~gry" << home + "/~gry";
    QTest::newRow("comma") << "/data/gry, nowe"
                           << "/data/gry, nowe";
}

void TestRecord::locationFromSetting()
{
    QFETCH(QString, setting);
    QFETCH(QString, baseDir);
    // Never the working folder, wherever the launcher was started from.
    QTemporaryDir elsewhere;
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(elsewhere.path()));
    const LKLocation where = lkLocation(setting);
    // Restored before the comparisons: a failing QCOMPARE returns at once and would leave later
    // rows in a temporary folder that is already deleted.
    QVERIFY(QDir::setCurrent(previous));
    QCOMPARE(where.baseDir, baseDir);
    QCOMPARE(where.gameDir, baseDir + "/Boiskor");
    QCOMPARE(where.launcherDir, baseDir + "/.Boiskor-launcher");
}

void TestRecord::encode_data()
{
    QTest::addColumn<LKInstalled>("record");
    QTest::addColumn<QByteArray>("expected");
    const QString digest(64, u'a');
    // The comparison is byte for byte, so key order and the absence of spaces are part of what is
    // tested.
    QTest::newRow("full") << LKInstalled{"u-1", "2026-10-18T08:24:00Z", digest}
                          << QByteArray("{\"uuid\":\"u-1\",\"buildTime\":\"2026-10-18T08:24:00Z\","
                                        "\"sha256\":\"" +
                                        digest.toLatin1() + "\"}");
    // A missing digest leaves the key out altogether; it is not written as null.
    QTest::newRow("no digest") << LKInstalled{"u-1", "t", std::nullopt}
                               << QByteArray(R"({"uuid":"u-1","buildTime":"t"})");
    QTest::newRow("escapes") << LKInstalled{"a\"b\\c\nd\x01", "ż/ł", std::nullopt}
                             << QByteArray(R"({"uuid":"a\"b\\c\nd\u0001","buildTime":")") +
                                    QString("ż/ł").toUtf8() + "\"}";
    // UTF-8 cannot carry them; a pair stays a character.
    QTest::newRow("lone surrogates")
        << LKInstalled{QString(QChar(0xd800)) + u'x' + QChar(0xdc00), QString("🙂"), std::nullopt}
        << QByteArray(R"({"uuid":"\ud800x\udc00","buildTime":")") + QString("🙂").toUtf8() +
               "\"}";
}

void TestRecord::encode()
{
    QFETCH(LKInstalled, record);
    QFETCH(QByteArray, expected);
    QCOMPARE(lkEncodeInstalled(record), expected);
}

void TestRecord::encodeDecodeRoundTrip()
{
    QString awkward = "\"\\\t\r\b\f/€🙂";
    awkward += QChar(0xdfff); // lone surrogates, as a decoded "\udfff" gives
    // The order matters: low 0xdfff before high 0xd83d forms no pair, and the high one is followed
    // by U+0000 from the loop. Swapped, they would be one valid character.
    awkward += QChar(0xd83d);
    for (char16_t c = 0; c < 0x20; ++c)
        awkward += QChar(c);
    const LKInstalled record{awkward, "2026-01-01T00:00:00Z", QString(64, u'0')};
    QCOMPARE(lkDecodeInstalled(lkEncodeInstalled(record)), std::optional(record));
}

void TestRecord::decode_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<std::optional<LKInstalled>>("expected");
    const std::optional<LKInstalled> none;
    QTest::newRow("full, other order")
        << QByteArray(R"( { "sha256": "ab", "buildTime": "t", "uuid": "u" } )")
        << std::optional(LKInstalled{"u", "t", "ab"});
    QTest::newRow("no sha256") << QByteArray(R"({"uuid":"u","buildTime":"t"})")
                               << std::optional(LKInstalled{"u", "t", std::nullopt});
    // For the optional digest null equals absent, while a null uuid below rejects the record.
    QTest::newRow("null sha256") << QByteArray(R"({"uuid":"u","buildTime":"t","sha256":null})")
                                 << std::optional(LKInstalled{"u", "t", std::nullopt});
    QTest::newRow("extra key") << QByteArray(R"({"uuid":"u","extra":[1,{}],"buildTime":"t"})")
                               << std::optional(LKInstalled{"u", "t", std::nullopt});
    // Present but empty strings are valid and give a default record, which differs from no record
    // at all.
    QTest::newRow("empty strings")
        << QByteArray(R"({"uuid":"","buildTime":""})") << std::optional(LKInstalled{});
    QTest::newRow("empty object") << QByteArray("{}") << none;
    QTest::newRow("no buildTime") << QByteArray(R"({"uuid":"u"})") << none;
    QTest::newRow("no uuid") << QByteArray(R"({"buildTime":"t"})") << none;
    QTest::newRow("null uuid") << QByteArray(R"({"uuid":null,"buildTime":"t"})") << none;
    QTest::newRow("number buildTime") << QByteArray(R"({"uuid":"u","buildTime":5})") << none;
    // Optional does not mean unchecked: a digest of the wrong type rejects the whole record.
    QTest::newRow("number sha256")
        << QByteArray(R"({"uuid":"u","buildTime":"t","sha256":1})") << none;
    QTest::newRow("array") << QByteArray(R"([{"uuid":"u","buildTime":"t"}])") << none;
    QTest::newRow("string") << QByteArray(R"("u")") << none;
    QTest::newRow("trailing text") << QByteArray(R"({"uuid":"u","buildTime":"t"} x)") << none;
    QTest::newRow("empty") << QByteArray() << none;
}

void TestRecord::decode()
{
    QFETCH(QByteArray, text);
    QFETCH(std::optional<LKInstalled>, expected);
    QCOMPARE(lkDecodeInstalled(text), expected);
}

void TestRecord::load_data()
{
    QTest::addColumn<QString>("app"); // "", "folder", "file", "dangling link"
    QTest::addColumn<std::optional<QByteArray>>("recordText");
    QTest::addColumn<std::optional<LKInstalled>>("expected");
    const QByteArray good = R"({"uuid":"u","buildTime":"t","sha256":"ab"})";
    const LKInstalled full{"u", "t", "ab"};
    const std::optional<QByteArray> noFile;
    QTest::newRow("nothing") << "" << noFile << std::optional<LKInstalled>();
    QTest::newRow("record without application")
        << "" << std::optional(good) << std::optional<LKInstalled>();
    // An application without a usable record still counts as installed, so the result is an empty
    // record, not nullopt.
    QTest::newRow("application, no record") << "folder" << noFile << std::optional(LKInstalled{});
    QTest::newRow("application, record") << "folder" << std::optional(good) << std::optional(full);
    QTest::newRow("application file, record")
        << "file" << std::optional(good) << std::optional(full);
    // The entry itself counts, not its target; a check that follows the link would report nothing
    // installed.
    QTest::newRow("dangling link, record")
        << "dangling link" << std::optional(good) << std::optional(full);
    QTest::newRow("empty object") << "folder" << std::optional(QByteArray("{}"))
                                  << std::optional(LKInstalled{});
    // A record that fails to decode is dropped whole: the readable uuid "u" does not come through.
    QTest::newRow("no buildTime") << "folder" << std::optional(QByteArray(R"({"uuid":"u"})"))
                                  << std::optional(LKInstalled{});
    QTest::newRow("null sha256") << "folder"
                                 << std::optional(
                                        QByteArray(R"({"uuid":"u","buildTime":"t","sha256":null})"))
                                 << std::optional(LKInstalled{"u", "t", std::nullopt});
    QTest::newRow("extra key") << "folder"
                               << std::optional(QByteArray(R"({"uuid":"u","buildTime":"t","x":1})"))
                               << std::optional(LKInstalled{"u", "t", std::nullopt});
    QTest::newRow("wrong type") << "folder"
                                << std::optional(QByteArray(R"({"uuid":1,"buildTime":"t"})"))
                                << std::optional(LKInstalled{});
    QTest::newRow("not JSON") << "folder" << std::optional(QByteArray("\xff\xfe garbage"))
                              << std::optional(LKInstalled{});
}

void TestRecord::load()
{
    QFETCH(QString, app);
    QFETCH(std::optional<QByteArray>, recordText);
    QFETCH(std::optional<LKInstalled>, expected);

    QTemporaryDir dir;
    const LKLocation where = lkLocation(dir.filePath("base"));
    // Made in every row, so "nothing" means an empty game folder, and the record can be written
    // even without an application.
    QVERIFY(QDir().mkpath(where.gameDir));
    if (app == "folder")
        QVERIFY(QDir().mkpath(where.appPath));
    else if (app == "file")
        QVERIFY(QFile(where.appPath).open(QIODevice::WriteOnly));
    else if (app == "dangling link")
        QVERIFY(QFile::link(dir.filePath("gone"), where.appPath));
    if (recordText) {
        // The file's destructor flushes and closes it at the end of this block, before loading
        // reads it; in a wider scope the bytes could still sit in the buffer.
        QFile file(where.statePath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(*recordText);
    }
    QCOMPARE(lkLoadInstalled(where), expected);
}

QTEST_GUILESS_MAIN(TestRecord)
#include "tst_record.moc"
