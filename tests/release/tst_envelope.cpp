/*
 * Checks the release envelope code: the pre-authentication encoding, key ids, strict base64, index
 * statement decoding and trusted key files. The last three are table-driven: QtTest runs each
 * _data() slot before its partner, which then runs once per row and reads the columns by name.
 * Statement rows derive from one valid set of fields, so a refused row differs from an accepted
 * payload in a single respect. Refusal shows as an empty optional, which the tests keep apart from
 * a successful but empty result.
 */
#include "release/envelope.h"

#include <QCryptographicHash>
#include <QTest>

// QTest::addColumn() identifies a column's type through QMetaType, so the optional is declared
// here before base64_data() uses it.
Q_DECLARE_METATYPE(std::optional<QByteArray>)

namespace {

// A letter rather than a digit, so that toUpper() really changes the text in the upper-case row.
const QByteArray digest(64, 'c');

// Expects at least one field: the comma after the type is already written, so empty fields would
// give malformed JSON.
QByteArray withType(const QByteArray& fields)
{
    return R"({"type":"boiskor-index",)" + fields + "}";
}

// Holds the members without braces or type, so rows can append to them, cut them short or wrap
// them differently. It uses digest, which must therefore stay defined above it.
const QByteArray goodFields = R"("version":7,"issued":"2026-10-18T08:24:00Z",)"
                              R"("expires":"2026-11-01T08:24:00Z",)"
                              R"("index":{"sha256":")" +
                              digest + R"(","length":1234})";

// Swaps every occurrence of a text in a copy of goodFields, so the text given must be long enough
// to match only the intended place.
QByteArray replaced(const QByteArray& from, const QByteArray& to)
{
    // Without this stop, a misspelt search text would leave the payload valid, and a row that
    // expects acceptance would pass without testing its change.
    if (!goodFields.contains(from))
        qFatal("fixture text not found: %s", from.constData());
    return withType(QByteArray(goodFields).replace(from, to));
}

} // namespace

class TestEnvelope : public QObject
{
    Q_OBJECT
private slots:
    void preAuthEncoding();
    void keyId();
    void base64_data();
    void base64();
    void statement_data();
    void statement();
    void keyFile_data();
    void keyFile();
};

void TestEnvelope::preAuthEncoding()
{
    // The worked example of the envelope format, and byte counts (not characters) for UTF-8.
    QCOMPARE(lkPreAuthEncoding("http://example.com/HelloWorld", "hello world"),
             QByteArray("DSSEv1 29 http://example.com/HelloWorld 11 hello world"));
    // The payload is one character stored as two bytes, hence the 2; the payload type has 34
    // bytes.
    QCOMPARE(lkPreAuthEncoding(lkIndexPayloadType, "\xc5\x82"),
             QByteArray("DSSEv1 34 application/vnd.boiskor.index+json 2 \xc5\x82"));
    // Empty parts keep their separators: the two spaces after the first 0 enclose the empty type,
    // and the last space precedes the empty payload.
    QCOMPARE(lkPreAuthEncoding("", ""), QByteArray("DSSEv1 0  0 "));
}

void TestEnvelope::keyId()
{
    const QByteArray key(32, '\x07');
    // The id is the first 16 hex digits of the SHA-256, that is, its first 8 bytes.
    const QString expected =
        QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(16);
    QCOMPARE(lkKeyId(key), expected);
    QCOMPARE(lkKeyId(key).size(), 16);
}

void TestEnvelope::base64_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<std::optional<QByteArray>>("expected");
    const std::optional<QByteArray> none;
    // Empty text is a success holding no bytes, which differs from none.
    QTest::newRow("empty") << "" << std::optional(QByteArray());
    QTest::newRow("two pads") << "YQ==" << std::optional(QByteArray("a"));
    QTest::newRow("one pad") << "YWI=" << std::optional(QByteArray("ab"));
    QTest::newRow("no pad") << "YWJj" << std::optional(QByteArray("abc"));
    // The two symbols are values 62 and 63; the bits 111110 111111 111110 111111 regroup into fb
    // ff bf.
    QTest::newRow("plus and slash") << "+/+/" << std::optional(QByteArray::fromHex("fbffbf"));
    QTest::newRow("pad missing") << "YQ" << none;
    QTest::newRow("url alphabet") << "-_-_" << none;
    QTest::newRow("space inside") << "YW Jj" << none;
    QTest::newRow("newline at end") << "YWJj\n" << none;
    // R is 17, or 010001. The first byte is still "a", but the four leftover bits are 0001 instead
    // of zero, so a lenient decoder would read this like "YQ==".
    QTest::newRow("padding bits set") << "YR==" << none;
    // Each half is valid alone; padding may only end the whole text.
    QTest::newRow("pad in the middle") << "YQ==YQ==" << none;
}

void TestEnvelope::base64()
{
    QFETCH(QString, text);
    QFETCH(std::optional<QByteArray>, expected);
    QCOMPARE(lkStrictBase64(text), expected);
}

void TestEnvelope::statement_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<bool>("valid");

    QTest::newRow("valid") << withType(goodFields) << true;
    // An unknown member is tolerated, even one with a fraction, which the version may not have.
    QTest::newRow("unknown key kept out") << withType(goodFields + R"(,"note":1.5)") << true;
    // Zero is the lowest length accepted; the row with -1 covers the other side.
    QTest::newRow("zero-length index") << replaced("1234", "0") << true;
    // The type is added by withType() and is not part of goodFields, so the replacement works on
    // the finished payload.
    QTest::newRow("other type")
        << QByteArray(withType(goodFields)).replace("boiskor-index", "boiskor-manifest") << false;
    QTest::newRow("type missing") << "{" + goodFields + "}" << false;
    QTest::newRow("version 0") << replaced(R"("version":7)", R"("version":0)") << false;
    QTest::newRow("version negative") << replaced(R"("version":7)", R"("version":-7)") << false;
    QTest::newRow("version fraction") << replaced(R"("version":7)", R"("version":7.5)") << false;
    QTest::newRow("version text") << replaced(R"("version":7)", R"("version":"7")") << false;
    // Both timestamps contain 08:24:00Z. Running the search text on into the expires key limits
    // the match to the issued one.
    QTest::newRow("issued without Z")
        << replaced("08:24:00Z\",\"expires", "08:24:00\",\"expires") << false;
    // The offset names the same instant as Z, yet only the Z form is accepted.
    QTest::newRow("issued with offset")
        << replaced("08:24:00Z\",\"expires", "08:24:00+00:00\",\"expires") << false;
    QTest::newRow("expires not a date") << replaced("2026-11-01", "2026-13-01") << false;
    QTest::newRow("expires before issued") << replaced("2026-11-01", "2026-10-01") << false;
    // Both times become 2026-10-18T08:24:00Z. Expiry must be strictly later than issue, so
    // equality is refused.
    QTest::newRow("expires when issued") << replaced("2026-11-01", "2026-10-18") << false;
    QTest::newRow("digest upper case") << replaced(digest, digest.toUpper()) << false;
    QTest::newRow("digest short") << replaced(digest, digest.left(63)) << false;
    QTest::newRow("length negative") << replaced("1234", "-1") << false;
    QTest::newRow("length text") << replaced("1234", "\"1234\"") << false;
    // Cutting before the comma leaves version, issued and expires, and withType() closes the
    // brace, so the payload is sound JSON that lacks only the index.
    QTest::newRow("index missing")
        << withType(QByteArray(goodFields).left(goodFields.indexOf(",\"index\""))) << false;
    QTest::newRow("not JSON") << QByteArray("version 7") << false;
}

void TestEnvelope::statement()
{
    QFETCH(QByteArray, payload);
    QFETCH(bool, valid);
    const auto decoded = lkDecodeIndexStatement(payload);
    QCOMPARE(decoded.has_value(), valid);
    // A refused payload has no value to dereference below. Valid rows vary only the extra note or
    // the length, so one set of expected values serves them all.
    if (!valid)
        return;
    QCOMPARE(decoded->version, 7);
    QCOMPARE(decoded->issuedAt, QDateTime(QDate(2026, 10, 18), QTime(8, 24), Qt::UTC));
    // The expiry is compared as the original text, while the issue time is compared as a parsed
    // UTC date.
    QCOMPARE(decoded->expires, "2026-11-01T08:24:00Z");
    QCOMPARE(decoded->indexSha256, QString::fromLatin1(digest));
}

void TestEnvelope::keyFile_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("keys"); // -1: refused
    // Lines count from 1, and 0 means that no line was bad.
    QTest::addColumn<int>("badLine");
    const QByteArray a = QByteArray(32, 'a').toBase64();
    const QByteArray b = QByteArray(32, 'b').toBase64();

    // A file without keys parses successfully to an empty set; it is not a refusal.
    QTest::newRow("empty") << QByteArray() << 0 << 0;
    QTest::newRow("comments and blanks")
        << "# publisher keys\n\n  " + a + "  # keyid x\r\n" + b + "\n"
        << 2 << 0;
    // Also covers a last line that has no newline.
    QTest::newRow("same key twice counts once") << a + "\n" + a << 1 << 0;
    QTest::newRow("31-byte key") << "# x\n" + QByteArray(31, 'a').toBase64() << -1 << 2;
    QTest::newRow("33-byte key") << QByteArray(33, 'a').toBase64() << -1 << 1;
    QTest::newRow("two keys on a line") << a + " " + b << -1 << 1;
    // One bad line refuses the whole file, even though a good key comes before it.
    QTest::newRow("PEM line") << a + "\n-----BEGIN PUBLIC KEY-----" << -1 << 2;
}

void TestEnvelope::keyFile()
{
    QFETCH(QByteArray, text);
    QFETCH(int, keys);
    QFETCH(int, badLine);
    int line = 0;
    const auto parsed = lkParseTrustedKeys(text, &line);
    // Refusal maps to -1 because 0 is a legitimate number of keys.
    QCOMPARE(parsed ? int(parsed->size()) : -1, keys);
    QCOMPARE(line, badLine);
}

// The tests need no GUI, so this main creates only a QCoreApplication.
QTEST_GUILESS_MAIN(TestEnvelope)
#include "tst_envelope.moc"
