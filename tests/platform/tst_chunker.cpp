/*
 * Checks the chunker by the lengths and digests it gives. Except for the refused encodings, the
 * tests pass a buffer, often seeded noise, through chunksOf, which feeds an LKChunker and then
 * calls finish. The resulting list is compared with a second list, with hashes from
 * QCryptographicHash or with pinned lengths. lkChunkFile and the encoder and decoder pair are
 * measured against the same helper, so a fault in feeding shows up in several tests.
 */
#include "platform/chunker.h"
#include "testzip.h"

#include <QCryptographicHash>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

class TestChunker : public QObject
{
    Q_OBJECT
private slots:
    void sameCutsWhateverTheBlocks_data();
    void sameCutsWhateverTheBlocks();
    void chunksAreTheBytes_data();
    void chunksAreTheBytes();
    void editsMoveOnlyNearbyCuts_data();
    void editsMoveOnlyNearbyCuts();
    void fixedBoundaries();
    void file();
    void encodingRoundTrip();
    void encodingRefuses_data();
    void encodingRefuses();
};

namespace {

// Feeds data as one stream in steps of block bytes, the last step shorter: 10 bytes with a block
// of 4 go in as 4, 4 and 2. A block of zero or less means the whole buffer in one feed.
QList<LKChunk> chunksOf(const QByteArray& data, qint64 block = 0)
{
    LKChunker chunker;
    // qMax keeps the step at 1 for an empty buffer. The loop then makes no turn and finish answers
    // for a chunker that was never fed.
    if (block <= 0)
        block = qMax<qint64>(data.size(), 1);
    for (qint64 at = 0; at < data.size(); at += block)
        chunker.feed(data.constData() + at, qMin(block, data.size() - at));
    return chunker.finish();
}

QString lengthsText(const QList<LKChunk>& chunks)
{
    QStringList lengths;
    for (const LKChunk& chunk : chunks)
        lengths << QString::number(chunk.length);
    return lengths.join(u' ');
}

// The QByteArray holds its own copy of the bytes, so the result outlives the chunk and can be a
// key in a set.
QByteArray digestOf(const LKChunk& chunk)
{
    return QByteArray(reinterpret_cast<const char*>(chunk.digest.data()), lkChunkDigestBytes);
}

} // namespace

void TestChunker::sameCutsWhateverTheBlocks_data()
{
    QTest::addColumn<qint64>("block");
    QTest::newRow("single bytes") << qint64(1);
    QTest::newRow("7 bytes") << qint64(7);
    QTest::newRow("4 KiB") << qint64(4096);
    QTest::newRow("one under the minimum") << lkChunkMinimum - 1;
    QTest::newRow("the minimum") << lkChunkMinimum;
    QTest::newRow("the average, plus one") << lkChunkAverage + 1;
    QTest::newRow("the maximum") << lkChunkMaximum;
    QTest::newRow("1 MiB and a prime") << qint64(1048576 + 7);
}

// Blocks of any size give the cuts of the whole buffer at once, on noise and on runs of one
// byte (which cut only at the maximum).
void TestChunker::sameCutsWhateverTheBlocks()
{
    QFETCH(qint64, block);
    const QByteArray noise = lkNoise(3 * 1024 * 1024 + 333, 5);
    // The cuts have to go from content to the maximum length and back to content within one
    // buffer.
    QByteArray mixed = lkNoise(600 * 1024, 9);
    mixed.append(QByteArray(900 * 1024, 'x')).append(lkNoise(300 * 1024, 10));
    for (const QByteArray& data : {noise, mixed}) {
        const QList<LKChunk> whole = chunksOf(data);
        QVERIFY2(whole.size() > 5, qPrintable(lengthsText(whole)));
        const QList<LKChunk> fed = chunksOf(data, block);
        QVERIFY2(fed == whole, qPrintable(lengthsText(fed) + " against " + lengthsText(whole)));
    }
}

void TestChunker::chunksAreTheBytes_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("count");    // -1: any
    QTest::addColumn<bool>("allFull"); // every chunk but the last of the maximum length
    // No data gives an empty list, not one chunk of length zero.
    QTest::newRow("empty") << QByteArray() << 0 << false;
    QTest::newRow("one byte") << QByteArray("z") << 1 << false;
    QTest::newRow("under the minimum") << lkNoise(lkChunkMinimum - 1, 2) << 1 << false;
    QTest::newRow("the minimum") << lkNoise(lkChunkMinimum, 2) << 1 << false;
    // A chunk may end at the minimum, but this noise offers no cut there, so the extra byte joins
    // the same chunk.
    QTest::newRow("one byte past the minimum") << lkNoise(lkChunkMinimum + 1, 2) << 1 << false;
    // Four chunks of 262144 bytes make 1 MiB and the 5 bytes left are the fifth. In the next row 3
    // MiB divides evenly into 12, so the last chunk is full too.
    QTest::newRow("zeros") << QByteArray(1024 * 1024 + 5, '\0') << 5 << true;
    QTest::newRow("one byte repeated") << QByteArray(3 * 1024 * 1024, '\x5a') << 12 << true;
    QTest::newRow("noise") << lkNoise(8 * 1024 * 1024, 3) << -1 << false;
}

// Each chunk's length within the limits (the last may be short), the lengths adding up to
// the data, each digest the SHA-256 prefix of its own bytes.
void TestChunker::chunksAreTheBytes()
{
    QFETCH(QByteArray, data);
    QFETCH(int, count);
    QFETCH(bool, allFull);
    const QList<LKChunk> chunks = chunksOf(data);
    const QString seen = lengthsText(chunks);
    if (count >= 0)
        QVERIFY2(chunks.size() == count, qPrintable(seen));
    // A chunk's place is the sum of the lengths before it, so one wrong length also breaks the
    // digests that follow.
    qint64 at = 0;
    for (qsizetype i = 0; i < chunks.size(); ++i) {
        const LKChunk& chunk = chunks[i];
        const bool last = i == chunks.size() - 1;
        QVERIFY2(chunk.length <= lkChunkMaximum && chunk.length >= (last ? 1 : lkChunkMinimum),
                 qPrintable(seen));
        if (allFull && !last)
            QVERIFY2(chunk.length == lkChunkMaximum, qPrintable(seen));
        const QByteArray sha =
            QCryptographicHash::hash(data.mid(at, chunk.length), QCryptographicHash::Sha256);
        QCOMPARE(digestOf(chunk).toHex(), sha.left(lkChunkDigestBytes).toHex());
        at += chunk.length;
    }
    // Catches bytes missing at the end, which the loop cannot notice.
    QCOMPARE(at, data.size());
    if (count < 0) {
        // Noise: lengths spread between the limits, gathered near the average.
        const double mean = double(data.size()) / double(chunks.size());
        // Cuts that come too often or too seldom can still keep every length within the limits;
        // the mean gives them away.
        QVERIFY2(mean > lkChunkAverage * 0.8 && mean < lkChunkAverage * 1.5, qPrintable(seen));
    }
}

void TestChunker::editsMoveOnlyNearbyCuts_data()
{
    QTest::addColumn<qint64>("at");
    QTest::addColumn<qint64>("removed");
    QTest::addColumn<QByteArray>("inserted");
    const qint64 middle = 32 * 1024 * 1024 + 12345;
    QTest::newRow("one byte inserted") << middle << qint64(0) << QByteArray("!");
    QTest::newRow("100 KiB inserted") << middle << qint64(0) << lkNoise(100 * 1024, 77);
    QTest::newRow("5000 bytes removed") << middle << qint64(5000) << QByteArray();
    QTest::newRow("one byte changed") << middle << qint64(1) << QByteArray("?");
    QTest::newRow("inserted at the start") << qint64(0) << qint64(0) << QByteArray(3000, 'a');
}

// An edit in a 64 MiB buffer: only the chunks around it are new, every other one is found
// again (shifted after an insertion), as fixed blocks would not be.
void TestChunker::editsMoveOnlyNearbyCuts()
{
    QFETCH(qint64, at);
    QFETCH(qint64, removed);
    QFETCH(QByteArray, inserted);
    const QByteArray before = lkNoise(64 * 1024 * 1024, 11);
    const QByteArray after = QByteArray(before).replace(at, removed, inserted);
    // Old chunks are looked up by digest and not by position, so a chunk that only moved counts as
    // known.
    QSet<QByteArray> known;
    const QList<LKChunk> old = chunksOf(before, 1024 * 1024);
    for (const LKChunk& chunk : old)
        known.insert(digestOf(chunk));
    QStringList differing;
    qint64 offset = 0;
    const QList<LKChunk> now = chunksOf(after, 1024 * 1024);
    for (const LKChunk& chunk : now) {
        if (!known.contains(digestOf(chunk)))
            differing << QStringLiteral("%1+%2").arg(offset).arg(chunk.length);
        offset += chunk.length;
    }
    // More than 700 chunks in 64 MiB means under 95870 bytes each on average, so the few new ones
    // allowed below are a small share.
    QVERIFY2(old.size() > 700, qPrintable(QString::number(old.size())));
    // Three chunks for the edit and the cuts that have to fall back into step, plus one for each
    // minimum length inserted, since new bytes fill chunks of their own. A single inserted byte
    // allows 3 + 0. No new chunk at all fails as well: the edit would have gone unnoticed.
    const qsizetype allowed = 3 + inserted.size() / lkChunkMinimum;
    QVERIFY2(!differing.isEmpty() && differing.size() <= allowed,
             qPrintable(QStringLiteral("%1 of %2 chunks new: %3")
                            .arg(differing.size())
                            .arg(now.size())
                            .arg(differing.join(u' '))));
}

// The cuts are a format that manifests and file lists state: a changed table, mask or limit
// would silently make every published chunk list useless. These lengths pin them.
void TestChunker::fixedBoundaries()
{
    // The 13 lengths add up to 1048576. They rest on the noise for seed 1 too, so a change to
    // lkNoise also breaks them.
    const QList<LKChunk> chunks = chunksOf(lkNoise(1024 * 1024, 1));
    QCOMPARE(lengthsText(chunks), QStringLiteral("68506 78083 69035 99048 74209 69264 71486 120045 "
                                                 "102252 83291 67948 68663 76746"));
}

void TestChunker::file()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray data = lkNoise(5 * 1024 * 1024 + 99, 4);
    QFile out(dir.filePath("pack"));
    QVERIFY(out.open(QIODevice::WriteOnly));
    QCOMPARE(out.write(data), data.size());
    // QFile buffers writes; closing hands the bytes over before lkChunkFile opens the file by
    // name.
    out.close();
    QString sha;
    LKError error;
    const qint64 offset = 1234;
    const qint64 length = 3 * 1024 * 1024 + 1;
    const auto chunks = lkChunkFile(out.fileName(), offset, length, &error, &sha);
    QVERIFY2(chunks, qPrintable(error.description));
    // The 1234 bytes before the range must not influence the cuts, so the same slice chunked from
    // memory gives the same list.
    QCOMPARE(*chunks, chunksOf(data.mid(offset, length)));
    QCOMPARE(sha, QString::fromLatin1(
                      QCryptographicHash::hash(data.mid(offset, length), QCryptographicHash::Sha256)
                          .toHex()));
    // Past the end of the file: a read error, not a short list.
    QCOMPARE(lkChunkFile(out.fileName(), offset, data.size(), &error), std::nullopt);
    // The request ended 1234 bytes past the file. error is used again below, so each failure has
    // to set its own code.
    QCOMPARE(error.code, qint64(EIO));
    QCOMPARE(lkChunkFile(dir.filePath("none"), 0, 1, &error), std::nullopt);
    QCOMPARE(error.code, qint64(ENOENT));
}

void TestChunker::encodingRoundTrip()
{
    const QByteArray data = lkNoise(2 * 1024 * 1024 + 17, 8);
    const QList<LKChunk> chunks = chunksOf(data);
    const QByteArray text = lkEncodeChunks(chunks);
    QCOMPARE(lkDecodeChunks(text, data.size()), std::optional(chunks));
    // Three bytes of length and 16 of digest at most, a third more in base64.
    QVERIFY2(text.size() <= (chunks.size() * 19 + 2) / 3 * 4, qPrintable(text));
    // A lone chunk is also the last one, so a length of 1 is accepted although it is below the
    // minimum.
    QCOMPARE(lkDecodeChunks(lkEncodeChunks({{1, {}}}), 1), std::optional(QList<LKChunk>{{1, {}}}));
}

void TestChunker::encodingRefuses_data()
{
    QTest::addColumn<QByteArray>("raw"); // before base64, unless text is set
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("size");
    // An entry is a varint length and then the digest. The varint holds seven bits a byte, lowest
    // first, the top bit set while more follow: 0x80 0x80 0x04 is 4 << 14 = 65536.
    const QByteArray digest(lkChunkDigestBytes, '\x11');
    // 65536 as a varint: 0x80 0x80 0x04.
    const QByteArray avg = QByteArray("\x80\x80\x04", 3) + digest;
    // The intact entry must decode, or the rows made from it could be refused for a reason other
    // than their own.
    QVERIFY(lkDecodeChunks(avg.toBase64(), 65536));
    QTest::newRow("not base64") << QByteArray() << QByteArray("!!!!") << qint64(65536);
    // 19 bytes leave one byte in the final base64 group, which takes two equals signs.
    QTest::newRow("padding missing")
        << QByteArray() << avg.toBase64(QByteArray::OmitTrailingEquals) << qint64(65536);
    QTest::newRow("lengths short of the size") << avg << QByteArray() << qint64(65537);
    QTest::newRow("lengths past the size") << avg + avg << QByteArray() << qint64(65536 + 100);
    QTest::newRow("no chunk") << QByteArray() << QByteArray() << qint64(0);
    QTest::newRow("a zero length") << QByteArray(1, '\0') + digest << QByteArray() << qint64(0);
    // This is 1 spelled in two bytes where one would do. The explicit 2 keeps the zero byte, at
    // which a plain C string would end.
    QTest::newRow("an overlong varint")
        << QByteArray("\x81\x00", 2) + digest << QByteArray() << qint64(1);
    // 1 << 21 is the smallest value that needs a fourth byte.
    QTest::newRow("a varint of four bytes")
        << QByteArray("\x80\x80\x80\x01", 4) + digest << QByteArray() << qint64(1 << 21);
    // 1 + (16 << 14) = 262145, one byte too many.
    QTest::newRow("over the maximum")
        << QByteArray("\x81\x80\x10", 3) + digest << QByteArray() << lkChunkMaximum + 1;
    // The lengths do add up to the size; 16 bytes would only be accepted in the last chunk.
    QTest::newRow("a short chunk before the last")
        << QByteArray("\x10", 1) + digest + avg << QByteArray() << qint64(65536 + 16);
    QTest::newRow("a digest cut short") << avg.chopped(1) << QByteArray() << qint64(65536);
    QTest::newRow("a byte left over") << avg + '\x01' << QByteArray() << qint64(65536);
}

void TestChunker::encodingRefuses()
{
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, text);
    QFETCH(qint64, size);
    // An empty text counts as unset, so a row with both columns empty decodes an empty string.
    const QByteArray given = text.isEmpty() ? raw.toBase64() : text;
    QCOMPARE(lkDecodeChunks(given, size), std::nullopt);
}

QTEST_GUILESS_MAIN(TestChunker)
#include "tst_chunker.moc"
