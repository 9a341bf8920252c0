#include "install/remotezip/resumablesha256.h"

#include <QCryptographicHash>
#include <QTest>
#include <cstddef>
#include <cstring>
#include <openssl/sha.h>

namespace {

QByteArray data()
{
    QByteArray out(10000, Qt::Uninitialized);
    for (qsizetype i = 0; i < out.size(); ++i)
        out[i] = char((i * 131 + i / 7) & 0xff);
    return out;
}

QString sha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

} // namespace

// The SHA-256 of an entry or an archive is kept in the journal mid-way and continued by the
// next pass: its state, saved and restored at any byte, must give the one-pass digest.
class TestStreamJournal : public QObject
{
    Q_OBJECT
private slots:
    void shaResumes_data();
    void shaResumes();
    void shaRefusesState_data();
    void shaRefusesState();
};

void TestStreamJournal::shaResumes_data()
{
    QTest::addColumn<qsizetype>("split");
    QTest::newRow("nothing before") << qsizetype(0);
    QTest::newRow("one byte") << qsizetype(1);
    QTest::newRow("inside the first block") << qsizetype(55);
    QTest::newRow("one short of a block") << qsizetype(63);
    QTest::newRow("one block") << qsizetype(64);
    QTest::newRow("a block and a byte") << qsizetype(65);
    QTest::newRow("many blocks and a piece") << qsizetype(64 * 100 + 17);
    QTest::newRow("all but one") << qsizetype(9999);
    QTest::newRow("everything before") << qsizetype(10000);
}

void TestStreamJournal::shaResumes()
{
    QFETCH(qsizetype, split);
    const QByteArray bytes = data();
    LKResumableSha256 first;
    first.update(bytes.constData(), size_t(split));
    QCOMPARE(first.hex(), sha256(bytes.left(split)));

    LKResumableSha256 second;
    second.update("other bytes", 11); // overwritten by the restore
    QVERIFY(second.restore(first.state()));
    second.update(bytes.constData() + split, size_t(bytes.size() - split));
    QCOMPARE(second.hex(), sha256(bytes));
    // The digest mid-way did not end the first one.
    first.update(bytes.constData() + split, size_t(bytes.size() - split));
    QCOMPARE(first.hex(), sha256(bytes));
}

void TestStreamJournal::shaRefusesState_data()
{
    QTest::addColumn<QByteArray>("state");
    LKResumableSha256 sha;
    sha.update("0123456789", 10);
    const QByteArray good = sha.state();
    const auto with = [&](size_t offset, unsigned int value) {
        QByteArray changed = good;
        std::memcpy(changed.data() + offset, &value, sizeof value);
        return changed;
    };
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("a byte short") << good.chopped(1);
    QTest::newRow("a byte more") << good + '\0';
    QTest::newRow("count not in whole bytes") << with(offsetof(SHA256_CTX, Nl), 81);
    QTest::newRow("block fill against the count") << with(offsetof(SHA256_CTX, num), 11);
    QTest::newRow("block fill past a block") << with(offsetof(SHA256_CTX, num), 64);
    QTest::newRow("digest length of SHA-224") << with(offsetof(SHA256_CTX, md_len), 28);
}

void TestStreamJournal::shaRefusesState()
{
    QFETCH(QByteArray, state);
    LKResumableSha256 sha;
    sha.update("abc", 3);
    const QString before = sha.hex();
    QVERIFY(!sha.restore(state));
    QCOMPARE(sha.hex(), before); // untouched by what it refused
}

QTEST_GUILESS_MAIN(TestStreamJournal)
#include "tst_streamjournal.moc"
