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
    void unreadable_data();
    void unreadable();

private:
    QTemporaryDir m_dir;
};

namespace {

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
    QVERIFY(QDir(m_dir.path()).mkpath("folder"));
    LKError error;
    QCOMPARE(lkSha256File(m_dir.filePath(name), &error), std::nullopt);
    QCOMPARE(error, lkPosixError(errnum, m_dir.filePath(name)));
}

QTEST_GUILESS_MAIN(TestDigest)
#include "tst_digest.moc"
