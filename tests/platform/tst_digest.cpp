/*
 * Checks SHA-256 over files, over bytes fed in pieces and as a value parsed from hex. Expected
 * digests come from published vectors or from QCryptographicHash over the same bytes in memory.
 * The file tests write their input into one shared temporary folder and then read it back by path,
 * and the failing cases also check which error was reported.
 */
#include "platform/digest.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>

class TestDigest : public QObject
{
    Q_OBJECT
private slots:
    void knownVectors_data();
    void knownVectors();
    void largeFileAcrossChunks();
    void fedInPieces_data();
    void fedInPieces();
    void prefixOfFile_data();
    void prefixOfFile();
    void unreadable_data();
    void unreadable();
    void digestFromHex_data();
    void digestFromHex();

private:
    // Lives as long as the test object, so files stay from one test to the next. Names must differ
    // or be overwritten, and nothing may create missing.zip, which unreadable needs to be absent.
    QTemporaryDir m_dir;
};

namespace {

// Returns the path, or an empty string if opening or writing failed, which callers check first.
// The file closes on return, so buffered bytes are written out before anyone reads it.
QString writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return {};
    return path;
}

} // namespace

void TestDigest::knownVectors_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty") << QByteArray()
                           << "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    QTest::newRow("abc") << QByteArray("abc")
                         << "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
}

void TestDigest::knownVectors()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, expected);
    // The row's name is the file's name, so each row has a file of its own.
    const QString path = writeFile(m_dir.filePath(QTest::currentDataTag()), content);
    QVERIFY(!path.isEmpty());
    LKError error;
    QCOMPARE(lkSha256File(path, &error), std::optional<QString>(expected));
}

void TestDigest::largeFileAcrossChunks()
{
    // Three whole chunks and a partial one, with content that differs per chunk so a chunk
    // read twice or skipped changes the digest.
    QByteArray content;
    // 3 MiB and 4099 bytes: the counting loop overshoots by part of a number and truncate cuts it
    // back to the exact size.
    content.reserve(3 * 1024 * 1024 + 4099);
    for (int i = 0; content.size() < 3 * 1024 * 1024 + 4099; ++i)
        content += QByteArray::number(i) + ',';
    content.truncate(3 * 1024 * 1024 + 4099);
    const QString path = writeFile(m_dir.filePath("large.bin"), content);
    QVERIFY(!path.isEmpty());

    LKError error;
    const std::optional<QString> digest = lkSha256File(path, &error);
    QVERIFY(digest);
    QCOMPARE(*digest, QString::fromLatin1(
                          QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex()));
    QCOMPARE(digest->size(), 64);
    QCOMPARE(*digest, digest->toLower());
}

void TestDigest::fedInPieces_data()
{
    // Cuts are offsets from the start, in rising order, not piece lengths. {64, 128, 4096} gives
    // pieces of 64, 64 and 3968 bytes and then the rest.
    QTest::addColumn<QList<int>>("cuts");
    QTest::newRow("one piece") << QList<int>{};
    QTest::newRow("inside a block") << QList<int>{5};
    // SHA-256 works on blocks of 64 bytes, so these pieces end exactly where a block is full and
    // nothing is left waiting.
    QTest::newRow("block edges") << QList<int>{64, 128, 4096};
    // The pieces are 0, 0, 7 and 0 bytes long; an empty one must change nothing, at the start or
    // later.
    QTest::newRow("empty pieces") << QList<int>{0, 0, 7, 7};
}

void TestDigest::fedInPieces()
{
    QFETCH(QList<int>, cuts);
    QByteArray content;
    for (int i = 0; content.size() < 10000; ++i)
        content += QByteArray::number(i * 7919) + ';';
    const QString expected =
        QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());

    LKSha256 digest;
    // If reset left any of these 25 bytes behind, every digest below would be wrong.
    digest.update("bytes from before a reset", 25);
    digest.reset();
    int from = 0;
    for (int cut : cuts) {
        digest.update(content.constData() + from, cut - from);
        from = cut;
    }
    // Asking for the digest midway must not disturb the rest.
    const QString midway = digest.hex();
    digest.update(content.constData() + from, content.size() - from);
    QCOMPARE(digest.hex(), expected);
    // Asked twice, since reading the digest must not use it up.
    QCOMPARE(digest.hex(), expected);
    // The cuts end well before the content does, so midway covers only a part and has to differ.
    // This shows that hex gave the digest up to that point.
    if (from < content.size())
        QVERIFY(midway != expected);
}

void TestDigest::prefixOfFile_data()
{
    QTest::addColumn<qint64>("length");
    QTest::addColumn<bool>("ok");
    QTest::newRow("nothing") << qint64(0) << true;
    QTest::newRow("part, across a chunk") << qint64(1024 * 1024 + 3) << true;
    QTest::newRow("all") << qint64(2 * 1024 * 1024) << true;
    // One byte more than the file holds: a failure with EIO, not the digest of what was there.
    QTest::newRow("more than the file") << qint64(2 * 1024 * 1024 + 1) << false;
}

void TestDigest::prefixOfFile()
{
    QFETCH(qint64, length);
    QFETCH(bool, ok);
    QByteArray content(2 * 1024 * 1024, Qt::Uninitialized);
    // i * 31 alone would repeat every 256 bytes. Adding i / 1000 shifts the pattern as it goes, so
    // bytes read from a wrong offset are likely to change the digest.
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char(i * 31 + i / 1000);
    const QString path = writeFile(m_dir.filePath("prefix.bin"), content);
    QVERIFY(!path.isEmpty());

    LKSha256 digest;
    LKError error;
    QCOMPARE(digest.updateFromFile(path, length, &error), ok);
    if (ok)
        QCOMPARE(digest.hex(),
                 QString::fromLatin1(
                     QCryptographicHash::hash(content.left(length), QCryptographicHash::Sha256)
                         .toHex()));
    else
        QCOMPARE(error.code, EIO);
}

void TestDigest::unreadable_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("errnum");
    QTest::newRow("missing file") << "missing.zip" << ENOENT;
    QTest::newRow("folder") << "folder" << EISDIR;
}

void TestDigest::unreadable()
{
    QFETCH(QString, name);
    QFETCH(int, errnum);
    // mkpath also succeeds when the folder exists, so this can run for each row.
    QVERIFY(QDir(m_dir.path()).mkpath("folder"));
    LKError error;
    QCOMPARE(lkSha256File(m_dir.filePath(name), &error), std::nullopt);
    // The whole error is compared, so it must match the path as well as the code.
    QCOMPARE(error, lkPosixError(errnum, m_dir.filePath(name)));
}

void TestDigest::digestFromHex_data()
{
    const QString abc =
        QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    QTest::addColumn<QString>("hex");
    QTest::addColumn<bool>("taken");
    QTest::newRow("a digest") << abc << true;
    // Well-formed hex, so it is accepted, and it is the one row for which isNull must be true.
    QTest::newRow("all zeros") << QString(64, u'0') << true;
    QTest::newRow("upper case") << abc.toUpper() << false;
    QTest::newRow("one upper-case digit") << QString(abc).replace(0, 1, u'B') << false;
    QTest::newRow("63 digits") << abc.chopped(1) << false;
    QTest::newRow("65 digits") << abc + u'0' << false;
    QTest::newRow("not hex") << QString(abc).replace(63, 1, u'g') << false;
    QTest::newRow("empty") << QString() << false;
}

void TestDigest::digestFromHex()
{
    QFETCH(QString, hex);
    QFETCH(bool, taken);
    const std::optional<LKSha256Digest> digest = LKSha256Digest::fromHex(hex);
    QCOMPARE(digest.has_value(), taken);
    if (!taken)
        return;
    QCOMPARE(digest->toHex(), hex);
    QCOMPARE(digest->isNull(), hex == QString(64, u'0'));
    // The bytes are the digest's, not only its text again.
    LKSha256 sha;
    sha.update("abc", 3);
    // For the digest of "abc" both sides are true, for the zeros both are false, so equality is
    // tested in both directions. The hash of the value follows the same pattern.
    QCOMPARE(*digest == sha.digest(), hex == sha.hex());
    QCOMPARE(qHash(*digest) == qHash(sha.digest()), hex == sha.hex());
}

QTEST_GUILESS_MAIN(TestDigest)
#include "tst_digest.moc"
