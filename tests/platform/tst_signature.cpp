/*
 * Checks Ed25519 verification against two published vectors and against changed copies of them.
 * Each row passes a key, a message and a signature to lkVerifyEd25519, which must accept the
 * untouched vectors and reject the rest. The changed rows alter one input at a time, so a failure
 * points to the part that was not checked.
 */
#include "platform/signature.h"

#include <QTest>

namespace {

// RFC 8032, section 7.1, tests 1 and 2.
const QByteArray key1 =
    QByteArray::fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const QByteArray sig1 =
    QByteArray::fromHex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                        "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
const QByteArray key2 =
    QByteArray::fromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
const QByteArray message2 = QByteArray::fromHex("72");
const QByteArray sig2 =
    QByteArray::fromHex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                        "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");

// Takes the bytes by value and changes the lowest bit of one of them, so the shared constants stay
// as they are for other rows.
QByteArray flipped(QByteArray bytes, qsizetype at)
{
    bytes[at] = char(bytes[at] ^ 0x01);
    return bytes;
}

} // namespace

class TestSignature : public QObject
{
    Q_OBJECT
private slots:
    void verify_data();
    void verify();
};

void TestSignature::verify_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("signature");
    QTest::addColumn<bool>("valid");

    QTest::newRow("empty message") << key1 << QByteArray() << sig1 << true;
    QTest::newRow("one byte") << key2 << message2 << sig2 << true;
    // The signed message is the byte 0x72, the letter r; "s" is 0x73 and differs from it in a
    // single bit.
    QTest::newRow("other message") << key2 << QByteArray("s") << sig2 << false;
    QTest::newRow("other key") << key1 << message2 << sig2 << false;
    QTest::newRow("signature bit flipped") << key2 << message2 << flipped(sig2, 10) << false;
    // A signature is 64 bytes: a curve point in bytes 0 to 31 and a scalar in bytes 32 to 63.
    // Index 10 above changes the point, index 40 the scalar.
    QTest::newRow("signature's scalar bit flipped")
        << key2 << message2 << flipped(sig2, 40) << false;
    QTest::newRow("key bit flipped") << flipped(key2, 3) << message2 << sig2 << false;
    QTest::newRow("short signature") << key2 << message2 << sig2.left(63) << false;
    // The first 64 of these 65 bytes are a valid signature, so the length must match exactly and
    // not just be sufficient.
    QTest::newRow("long signature") << key2 << message2 << sig2 + '\0' << false;
    QTest::newRow("short key") << key2.left(31) << message2 << sig2 << false;
    // A wrong key length, down to an empty key, has to give false before 32 bytes are read from
    // it.
    QTest::newRow("no key") << QByteArray() << message2 << sig2 << false;
}

void TestSignature::verify()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, signature);
    QFETCH(bool, valid);
    QCOMPARE(lkVerifyEd25519(key, message, signature), valid);
}

QTEST_GUILESS_MAIN(TestSignature)
#include "tst_signature.moc"
