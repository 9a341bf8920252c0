/*
 * Checks the JSON list of files kept in a game folder: it must read back as written, be refused
 * when its text is unsound, and replace a link instead of following it. The tests go through
 * lkWriteFileList and lkReadFileList on a temporary folder, or through the encoder and decoder
 * alone where no file is needed. sample() supplies a list of edge values, while fileLine() wraps
 * the fields of one entry, which the rows of tolerance_data() then damage by replacing text. Each
 * test makes its own folder, so their order does not matter.
 */
#include "install/place/filelist.h"
#include "platform/archive.h"
#include "testzip.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <limits>
#include <unistd.h>

class TestFileList : public QObject
{
    Q_OBJECT
private slots:
    void roundTrip();
    void tolerance_data();
    void tolerance();
    void writesNoLink();
    void unpackedKeepsChunks();
};

namespace {

// The dereference needs fromHex to accept the text: 64 hex digits for the 32 bytes of a SHA-256,
// here each 0xaa.
const LKSha256Digest sha = *LKSha256Digest::fromHex(QString(64, u'a'));

// The last entry's chunk lengths add up to its size, three times lkChunkMaximum plus 7. The reader
// refuses a list whose chunks do not fit their file, so change the size and the chunks together.
LKFileList sample()
{
    return {"5d2b8f4e-7c1a-4e93-b6a0-3f9c2e71d845",
            {{"Boiskor.app/AppRun", 19, 0xf6a64135, sha, 0755, 1700000000123456789, 10960812},
             // Stat data at the edges of their range, names JSON has to escape.
             {"dane/Żółw \"gol\"\\\n.txt", 0, 0, LKSha256Digest(), 0600, -5, 0},
             {"big.pak", qint64(1) << 40, 0xffffffff, sha, 0644, std::numeric_limits<qint64>::max(),
              quint64(std::numeric_limits<qint64>::max())},
             // A big file with its chunks.
             {"dane/level.pak",
              3 * lkChunkMaximum + 7,
              1,
              sha,
              0644,
              1,
              2,
              {{lkChunkMaximum, {1}}, {lkChunkMaximum, {2}}, {lkChunkMaximum, {3}}, {7, {4}}}}}};
}

// The braces of the entry are added here, so fields is a bare run of members, and a row can add
// one by appending it with a leading comma.
QByteArray fileLine(const QByteArray& fields)
{
    return R"({"format":"boiskor-files/1","uuid":"u","files":[{)" + fields + "}]}";
}

// The rows replace exact pieces of this text. If a piece is spelled differently here, the
// replacement finds nothing and the row tests a sound list instead. Mode 420 is octal 0644.
const QByteArray goodFields = R"("path":"a/b","size":3,"crc32":"0000abcd","sha256":")" +
                              QByteArray(64, 'f') + R"(","mode":420,"mtime":1,"inode":2)";

} // namespace

void TestFileList::roundTrip()
{
    QTemporaryDir dir;
    const LKFileList list = sample();
    QCOMPARE(lkWriteFileList(dir.path(), list), 0);
    QCOMPARE(lkReadFileList(dir.path()), std::optional(list));
    // Written again over the first: replaced, not appended to.
    QCOMPARE(lkWriteFileList(dir.path(), {"other", {}}), 0);
    QCOMPARE(lkReadFileList(dir.path()), std::optional(LKFileList{"other", {}}));
    // An inode beyond the signed range cannot be kept; it reads back as unknown.
    LKFileList huge{"u", {{"f", 1, 1, sha, 0644, 1, quint64(1) << 63}}};
    // The inode 2^63 is one more than the largest qint64, which sample() uses for big.pak and
    // expects back unchanged.
    QCOMPARE(lkDecodeFileList(lkEncodeFileList(huge))->files.at(0).inode, quint64(0));
}

void TestFileList::tolerance_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("readable");

    QTest::newRow("as written") << fileLine(goodFields) << true;
    QTest::newRow("unknown keys everywhere")
        << QByteArray(R"({"later":{"x":[1]},"format":"boiskor-files/1","uuid":"u","files":[{)" +
                      goodFields + R"(,"xattr":"q"}],"z":null})")
        << true;
    // Read entry by entry, a key twice still means what it means in any JSON object: the last.
    QTest::newRow("a key twice, the last sound")
        << fileLine(R"("size":"x",)" + goodFields + R"(,"path":"a/b")") << true;
    // The same pair the other way round: the sound size 3 comes first, so a reader that kept the
    // first value would wrongly accept this row.
    QTest::newRow("a key twice, the last unsound")
        << fileLine(goodFields + R"(,"size":"x")") << false;
    QTest::newRow("files twice, the first unsound")
        << fileLine(goodFields).replace(R"("files":[)", R"("files":[7],"files":[)") << true;
    // chopped(1) takes off the closing brace of the whole list, so that a second "files" key can
    // follow the first one.
    QTest::newRow("files twice, the last unsound")
        << fileLine(goodFields).chopped(1) + R"(,"files":[7]})" << false;
    QTest::newRow("empty") << QByteArray() << false;
    // The last three characters close the entry, the array and the list. All the members are
    // there, only the JSON is incomplete.
    QTest::newRow("cut short") << fileLine(goodFields).chopped(3) << false;
    QTest::newRow("other format")
        << fileLine(goodFields).replace("boiskor-files/1", "boiskor-files/2") << false;
    QTest::newRow("no uuid") << fileLine(goodFields).replace(R"("uuid":"u",)", "") << false;
    QTest::newRow("crc32 too short") << fileLine(goodFields).replace("0000abcd", "abcd") << false;
    QTest::newRow("sha256 upper case")
        << fileLine(goodFields).replace(QByteArray(64, 'f'), QByteArray(64, 'F')) << false;
    QTest::newRow("sha256 of 63 digits")
        << fileLine(goodFields).replace(QByteArray(64, 'f'), QByteArray(63, 'f')) << false;
    QTest::newRow("sha256 not hex")
        << fileLine(goodFields).replace(QByteArray(64, 'f'), QByteArray(63, 'f') + 'g') << false;
    QTest::newRow("size as a string")
        << fileLine(goodFields).replace(R"("size":3)", R"("size":"3")") << false;
    QTest::newRow("negative size")
        << fileLine(goodFields).replace(R"("size":3)", R"("size":-3)") << false;
    QTest::newRow("fractional size")
        << fileLine(goodFields).replace(R"("size":3)", R"("size":3.5)") << false;
    // 99999 is more than 07777, which is 4095, so it has bits beyond the permission bits.
    QTest::newRow("mode beyond permissions")
        << fileLine(goodFields).replace(R"("mode":420)", R"("mode":99999)") << false;
    QTest::newRow("missing inode") << fileLine(goodFields).replace(R"(,"inode":2)", "") << false;
    // Chunks, when there, must fit their file: else the list is not sound.
    const auto chunks = [](qint64 length) {
        // One chunk covers the whole length, so for the 3 byte file only the sum decides: 3 fits
        // and 2 falls short.
        return R"(,"chunks":")" + lkEncodeChunks({{length, {9}}}) + '"';
    };
    QTest::newRow("chunks of the file's size") << fileLine(goodFields + chunks(3)) << true;
    QTest::newRow("chunks short of the file") << fileLine(goodFields + chunks(2)) << false;
    QTest::newRow("chunks as a number") << fileLine(goodFields + R"(,"chunks":3)") << false;
    QTest::newRow("chunks not base64") << fileLine(goodFields + R"(,"chunks":"@@")") << false;
    // Paths that climb, start at the root, or have an empty or "." part are refused, and so are
    // the names of the launcher's own two files.
    for (const char* path :
         {"../up", "/abs", "a//b", "a/./b", "", ".launcher.json", ".launcher-files.json"})
        QTest::addRow("path \"%s\"", path)
            << fileLine(goodFields)
                   .replace(R"("path":"a/b")", R"("path":")" + QByteArray(path) + '"')
            << false;
}

void TestFileList::tolerance()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, readable);
    QTemporaryDir dir;
    QFile file(QDir(dir.path()).filePath(lkFileListName));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
    file.close();
    const std::optional<LKFileList> list = lkReadFileList(dir.path());
    QCOMPARE(bool(list), readable);
    if (readable) {
        QCOMPARE(list->files.size(), 1);
        LKListedFile file = list->files[0];
        // The one row with chunks: the file's 3 bytes as one chunk.
        QCOMPARE(file.chunks.size(), text.contains("chunks") ? 1 : 0);
        // Cleared so that one expected entry serves the rows with chunks and those without.
        file.chunks.clear();
        QCOMPARE(file, (LKListedFile{"a/b", 3, 0xabcd, *LKSha256Digest::fromHex(QString(64, u'f')),
                                     0644, 1, 2}));
    }
}

void TestFileList::writesNoLink()
{
    QTemporaryDir dir;
    // A list planted as a link is neither read nor written through.
    const QString target = QDir(dir.path()).filePath("target.json");
    QFile file(target);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(lkEncodeFileList(sample()));
    file.close();
    const QString name = QDir(dir.path()).filePath(lkFileListName);
    QVERIFY(QFile::link(target, name));
    // The target holds a sound list, so only the link can be the reason that nothing is read.
    QCOMPARE(lkReadFileList(dir.path()), std::nullopt);

    // Writing has to replace the link itself. The checks below look at both ends: the name is no
    // longer a link, and the target still holds the sample.
    QCOMPARE(lkWriteFileList(dir.path(), {"new", {}}), 0);
    QVERIFY(!QFileInfo(name).isSymLink());
    QCOMPARE(lkReadFileList(dir.path())->uuid, QString("new"));
    QFile kept(target);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(lkDecodeFileList(kept.readAll()), std::optional(sample()));
    // No list at all.
    QTemporaryDir empty;
    QCOMPARE(lkReadFileList(empty.path()), std::nullopt);
}

// The list of a placed game carries the chunks its writer cut, for the files still there as
// written.
void TestFileList::unpackedKeepsChunks()
{
    QTemporaryDir dir;
    const QByteArray data = lkNoise(300 * 1024, 5);
    QVERIFY(QDir(dir.path()).mkdir("pack"));
    QFile file(QDir(dir.path()).filePath("pack/level.pak"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(data), data.size());
    file.close();
    LKChunker chunker;
    chunker.feed(data.constData(), data.size());
    const QList<LKChunk> chunks = chunker.finish();
    // With a single chunk the comparison below would say little about where the data was cut.
    QVERIFY(chunks.size() > 1);
    // The names are those in the archive. "Boiskor/" is taken off to find the file, so the first
    // one is looked up as pack/level.pak in the folder. gone.pak was never written there and must
    // be left out, hence one file in the list.
    const LKFileList list =
        lkListUnpacked({{"Boiskor/pack/level.pak", data.size(), 1, sha, 0644, chunks},
                        {"Boiskor/pack/gone.pak", 5, 1, sha, 0644, chunks}},
                       "Boiskor/", dir.path(), "u");
    QCOMPARE(list.files.size(), 1);
    QCOMPARE(list.files[0].chunks, chunks);
    QCOMPARE(lkDecodeFileList(lkEncodeFileList(list)), std::optional(list));
}

QTEST_GUILESS_MAIN(TestFileList)
#include "tst_filelist.moc"
