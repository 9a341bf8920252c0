#include "install/delta/chunkplan.h"
#include "install/delta/deltaplan.h"

#include <QRegularExpression>
#include <QTest>

namespace {

constexpr qint64 kib = 1024;

// Chunks written "a64 b16": a letter for the digest, the length in KiB.
QList<LKChunk> chunks(const QString& text)
{
    QList<LKChunk> result;
    for (const QString& word : text.split(u' ', Qt::SkipEmptyParts)) {
        LKChunk chunk;
        chunk.length = word.mid(1).toLongLong() * kib;
        chunk.digest.fill(quint8(word[0].toLatin1()));
        result << chunk;
    }
    return result;
}

QList<LKChunkSource> sources(const QStringList& texts)
{
    QList<LKChunkSource> result;
    for (const QString& text : texts) {
        LKChunkSource source;
        source.path = QStringLiteral("pack%1.dat").arg(result.size());
        source.chunks = chunks(text);
        for (const LKChunk& chunk : std::as_const(source.chunks))
            source.size += chunk.length;
        result << source;
    }
    return result;
}

// Pieces written "c1:64+16 f+32": copied from source 1 at 64 KiB, 16 KiB; fetched, 32 KiB.
QString piecesText(const QList<LKChunkPiece>& pieces)
{
    QStringList words;
    qint64 at = 0;
    for (const LKChunkPiece& piece : pieces) {
        const QString gap = piece.at == at ? QString() : QStringLiteral("(at %1)").arg(piece.at);
        words << (piece.source < 0 ? QStringLiteral("f+%1").arg(piece.length / kib)
                                   : QStringLiteral("c%1:%2+%3")
                                         .arg(piece.source)
                                         .arg(piece.sourceAt / kib)
                                         .arg(piece.length / kib)) +
                     gap;
        at = piece.at + piece.length;
    }
    return words.join(u' ');
}

// A big stored entry whose chunks the installed pack has all but one of in the middle.
LKZipDirectoryEntry bigEntry(quint64 size)
{
    LKZipDirectoryEntry e;
    e.name = "Boiskor/pack.dat";
    e.size = size;
    e.compressedSize = size;
    e.offset = 100;
    e.mode = 0100644;
    return e;
}

// "x" chunks of 256 KiB each with its own digest, from letter first on (ASCII order).
QString run(char first, int count)
{
    QStringList words;
    for (int i = 0; i < count; ++i)
        words << QString(QChar(first + i)) + QStringLiteral("256");
    return words.join(u' ');
}

} // namespace

// The plan of a big file put together from installed chunks and fetched ranges: pure
// functions over chunk lists and directory entries.
class TestChunkPlan : public QObject
{
    Q_OBJECT
private slots:
    void pieces_data();
    void pieces();
    void assemblies_data();
    void assemblies();
};

void TestChunkPlan::pieces_data()
{
    QTest::addColumn<QString>("wanted");
    QTest::addColumn<QStringList>("installed");
    QTest::addColumn<QString>("expected");
    QTest::newRow("unchanged: one copy")
        << "a64 b64 c64" << QStringList{"a64 b64 c64"} << "c0:0+192";
    QTest::newRow("nothing at hand: one fetch") << "a64 b64" << QStringList{"x64"} << "f+128";
    QTest::newRow("no sources") << "a64 b64" << QStringList{} << "f+128";
    // An insertion shifts what follows: found again at its old offset.
    QTest::newRow("an insertion") << "a256 n64 b256" << QStringList{"a256 b256"}
                                  << "c0:0+256 f+64 c0:256+256";
    QTest::newRow("chunks reordered")
        << "b256 a256" << QStringList{"a256 b256"} << "c0:256+256 c0:0+256";
    // A copied run shorter than the merge gap between two fetched ones is fetched through.
    QTest::newRow("short copy between fetches: fetched through")
        << "n64 a64 m64" << QStringList{"a64"} << "f+192";
    QTest::newRow("a copy of the merge gap between fetches: copied")
        << "n64 a256 m64" << QStringList{"a256"} << "f+64 c0:0+256 f+64";
    QTest::newRow("a short copy at the start or the end: copied")
        << "a16 n64 b16" << QStringList{"a16 b16"} << "c0:0+16 f+64 c0:16+16";
    QTest::newRow("the same digest of another length: fetched")
        << "a64 b256" << QStringList{"a32 b256"} << "f+64 c0:32+256";
    QTest::newRow("from two installed files")
        << "a256 b256" << QStringList{"x16 b256", "a256"} << "c1:0+256 c0:16+256";
    QTest::newRow("a source shorter than its chunks say: fetched")
        << "a64" << QStringList{"short"} << "f+64";
}

void TestChunkPlan::pieces()
{
    QFETCH(QString, wanted);
    QFETCH(QStringList, installed);
    QFETCH(QString, expected);
    QList<LKChunkSource> given = sources(installed);
    if (installed == QStringList{"short"}) {
        given = sources({"a64"});
        given[0].size = 10 * kib; // the file on disk is no longer what its chunks add up to
    }
    const QList<LKChunkPiece> pieces = lkPlanChunkPieces(chunks(wanted), given);
    QCOMPARE(piecesText(pieces), expected);
}

void TestChunkPlan::assemblies_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("assembled");
    QTest::addColumn<qint64>("fetched"); // of the pieces, KiB
    QTest::newRow("one chunk changed") << "" << true << qint64(256);
    QTest::newRow("deflated: whole") << "deflated" << false << qint64(0);
    QTest::newRow("under the size for chunks: whole") << "small" << false << qint64(0);
    QTest::newRow("no chunks stated: whole") << "unstated" << false << qint64(0);
    QTest::newRow("chunks not adding up: whole") << "short" << false << qint64(0);
    QTest::newRow("nothing at hand: whole") << "foreign" << false << qint64(0);
    QTest::newRow("no installed file with chunks: whole") << "no sources" << false << qint64(0);
    QTest::newRow("a link: whole") << "link" << false << qint64(0);
}

// Only a big stored entry with stated chunks that add up, some of them at hand, is assembled;
// the others stay in the fetched entries.
void TestChunkPlan::assemblies()
{
    QFETCH(QString, change);
    QFETCH(bool, assembled);
    QFETCH(qint64, fetched);
    // 8 MiB in 32 chunks; the installed pack lacks the eleventh.
    const QString wanted = run('A', 10) + " n256 " + run('L', 21);
    QString installed = run('A', 10) + " o256 " + run('L', 21);
    LKZipDirectoryEntry e = bigEntry(8 * 1024 * kib);
    QList<LKChunk> stated = chunks(wanted);
    if (change == "deflated")
        e.method = 8;
    if (change == "small") {
        e.size = e.compressedSize = 8 * 1024 * kib - 256 * kib;
        stated.removeLast();
    }
    if (change == "short")
        stated.removeLast();
    if (change == "foreign")
        installed = "z256";
    if (change == "link")
        e.link = true;
    const QList<LKZipDirectoryEntry> entries{LKZipDirectoryEntry{.name = "Boiskor/a.txt"}, e};
    QHash<int, std::pair<QList<LKChunk>, LKSha256Digest>> byEntry;
    if (change != "unstated")
        byEntry.insert(1, {stated, *LKSha256Digest::fromHex(QString(64, u'5'))});
    QList<int> fetch{0, 1};
    const QList<LKAssembly> planned =
        lkPlanAssemblies(entries, &fetch, byEntry,
                         change == "no sources" ? QList<LKChunkSource>() : sources({installed}));
    QCOMPARE(planned.size(), assembled ? 1 : 0);
    QCOMPARE(fetch, assembled ? QList<int>({0}) : QList<int>({0, 1}));
    if (!assembled)
        return;
    const LKAssembly& a = planned.first();
    QCOMPARE(a.entry, 1);
    QCOMPARE(a.path, QStringLiteral("Boiskor/pack.dat"));
    QCOMPARE(a.sha256.toHex(), QString(64, u'5'));
    QCOMPARE(a.chunks, stated);
    QCOMPARE(piecesText(a.pieces), QStringLiteral("c0:0+2560 f+256 c0:2816+5376"));
    QCOMPARE(a.bytes, quint64(fetched * kib) + lkLocalHeaderRequest(e));
}

QTEST_GUILESS_MAIN(TestChunkPlan)
#include "tst_chunkplan.moc"
