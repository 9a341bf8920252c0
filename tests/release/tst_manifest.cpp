/*
 * Checks that a build manifest survives being written and read back, that text breaking one of its
 * rules is refused as a whole, and that a zip directory is accepted only when it agrees with the
 * manifest. Small helpers assemble a valid JSON text from pieces, and the refusal rows mostly
 * alter one detail of it, so that this detail explains the refusal. The directory test works the
 * other way round: its manifest stays fixed, and a named change is applied to a matching list of
 * zip entries.
 */
#include "release/manifest.h"

#include <QTest>

// No test depends on what another left behind: the values they share are constants, and the
// changes are made on copies.
class TestManifest : public QObject
{
    Q_OBJECT
private slots:
    void roundTrip();
    void refuses_data();
    void refuses();
    void matchesDirectory_data();
    void matchesDirectory();
};

namespace {

// Serves both as the zip digest and as each file's sha256, so replacing it in a whole manifest
// changes every place. It must stay above goodFile, which uses it while the constants are
// initialised from top to bottom.
const QByteArray hex64(64, 'a');

// A digest of 64 times the one digit.
LKSha256Digest digestOf(char16_t digit)
{
    // The result is dereferenced unchecked, so the digit has to be one that fromHex accepts.
    return *LKSha256Digest::fromHex(QString(64, digit));
}

// Starts with its own comma, so that it fits in after zipSize and can be taken out again leaving
// valid JSON.
const QByteArray chunker =
    R"(,"chunker":{"name":"fastcdc-gear-splitmix64/1","minimum":16384,"average":65536,)"
    R"("maximum":262144,"digestBytes":16})";

// The pieces for file, folder and link go between the brackets of their lists: an empty piece
// gives an empty list, and several objects need commas between them. Passing {} for folder
// therefore means no folders, not the default one. Extra keys in head must begin with a comma, as
// they follow the chunker.
QByteArray manifestText(const QByteArray& file, const QByteArray& head = {},
                        const QByteArray& folder = R"({"path":"Game","mode":493})",
                        const QByteArray& link = R"({"path":"Game/run","target":"a","mode":511})")
{
    // JSON has no octal numbers, so modes are decimal here: 493 is 0755, 511 is 0777 and 420 is
    // 0644.
    return R"({"format":"boiskor-manifest/3","build":"b-uuid","zipSha256":")" + hex64 +
           R"(","zipSize":1000)" + chunker + head + R"(,"files":[)" + file + R"(],"folders":[)" +
           folder + R"(],"links":[)" + link + "]}";
}

// A file with one chunk list: chunks of the given lengths, each digest of one repeated byte.
QByteArray chunkedFile(qint64 size, const QList<qint64>& lengths)
{
    // The size is passed apart from the lengths, so that a row can make the two disagree.
    QList<LKChunk> chunks;
    for (const qint64 length : lengths) {
        chunks.append(LKChunk{length, {}});
        // The size is taken after the append, so the first digest is filled with 1, the second
        // with 2, and swapped chunks would be noticed.
        chunks.last().digest.fill(quint8(chunks.size()));
    }
    return R"({"path":"Game/data/big.pak","size":)" + QByteArray::number(size) +
           R"(,"crc32":"0badf00d","sha256":")" + hex64 + R"(","mode":420,"chunks":")" +
           lkEncodeChunks(chunks) + R"("})";
}

// Has no chunk list, which is allowed. It holds a single closing brace, so replacing "}" adds keys
// at the end of this object.
const QByteArray goodFile =
    R"({"path":"Game/data/a.pak","size":5000,"crc32":"0badf00d","sha256":")" + hex64 +
    R"(","mode":420})";

} // namespace

void TestManifest::roundTrip()
{
    // The values sit near the limits: sizes beyond 32 bits, 2 to the power 52 (which a double
    // still holds exactly), the largest CRC-32, mode 0, a set-id bit, names outside ASCII, and a
    // link target that leads upwards.
    const LKManifest manifest{"b-uuid",
                              QString(64, u'0'),
                              123456789012,
                              {{"Game/Boiskor.app/AppRun", 2, 0xdc60c6d9, digestOf(u'f'), 0755},
                               {"Game/Żółw „gol”.txt", 0, 0, digestOf(u'1'), 0600},
                               {"huge.bin", qint64(1) << 52, 0xffffffff, digestOf(u'e'), 0}},
                              {{"Game", 0755}, {"Game/Boiskor.app", 04750}},
                              {{"Game/start", "Boiskor.app/AppRun", 0777}, {"Game/ż", "../ó", 0}}};
    const QByteArray text = lkEncodeManifest(manifest);
    QVERIFY(text.startsWith(R"({"format":"boiskor-manifest/3",)"));
    QCOMPARE(lkReadManifest(text), std::optional(manifest));
    // A big file's chunks come back as they went.
    LKManifest chunked = manifest;
    // The lengths below add up to this: maximum, minimum, maximum, maximum less minimum, and 5.
    // The last 5 bytes are under the minimum, which only a final chunk may be.
    chunked.files[2].size = 3 * lkChunkMaximum + 5;
    for (const qint64 length : {lkChunkMaximum, lkChunkMinimum, lkChunkMaximum,
                                lkChunkMaximum - lkChunkMinimum, qint64(5)})
        chunked.files[2].chunks.append(LKChunk{length, {1, 2, 3, quint8(length)}});
    QCOMPARE(lkReadManifest(lkEncodeManifest(chunked)), std::optional(chunked));
    // 65536 and 4464 make exactly 70000, so this text is valid; the refusal rows change the size
    // or the order of these same numbers.
    const auto one = lkReadManifest(manifestText(chunkedFile(70000, {65536, 4464})));
    // QVERIFY leaves the function on failure, so the optional is not dereferenced when it is
    // empty.
    QVERIFY(one);
    QCOMPARE(one->files.value(0).chunks.size(), 2);
    // The /2 form is still read, without chunks: those of a later writer are left alone.
    const auto older = lkReadManifest(manifestText(chunkedFile(70000, {65536, 4464}))
                                          .replace("manifest/3", "manifest/2")
                                          .replace(chunker, ""));
    QVERIFY(older);
    // The chunks key is still in the text, so an empty list shows that it was passed over.
    QCOMPARE(older->files.value(0).chunks, QList<LKChunk>());
    // Keys it does not know (a later version's additions) are left alone.
    const auto read = lkReadManifest(manifestText(
        QByteArray(goodFile).replace("}", R"(,"xattr":{"a":1}})"), R"(,"signedBy":"x")"));
    QVERIFY(read);
    QCOMPARE(read->files,
             (QList<LKManifestFile>{{"Game/data/a.pak", 5000, 0x0badf00d, digestOf(u'a'), 0644}}));
    QCOMPARE(read->folders, (QList<LKManifestFolder>{{"Game", 0755}}));
    QCOMPARE(read->links, (QList<LKManifestLink>{{"Game/run", "a", 0777}}));
    // A key twice means what it means in any JSON object: the later list of files replaces
    // the earlier one, never adds to it.
    const auto twice = lkReadManifest(manifestText(
        goodFile, R"(,"files":[)" + QByteArray(goodFile).replace("a.pak", "b.pak") + "]"));
    QVERIFY(twice);
    // The list with b.pak comes in through head and so stands first; the usual list with a.pak
    // follows it and must be all that is left.
    QCOMPARE(twice->files, read->files);
}

void TestManifest::refuses_data()
{
    QTest::addColumn<QByteArray>("text");
    const QByteArray good = manifestText(goodFile);
    // The unchanged text has to be readable, or the rows built from it would be refused for some
    // other reason and prove nothing.
    QVERIFY(lkReadManifest(good));
    // Replaces inside the file object before it is embedded, so the zip digest, which has the same
    // digits, stays as it was.
    const auto file = [](const QByteArray& from, const QByteArray& to) {
        return manifestText(QByteArray(goodFile).replace(from, to));
    };

    QTest::newRow("not JSON") << QByteArray("boiskor-manifest/2");
    // The first form states no folders and links: it cannot prove the whole tree.
    QTest::newRow("the first format") << QByteArray(good).replace("manifest/3", "manifest/1");
    QTest::newRow("a later format") << QByteArray(good).replace("manifest/3", "manifest/4");
    QTest::newRow("no format") << QByteArray(good).replace(R"("format":"boiskor-manifest/3",)", "");
    // Chunks cut by another chunker would match nothing the launcher cuts.
    QTest::newRow("no chunker") << QByteArray(good).replace(chunker, "");
    QTest::newRow("another chunker") << QByteArray(good).replace("splitmix64/1", "splitmix64/2");
    QTest::newRow("another average") << QByteArray(good).replace("65536", "65537");
    // Unknown keys are ignored elsewhere in the manifest, but the chunker must match exactly: a
    // further parameter could mean different cuts.
    QTest::newRow("a chunker of more parameters")
        << QByteArray(good).replace(R"("digestBytes")", R"("window":64,"digestBytes")");
    // The chunks add up to 70000, one byte less than the size; the next row has them one byte
    // over.
    QTest::newRow("chunks short of the file") << manifestText(chunkedFile(70001, {65536, 4464}));
    QTest::newRow("chunks past the file") << manifestText(chunkedFile(69999, {65536, 4464}));
    // The sum is right, but 4464 is below the minimum of 16384 and is not the last chunk.
    QTest::newRow("a short chunk before the last")
        << manifestText(chunkedFile(70000, {4464, 65536}));
    // Size and sum agree and the chunk is the last one, so only the maximum is broken.
    QTest::newRow("a chunk over the maximum")
        << manifestText(chunkedFile(lkChunkMaximum + 1, {lkChunkMaximum + 1}));
    QTest::newRow("chunks as a list")
        << manifestText(QByteArray(goodFile).replace("}", R"(,"chunks":[5000]})"));
    // A lenient base64 decoder skips characters it does not know and would return an empty result,
    // so the text has to be checked strictly.
    QTest::newRow("chunks not base64")
        << manifestText(QByteArray(goodFile).replace("}", R"(,"chunks":"*"})"));
    // An empty list is not the same as no list: when the key is there, the chunks must cover the
    // 5000 bytes.
    QTest::newRow("no chunk") << manifestText(
        QByteArray(goodFile).replace("}", R"(,"chunks":""})"));
    // The key is renamed and not removed, which keeps the JSON valid while the required list is
    // missing.
    QTest::newRow("no folders") << QByteArray(good).replace(R"("folders":)", R"("other":)");
    QTest::newRow("no links") << QByteArray(good).replace(R"("links":)", R"("other":)");
    QTest::newRow("folder without a mode") << manifestText(goodFile, {}, R"({"path":"Game"})");
    QTest::newRow("folder at an unsafe path")
        << manifestText(goodFile, {}, R"({"path":"../Game","mode":493})");
    QTest::newRow("link without a target")
        << manifestText(goodFile, {}, {}, R"({"path":"Game/run","mode":511})");
    QTest::newRow("link to nothing")
        << manifestText(goodFile, {}, {}, R"({"path":"Game/run","target":"","mode":511})");
    // In the raw string the escape stays as written, and the JSON parser turns it into a real NUL.
    // A link target is a C string to the system and would end there.
    QTest::newRow("link target with NUL")
        << manifestText(goodFile, {}, {}, R"({"path":"Game/run","target":"a\u0000b","mode":511})");
    // Linux limits a path to 4096 bytes including the closing NUL, so 4096 characters are one too
    // many.
    QTest::newRow("link target too long") << manifestText(
        goodFile, {}, {},
        R"({"path":"Game/run","target":")" + QByteArray(4096, 'a') + R"(","mode":511})");
    // Paths must be unique across files, folders and links together, not just within each list.
    QTest::newRow("a path both a file and a folder")
        << manifestText(goodFile, {}, R"({"path":"Game/data/a.pak","mode":493})");
    QTest::newRow("a path both a folder and a link")
        << manifestText(goodFile, {}, R"({"path":"Game/run","mode":493})");
    QTest::newRow("empty build") << QByteArray(good).replace(R"("b-uuid")", R"("")");
    // The zipSize key after the digest picks out the zip's copy; the file's sha256 is followed by
    // its mode.
    QTest::newRow("zip digest short")
        << QByteArray(good).replace(hex64 + R"(","zipSize)", hex64.left(63) + R"(","zipSize)");
    QTest::newRow("zip digest upper case")
        << QByteArray(good).replace(hex64 + R"(","zipSize)", QByteArray(64, 'A') + R"(","zipSize)");
    QTest::newRow("zip size negative") << QByteArray(good).replace("1000", "-1");
    // Still a valid JSON number, so the reader has to check for a whole one itself.
    QTest::newRow("zip size fraction") << QByteArray(good).replace("1000", "1000.5");
    QTest::newRow("files not a list") << manifestText({}).replace(R"("files":[])", R"("files":{})");
    QTest::newRow("file not an object") << manifestText("7");
    // The leading zero may not be dropped: a CRC-32 is always written with eight digits.
    QTest::newRow("crc32 of 7 digits") << file("0badf00d", "badf00d");
    QTest::newRow("crc32 not hex") << file("0badf00d", "0badf00g");
    QTest::newRow("sha256 of 65 digits") << file(hex64, hex64 + "a");
    QTest::newRow("sha256 of 63 digits") << file(hex64, hex64.chopped(1));
    QTest::newRow("sha256 upper case") << file(hex64, hex64.toUpper());
    QTest::newRow("sha256 as a number") << file('"' + hex64 + '"', "1");
    QTest::newRow("size as a string") << file("5000", R"("5000")");
    // 4096 is octal 10000, the first value above 07777. Set-id bits lie below that, and roundTrip
    // shows 04750 being accepted.
    QTest::newRow("mode beyond permissions") << file("420", "4096");
    QTest::newRow("missing size") << file(R"("size":5000,)", "");
    QTest::newRow("same path twice") << manifestText(goodFile + "," + goodFile);
    // The paths are pasted into JSON, so they are escaped twice: four backslashes here become one
    // in the path, and the last two turn into a NUL and a line break only when parsed.
    for (const char* path : {"../evil", "Game/../../evil", "/etc/passwd", "Game//a", "Game/./a", "",
                             "Game\\\\..\\\\evil", "Game/a\\u0000b", "Game/a\\nb"})
        QTest::addRow("path \"%s\"", path) << file("Game/data/a.pak", path);
}

void TestManifest::refuses()
{
    QFETCH(QByteArray, text);
    // A refusal gives no manifest at all, not one with the bad entry left out.
    QCOMPARE(lkReadManifest(text), std::nullopt);
}

void TestManifest::matchesDirectory_data()
{
    // The word selects a branch in matchesDirectory. One that no branch knows leaves the entries
    // unchanged, so a new row with "false" needs its own branch.
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("matches");
    QTest::newRow("the stated tree") << "none" << true;
    QTest::newRow("\"./\" and \"./\" prefixes") << "dot" << true;
    QTest::newRow("a file's record missing") << "drop file" << false;
    QTest::newRow("a folder's record missing") << "drop folder" << false;
    QTest::newRow("a link's record missing") << "drop link" << false;
    QTest::newRow("an extra file") << "extra" << false;
    QTest::newRow("a file twice") << "twice" << false;
    QTest::newRow("a file at another mode") << "mode" << false;
    // The permissions are still 0755; only the added 04000 bit differs from the manifest.
    QTest::newRow("a set-id bit") << "setuid" << false;
    QTest::newRow("a file of another size") << "size" << false;
    QTest::newRow("a file of another CRC-32") << "crc" << false;
    // Size, CRC-32 and permissions are kept, so the type alone has to give it away.
    QTest::newRow("a file turned into a link") << "file link" << false;
    QTest::newRow("a folder turned into a file") << "folder file" << false;
    // "AppRuN" is as long as "AppRun", so the size stays 6 and only the CRC-32 of the target shows
    // the change.
    QTest::newRow("a link to another target") << "target" << false;
    // The permission bits still read 0755; the type bits, neither file, folder nor link, must be
    // looked at too.
    QTest::newRow("a FIFO") << "fifo" << false;
    QTest::newRow("an unsafe name") << "unsafe" << false;
}

// A served directory equals the manifest only entry for entry: paths, types, modes, sizes and
// CRC-32 (a link's of its target).
void TestManifest::matchesDirectory()
{
    QFETCH(QString, change);
    QFETCH(bool, matches);
    // One file, one folder and one link, so that each kind can be dropped or altered by itself.
    const LKManifest manifest{"b-uuid",
                              QString(64, u'0'),
                              1000,
                              {{"Game/AppRun", 10, 0x12345678, digestOf(u'f'), 0755}},
                              {{"Game", 0755}},
                              {{"Game/start", "AppRun", 0777}}};
    // A name ending in a slash makes a folder, while a link has to be asked for. The mode carries
    // the Unix type bits above the permissions: 040000 for a folder, 0100000 for a file and
    // 0120000 for a link.
    const auto entry = [](const QByteArray& name, quint32 mode, quint64 size, quint32 crc,
                          bool link = false) {
        LKZipDirectoryEntry e;
        e.name = name;
        e.mode = mode;
        e.size = size;
        e.crc = crc;
        e.folder = name.endsWith('/');
        e.link = link;
        return e;
    };
    // A zip stores a link's target as its content, so the entry has the length of "AppRun", 6, and
    // the CRC-32 of those bytes.
    const quint32 targetCrc = lkCrc32(0, "AppRun", 6);
    // The order matters to the changes below, which reach the folder as 0, the file as 1 and the
    // link as 2.
    QList<LKZipDirectoryEntry> entries{entry("Game/", 040755, 0, 0),
                                       entry("Game/AppRun", 0100755, 10, 0x12345678),
                                       entry("Game/start", 0120777, 6, targetCrc, true)};
    // The entry for the root itself has no counterpart in the manifest and is still accepted, even
    // at mode 0700. A "." in the middle of a path is dropped just like one in front.
    if (change == "dot")
        entries = {entry("./", 040700, 0, 0), entry("./Game/", 040755, 0, 0),
                   entry("Game/./AppRun", 0100755, 10, 0x12345678),
                   entry("./Game/start", 0120777, 6, targetCrc, true)};
    else if (change == "drop file")
        entries.removeAt(1);
    else if (change == "drop folder")
        entries.removeAt(0);
    else if (change == "drop link")
        entries.removeAt(2);
    else if (change == "extra")
        entries << entry("Game/more", 0100644, 0, 0);
    else if (change == "twice")
        entries << entries[1];
    else if (change == "mode")
        entries[1].mode = 0100644;
    else if (change == "setuid")
        entries[1].mode = 0104755;
    else if (change == "size")
        entries[1].size = 11;
    else if (change == "crc")
        entries[1].crc ^= 1;
    else if (change == "file link")
        entries[1] = entry("Game/AppRun", 0120755, 10, 0x12345678, true);
    else if (change == "folder file")
        entries[0] = entry("Game", 0100755, 0, 0);
    else if (change == "target")
        entries[2] = entry("Game/start", 0120777, 6, lkCrc32(0, "AppRuN", 6), true);
    else if (change == "fifo")
        entries[1].mode = 0010755;
    else if (change == "unsafe")
        entries << entry("../Game/AppRun", 0100755, 10, 0x12345678);
    QString why;
    QCOMPARE(lkDirectoryMatchesManifest(entries, manifest, &why), matches);
    // The reason is filled in exactly when the directory is refused, so a caller can show it
    // without a further check.
    QCOMPARE(why.isEmpty(), matches);
}

QTEST_GUILESS_MAIN(TestManifest)
#include "tst_manifest.moc"
