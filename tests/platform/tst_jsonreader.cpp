/*
 * Holds LKJsonReader to what Qt's own JSON parser does, then drives its step-by-step calls. A
 * table of texts goes through QJsonDocument and through value() followed by atEnd(): both must
 * agree on whether a text is sound, and on sound texts the two values are compared by a recursive
 * same(). The other two tests walk a document in the order of its text, each call going on from
 * where the one before stopped, so the calls can't be reordered.
 */
#include "platform/jsonreader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

class TestJsonReader : public QObject
{
    Q_OBJECT
private slots:
    void readsAsQtDoes_data();
    void readsAsQtDoes();
    void walksEntryByEntry();
    void readArrayStopsAtUnsound();
};

namespace {

// The same value, numbers of the same kind: a whole number kept as an integer reads back
// exactly where a double would round.
bool same(const QJsonValue& a, const QJsonValue& b)
{
    // toArray() gives an empty array for a value of another type, so without this check an empty
    // array would equal a number.
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case QJsonValue::Double:
        // Doubles alone would not do: 9223372036854775807 and 9223372036854775808 round to the
        // same double, but toInteger(-1) gives the first exactly and -1 for the second. The sign
        // bit is compared apart because 0 == -0 holds.
        return a.toDouble() == b.toDouble() && a.toInteger(-1) == b.toInteger(-1) &&
               std::signbit(a.toDouble()) == std::signbit(b.toDouble());
    case QJsonValue::Array: {
        const QJsonArray x = a.toArray();
        const QJsonArray y = b.toArray();
        if (x.size() != y.size())
            return false;
        for (qsizetype i = 0; i < x.size(); ++i)
            if (!same(x[i], y[i]))
                return false;
        return true;
    }
    case QJsonValue::Object: {
        const QJsonObject x = a.toObject();
        const QJsonObject y = b.toObject();
        // keys() come sorted, so the members' order in the text does not count. Once the lists
        // match, both lookups below find their member.
        if (x.keys() != y.keys())
            return false;
        for (const QString& key : x.keys())
            if (!same(x[key], y[key]))
                return false;
        return true;
    }
    default:
        return a == b;
    }
}

} // namespace

void TestJsonReader::readsAsQtDoes_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("sound");
    QTest::newRow("empty object") << QByteArray("{}") << true;
    QTest::newRow("empty array") << QByteArray(" [ ] ") << true;
    QTest::newRow("nested") << QByteArray(R"({"a":[1,{"b":[[]]},"c"],"d":{}})") << true;
    QTest::newRow("whitespace of four kinds")
        << QByteArray("\t{\r\n \"a\" :\t[ 1 ,\n2 ] }\n") << true;
    QTest::newRow("byte order mark") << QByteArray("\xef\xbb\xbf{\"a\":1}") << true;
    QTest::newRow("literals") << QByteArray(R"([true,false,null])") << true;
    QTest::newRow("a key twice: the last counts") << QByteArray(R"({"a":1,"b":2,"a":3})") << true;
    QTest::newRow("integers") << QByteArray("[0,-0,7,-12,9223372036854775807,-9223372036854775808]")
                              << true;
    // The first number is 2^63, one past the largest qint64, so it can only be kept as a double.
    QTest::newRow("beyond integers") << QByteArray("[9223372036854775808,1e300,-1e300]") << true;
    // The last number is 2^53 + 1, which no double holds; written with a point it rounds to
    // 9007199254740992.
    QTest::newRow("exact doubles")
        << QByteArray("[1.0,2e3,1.5,-0.25,1E-2,3e+2,9007199254740993.0]") << true;
    // The JSON grammar wants a digit on both sides of the point. Qt does not, and Qt is the
    // measure here.
    QTest::newRow("Qt's loose numbers") << QByteArray("[1.,.5,-.5]") << true;
    QTest::newRow("escapes") << QByteArray(R"(["\"\\\/\b\f\n\r\t","\u0041\u017c\uD83D\uDE00"])")
                             << true;
    QTest::newRow("a lone surrogate escaped") << QByteArray(R"(["\ud800x"])") << true;
    QTest::newRow("an unknown escape stands for itself") << QByteArray(R"(["\q\'"])") << true;
    QTest::newRow("UTF-8") << QByteArray("[\"Żółw „gol” 😀\"]") << true;
    QTest::newRow("a control character unescaped") << QByteArray("[\"a\tb\x01\"]") << true;
    QTest::newRow("U+FFFF") << QByteArray("[\"\xef\xbf\xbf\"]") << true;

    QTest::newRow("nothing") << QByteArray() << false;
    // A QJsonDocument holds an object or an array at its top, so a lone scalar counts as unsound.
    QTest::newRow("a scalar alone") << QByteArray("1") << false;
    QTest::newRow("a string alone") << QByteArray(R"("a")") << false;
    QTest::newRow("unterminated object") << QByteArray(R"({"a":1)") << false;
    QTest::newRow("unterminated array") << QByteArray("[1,2") << false;
    QTest::newRow("unterminated string") << QByteArray(R"(["abc)") << false;
    QTest::newRow("comma before the end") << QByteArray("[1,]") << false;
    QTest::newRow("comma before the object's end") << QByteArray(R"({"a":1,})") << false;
    QTest::newRow("missing comma") << QByteArray("[1 2]") << false;
    QTest::newRow("missing colon") << QByteArray(R"({"a" 1})") << false;
    QTest::newRow("key not a string") << QByteArray("{a:1}") << false;
    QTest::newRow("missing value") << QByteArray(R"({"a":})") << false;
    QTest::newRow("garbage after") << QByteArray("{} x") << false;
    QTest::newRow("two documents") << QByteArray("{}{}") << false;
    QTest::newRow("leading zero") << QByteArray("[01]") << false;
    QTest::newRow("plus sign") << QByteArray("[+1]") << false;
    // Past the largest double, about 1.8e308: the reader must refuse it, not turn it into
    // infinity.
    QTest::newRow("beyond doubles") << QByteArray("[-1e400]") << false;
    QTest::newRow("a minus alone") << QByteArray("[-]") << false;
    QTest::newRow("bare word") << QByteArray("[nul]") << false;
    QTest::newRow("truncated escape") << QByteArray(R"(["\u12"])") << false;
    QTest::newRow("not hex in an escape") << QByteArray(R"(["\u12g4"])") << false;
    QTest::newRow("invalid UTF-8") << QByteArray("[\"\xff\"]") << false;
    // C0 AF is a two-byte spelling of "/", whose only valid form is the single byte 2F.
    QTest::newRow("overlong UTF-8") << QByteArray("[\"\xc0\xaf\"]") << false;
    // These bytes would decode to U+D800. The same surrogate written as an escape is accepted in a
    // row above.
    QTest::newRow("a surrogate in UTF-8") << QByteArray("[\"\xed\xa0\x80\"]") << false;
    QTest::newRow("beyond U+10FFFF") << QByteArray("[\"\xf4\x90\x80\x80\"]") << false;
    QTest::newRow("truncated UTF-8") << QByteArray("[\"\xc5\"]") << false;
    // This row and the next pin the nesting limit from both sides.
    QTest::newRow("1024 levels") << QByteArray(1024, '[') + QByteArray(1024, ']') << true;
    QTest::newRow("1025 levels") << QByteArray(1025, '[') + QByteArray(1025, ']') << false;
}

void TestJsonReader::readsAsQtDoes()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, sound);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    const bool qtReads = error.error == QJsonParseError::NoError;
    // The table states what Qt does, so a row that stops holding shows here first.
    QVERIFY2(qtReads == sound, qPrintable(error.errorString()));

    LKJsonReader json(text);
    const QJsonValue value = json.value();
    // The verdict comes from here and not from value(): in "{} x" the first value is whole, and
    // only what follows it makes the text unsound.
    const bool read = json.atEnd();
    QVERIFY2(read == sound, text.constData());
    if (!sound)
        return;
    const QJsonValue expected =
        document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
    QVERIFY2(same(value, expected),
             qPrintable(QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson()) +
                        " != " + QString::fromUtf8(QJsonDocument(QJsonArray{expected}).toJson())));
}

void TestJsonReader::walksEntryByEntry()
{
    LKJsonReader json(
        R"({"skip":{"x":[1,{"y":2}]},"list":[{"b":"two","a":1,"b":"3","c":[]},7,{}],"n":5})");
    QVERIFY(json.enterObject());
    QString key;
    QVERIFY(json.nextMember(&key));
    QCOMPARE(key, u"skip");
    // skip() must pass the whole nested value, or the next key would not be "list".
    QVERIFY(json.skip());
    QVERIFY(json.nextMember(&key));
    QCOMPARE(key, u"list");
    QVERIFY(json.enterArray());
    QJsonValue v[2];
    QVERIFY(json.nextElement());
    // The last of "b" counts; "c" is not asked for.
    QVERIFY(json.readObject({u"a", u"b"}, v));
    QCOMPARE(v[0], QJsonValue(1));
    QCOMPARE(v[1], QJsonValue("3"));
    QVERIFY(json.nextElement());
    // peek() does not consume the 7: readObject() below still meets it.
    QCOMPARE(json.peek(), '7');
    QVERIFY(!json.readObject({u"a", u"b"}, v)); // no object: passed over
    // A false from readObject() has two meanings, a value of another kind or broken text; failed()
    // tells them apart.
    QVERIFY(!json.failed());
    QVERIFY(json.nextElement());
    QVERIFY(json.readObject({u"a", u"b"}, v));
    // The first object left 1 and "3" in these slots; an absent member must read as undefined, not
    // as a leftover.
    QVERIFY(v[0].isUndefined() && v[1].isUndefined());
    // The false that ends the array also leaves it, so the next nextMember() goes on in the outer
    // object.
    QVERIFY(!json.nextElement());
    QVERIFY(json.nextMember(&key));
    QCOMPARE(key, u"n");
    QCOMPARE(json.value(), QJsonValue(5));
    QVERIFY(!json.nextMember(&key));
    QVERIFY(json.atEnd());
}

void TestJsonReader::readArrayStopsAtUnsound()
{
    LKJsonReader json(R"({"a":[1,2,"x",4],"b":[5,6]})");
    QVERIFY(json.enterObject());
    QString key;
    QList<qint64> taken;
    const auto take = [&] {
        // The value is consumed before it is judged, so a refusal leaves the reader behind the
        // refused element.
        const QJsonValue v = json.value();
        if (!v.isDouble())
            return false;
        taken << v.toInteger();
        return true;
    };
    QVERIFY(json.nextMember(&key));
    QVERIFY(!json.readArray(take));
    // The element after the unsound one is passed over, and the reading goes on.
    QCOMPARE(taken, (QList<qint64>{1, 2}));
    QVERIFY(!json.failed());
    QVERIFY(json.nextMember(&key));
    QVERIFY(json.readArray(take));
    QCOMPARE(taken, (QList<qint64>{1, 2, 5, 6}));
    QVERIFY(!json.nextMember(&key));
    QVERIFY(json.atEnd());

    // Here the text after the refused "x" is broken by a stray brace. Passing over the rest must
    // still notice it, so failed() is true, unlike above.
    LKJsonReader broken(R"([[1,2,"x",4}])");
    QVERIFY(broken.enterArray());
    QVERIFY(broken.nextElement());
    taken.clear();
    QVERIFY(!broken.readArray([&] { return broken.value().isDouble(); }));
    QVERIFY(broken.failed());
}

QTEST_GUILESS_MAIN(TestJsonReader)
#include "tst_jsonreader.moc"
