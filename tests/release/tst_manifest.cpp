/*
 * The manifest reader and writer are checked from two sides. One test encodes a manifest and reads
 * it back, then reads a text with unknown keys; the other changes a valid text in one place per
 * row and expects the reader to return nothing. The JSON is put together by string helpers, so
 * their pieces must stay unique enough for the replacements to hit the right spot.
 */
#include "release/manifest.h"

#include <QTest>

class TestManifest : public QObject
{
    Q_OBJECT
private slots:
    void roundTrip();
    void refuses_data();
    void refuses();
};

namespace {

// This value serves as both the zip digest and the file digest, so replacing it on its own in a
// whole manifest would change both.
const QByteArray hex64(64, 'a');

// The file argument is the raw content of the list, and head is inserted after "zipSize", so it
// needs a leading comma.
QByteArray manifestText(const QByteArray& file, const QByteArray& head = {})
{
    return R"({"format":"boiskor-manifest/1","build":"b-uuid","zipSha256":")" + hex64 +
           R"(","zipSize":1000)" + head + R"(,"files":[)" + file + "]}";
}

// JSON has no octal numbers: mode 420 is 0644, that is 6*64 + 4*8 + 4.
const QByteArray goodFile =
    R"({"path":"Game/data/a.pak","size":5000,"crc32":"0badf00d","sha256":")" + hex64 +
    R"(","mode":420})";

} // namespace

void TestManifest::roundTrip()
{
    // The values sit at awkward spots: a zip size beyond 32 bits, checksums with the top bit set,
    // a size of 2^52, an empty file, mode 0, and a path with non-ASCII letters and quotes.
    const LKManifest manifest{"b-uuid",
                              QString(64, u'0'),
                              123456789012,
                              {{"Game/Boiskor.app/AppRun", 2, 0xdc60c6d9, QString(64, u'f'), 0755},
                               {"Game/Żółw „gol”.txt", 0, 0, QString(64, u'1'), 0600},
                               {"huge.bin", qint64(1) << 52, 0xffffffff, QString(64, u'e'), 0}}};
    const QByteArray text = lkEncodeManifest(manifest);
    QVERIFY(text.startsWith(R"({"format":"boiskor-manifest/1",)"));
    QCOMPARE(lkReadManifest(text), std::optional(manifest));
    // Keys it does not know (a later version's additions) are left alone.
    const auto read = lkReadManifest(manifestText(
        QByteArray(goodFile).replace("}", R"(,"xattr":{"a":1}})"), R"(,"signedBy":"x")"));
    QVERIFY(read);
    QCOMPARE(read->files,
             (QList<LKManifestFile>{{"Game/data/a.pak", 5000, 0x0badf00d, QString(hex64), 0644}}));
}

void TestManifest::refuses_data()
{
    QTest::addColumn<QByteArray>("text");
    const QByteArray good = manifestText(goodFile);
    // The unchanged text must be accepted; otherwise the rows below could be refused for a reason
    // unrelated to their change.
    QVERIFY(lkReadManifest(good));
    const auto file = [](const QByteArray& from, const QByteArray& to) {
        return manifestText(QByteArray(goodFile).replace(from, to));
    };

    QTest::newRow("not JSON") << QByteArray("boiskor-manifest/1");
    QTest::newRow("other format") << QByteArray(good).replace("manifest/1", "manifest/2");
    QTest::newRow("no format") << QByteArray(good).replace(R"("format":"boiskor-manifest/1",)", "");
    QTest::newRow("empty build") << QByteArray(good).replace(R"("b-uuid")", R"("")");
    // The search text runs on into "zipSize" so that only the zip digest is changed, not the equal
    // digest of the file.
    QTest::newRow("zip digest short")
        << QByteArray(good).replace(hex64 + R"(","zipSize)", hex64.left(63) + R"(","zipSize)");
    QTest::newRow("zip digest upper case")
        << QByteArray(good).replace(hex64 + R"(","zipSize)", QByteArray(64, 'A') + R"(","zipSize)");
    QTest::newRow("zip size negative") << QByteArray(good).replace("1000", "-1");
    QTest::newRow("zip size fraction") << QByteArray(good).replace("1000", "1000.5");
    QTest::newRow("files not a list") << manifestText({}).replace(R"("files":[])", R"("files":{})");
    QTest::newRow("file not an object") << manifestText("7");
    QTest::newRow("crc32 of 7 digits") << file("0badf00d", "badf00d");
    QTest::newRow("crc32 not hex") << file("0badf00d", "0badf00g");
    QTest::newRow("sha256 of 65 digits") << file(hex64, hex64 + "a");
    QTest::newRow("sha256 as a number") << file('"' + hex64 + '"', "1");
    QTest::newRow("size as a string") << file("5000", R"("5000")");
    // 4096 is 010000 in octal, the first value past the twelve mode bits of 07777.
    QTest::newRow("mode beyond permissions") << file("420", "4096");
    QTest::newRow("missing size") << file(R"("size":5000,)", "");
    QTest::newRow("same path twice") << manifestText(goodFile + "," + goodFile);
    // Backslashes are escaped twice, for C++ and for JSON. The reader thus sees single backslashes
    // in the "evil" path, and a real NUL and newline in the last two.
    for (const char* path : {"../evil", "Game/../../evil", "/etc/passwd", "Game//a", "Game/./a", "",
                             "Game\\\\..\\\\evil", "Game/a\\u0000b", "Game/a\\nb"})
        QTest::addRow("path \"%s\"", path) << file("Game/data/a.pak", path);
}

void TestManifest::refuses()
{
    QFETCH(QByteArray, text);
    // One bad entry refuses the whole manifest; no partial result is returned.
    QCOMPARE(lkReadManifest(text), std::nullopt);
}

QTEST_GUILESS_MAIN(TestManifest)
#include "tst_manifest.moc"
