/*
 * JSON texts are fed to the index decoder and the result is compared with a hand-built index, or
 * with nothing where the text must be refused. Most rows start from one worked example or from an
 * index without builds, and small helpers splice raw JSON into it, so a row differs from a valid
 * text in one known place. A wrong required field, list or size fails the whole index, while
 * unknown keys and a badly formed manifest reference do not.
 */
#include "release/indexdecoder.h"

#include <QTest>

// Needed for the column that holds the expected index; an empty optional in it means decoding must
// fail.
Q_DECLARE_METATYPE(std::optional<LKIndex>)

namespace {

// The worked example of the index format, with noise under keys the decoder must ignore.
const QByteArray example = R"({
  "builds": [{
    "platform": "macos",
    "uuid": "8510a4a7-0f91-4307-9542-1219f42e6cda",
    "buildTime": "2026-10-18T08:24:00Z",
    "filename": "Boiskor-2026-10-18.zip",
    "sizeBytes": 268435456,
    "notes": {"ratio": 1.5, "big": 99999999999999999999}
  }],
  "changelog": [{
    "date": "2026-10-18",
    "title": "Głos Kopix’a po golach i nowe grafiki",
    "items": ["Nowy komentator", "Nowe grafiki", "Poprawki"]
  }],
  "vitaChangelog": null,
  "generated": -0.25,
  "mirrors": [null, true, "x", {"sizeBytes": "5"}]
})";

// This mirrors the build in the JSON text above, so the two must be edited together.
const LKBuild exampleBuild{"macos", "8510a4a7-0f91-4307-9542-1219f42e6cda", "2026-10-18T08:24:00Z",
                           "Boiskor-2026-10-18.zip", 268435456};
// The last member is absent, not empty, because the day in the example has no "fixes" key.
const LKChangelogDay exampleDay{
    "2026-10-18", QStringLiteral("Głos Kopix’a po golach i nowe grafiki"),
    QStringList{QStringLiteral("Nowy komentator"), QStringLiteral("Nowe grafiki"),
                QStringLiteral("Poprawki")},
    std::nullopt};

// The example with one piece of text replaced; the piece must be there.
QByteArray variant(const QByteArray& from, const QByteArray& to)
{
    const QByteArray source = example;
    // Without this stop, a replacement that matches nothing would leave the valid example
    // unchanged, and the row would test something other than its name says.
    if (!source.contains(from))
        qFatal("fixture text not found: %s", from.constData());
    // The replacement changes every occurrence, so the text to replace has to be specific enough
    // to match only the intended place.
    return QByteArray(source).replace(from, to);
}

QByteArray withSize(const QByteArray& size)
{
    // The size is inserted as raw JSON, so a row can pass a quoted string, a malformed number or
    // even a further key. The search text includes the number, which keeps the "sizeBytes" under
    // "mirrors" untouched.
    return variant(R"("sizeBytes": 268435456)", R"("sizeBytes": )" + size);
}

LKIndex exampleWithSize(qint64 size)
{
    LKBuild build = exampleBuild;
    build.sizeBytes = size;
    return {{build}, QList<LKChangelogDay>{exampleDay}, std::nullopt};
}

QByteArray onlyBuilds(const QByteArray& extra)
{
    // The extra text goes in straight after the list, so it must bring its own leading comma. With
    // no extra text the result holds a single "[]", which some rows replace with builds of their
    // own.
    return R"({"builds": [])" + extra + "}";
}

} // namespace

class TestIndexDecoder : public QObject
{
    Q_OBJECT

private slots:
    void decode_data();
    void decode();
};

void TestIndexDecoder::decode_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<std::optional<LKIndex>>("expected");
    const std::optional<LKIndex> fails;

    QTest::newRow("worked example") << example << std::optional(exampleWithSize(268435456));
    // JSON whitespace around the document is harmless, in contrast to the trailing "x" refused
    // further down.
    QTest::newRow("padded with whitespace")
        << " \n\t" + example + QByteArray(1000, ' ') << std::optional(exampleWithSize(268435456));

    // Optional lists: missing and null are absent, [] is an empty list.
    QTest::newRow("only empty builds") << onlyBuilds("") << std::optional(LKIndex{});
    QTest::newRow("changelog null")
        << onlyBuilds(R"(, "changelog": null, "vitaChangelog": null)") << std::optional(LKIndex{});
    QTest::newRow("changelog empty")
        << onlyBuilds(R"(, "changelog": [], "vitaChangelog": [])")
        << std::optional(LKIndex{{}, QList<LKChangelogDay>{}, QList<LKChangelogDay>{}});
    // The first day has "items" null and no "fixes", and both come out absent. The second has an
    // empty "items" list, which stays an empty list.
    QTest::newRow("day lists null, missing, empty")
        << onlyBuilds(R"(, "changelog": [{"date": "", "title": "", "items": null},
                                        {"date": "d", "title": "t", "items": [], "fixes": [""]}])")
        << std::optional(LKIndex{{},
                                 QList<LKChangelogDay>{{"", "", std::nullopt, std::nullopt},
                                                       {"d", "t", QStringList{}, QStringList{""}}},
                                 std::nullopt});
    QTest::newRow("vitaChangelog kept")
        << variant(R"("vitaChangelog": null)", R"("vitaChangelog": [{"date": "a", "title": "b"}])")
        << std::optional(LKIndex{{exampleBuild},
                                 QList<LKChangelogDay>{exampleDay},
                                 QList<LKChangelogDay>{{"a", "b", std::nullopt, std::nullopt}}});

    // Order kept, other platforms and unknown keys change nothing.
    QTest::newRow("second platform, document order")
        << onlyBuilds("").replace(
               "[]", R"([{"platform": "vita", "uuid": "b", "buildTime": "x", "filename": "",
                          "sizeBytes": 0, "extra": 1},
                         {"platform": "macos", "uuid": "a", "buildTime": "", "filename": "f",
                          "sizeBytes": 1}])")
        << std::optional(LKIndex{{{"vita", "b", "x", "", 0}, {"macos", "a", "", "f", 1}},
                                 std::nullopt,
                                 std::nullopt});
    QTest::newRow("texts verbatim, escapes")
        << onlyBuilds("").replace("[]", R"([{"platform": " MacOS ", "uuid": "\u0105\"1.5\" -2e3\\",
                          "buildTime": "t", "filename": "a\/b.zip", "sizeBytes": 7}])")
        << std::optional(
               LKIndex{{{" MacOS ", QStringLiteral("ą\"1.5\" -2e3\\"), "t", "a/b.zip", 7}},
                       std::nullopt,
                       std::nullopt});
    // 1e400 is far above the largest double, about 1.8e308. Under an ignored key that must not
    // make the document fail.
    QTest::newRow("number beyond doubles under ignored key")
        << variant(R"("generated": -0.25)", R"("generated": -1e400)")
        << std::optional(exampleWithSize(268435456));
    // The spliced text yields "sizeBytes": 1, "sizeBytes": 2 in one object, and the second value
    // is the one kept.
    QTest::newRow("duplicate key: last wins")
        << withSize("1, \"sizeBytes\": 2") << std::optional(exampleWithSize(2));

    // sizeBytes: exact signed 64-bit integer literals only.
    QTest::newRow("size zero") << withSize("0") << std::optional(exampleWithSize(0));
    QTest::newRow("size minus one") << withSize("-1") << std::optional(exampleWithSize(-1));
    // This is 2^53 + 1, which a double cannot hold: it would become 9007199254740992. The size
    // must therefore not pass through a double on its way to qint64.
    QTest::newRow("size beyond doubles")
        << withSize("9007199254740993") << std::optional(exampleWithSize(9007199254740993));
    QTest::newRow("size max") << withSize("9223372036854775807")
                              << std::optional(exampleWithSize(std::numeric_limits<qint64>::max()));
    // The limit comes from numeric_limits because C++ reads -9223372036854775808 as a minus
    // applied to a literal that is too large for qint64.
    QTest::newRow("size min") << withSize("-9223372036854775808")
                              << std::optional(exampleWithSize(std::numeric_limits<qint64>::min()));
    // One step past either end of the range is refused, neither wrapped round nor clamped.
    QTest::newRow("size above max") << withSize("9223372036854775808") << fails;
    QTest::newRow("size below min") << withSize("-9223372036854775809") << fails;
    QTest::newRow("size fraction") << withSize("1.5") << fails;
    // The value is whole, but the form of the literal decides: a fraction or an exponent is
    // refused even when it stands for an integer, as with 1e3.
    QTest::newRow("size integral fraction") << withSize("268435456.0") << fails;
    QTest::newRow("size exponent") << withSize("1e3") << fails;
    QTest::newRow("size quoted") << withSize(R"("268435456")") << fails;
    QTest::newRow("size null") << withSize("null") << fails;
    QTest::newRow("size bool") << withSize("true") << fails;
    // JSON itself forbids a leading zero and a plus sign, so here the text is malformed, not just
    // the size.
    QTest::newRow("size leading zero") << withSize("0268435456") << fails;
    QTest::newRow("size plus sign") << withSize("+1") << fails;
    // Only the case of one letter changes. Keys are matched exactly, so the required field counts
    // as missing.
    QTest::newRow("size missing") << variant(R"("sizeBytes": 268435456,)",
                                             R"("sizebytes": 268435456,)")
                                  << fails;

    // A published digest: exactly 64 lower-case hexadecimal digits, or left out.
    const QByteArray digest(64, 'a');
    // The value is raw JSON and has to bring its own quotes, which lets rows pass null or a number
    // too.
    auto withDigest = [&](const QByteArray& value) {
        return variant(R"("sizeBytes": 268435456,)",
                       R"("sizeBytes": 268435456, "sha256": )" + value + ",");
    };
    LKIndex published = exampleWithSize(268435456);
    published.builds[0].sha256 = QString::fromLatin1(digest);
    QTest::newRow("sha256 published") << withDigest('"' + digest + '"') << std::optional(published);
    QTest::newRow("sha256 upper case") << withDigest('"' + digest.toUpper() + '"') << fails;
    QTest::newRow("sha256 63 digits") << withDigest('"' + digest.left(63) + '"') << fails;
    QTest::newRow("sha256 65 digits") << withDigest('"' + digest + "a\"") << fails;
    QTest::newRow("sha256 not hex") << withDigest('"' + digest.left(63) + "g\"") << fails;
    // The doubled backslash puts the JSON escape \n after the 64 digits, so the decoded string
    // ends in a newline. A pattern ending in "$" can match just before such a newline and would
    // let it through.
    QTest::newRow("sha256 trailing newline") << withDigest('"' + digest + "\\n\"") << fails;
    // Null does not mean "left out" here, unlike for the optional lists: a digest that is present
    // must be well formed.
    QTest::newRow("sha256 null") << withDigest("null") << fails;
    QTest::newRow("sha256 number") << withDigest("1") << fails;
    QTest::newRow("sha256 empty") << withDigest(R"("")") << fails;

    // A manifest with its digest, both well formed, or nothing of it; never the build lost.
    auto withManifest = [&](const QByteArray& fields) {
        // The fields are complete key and value pairs without the final comma, which is added
        // here.
        return variant(R"("sizeBytes": 268435456,)", R"("sizeBytes": 268435456, )" + fields + ",");
    };
    LKIndex manifested = exampleWithSize(268435456);
    manifested.builds[0].manifest = QStringLiteral("game.manifest.json");
    manifested.builds[0].manifestSha256 = QString::fromLatin1(digest);
    const LKIndex without = exampleWithSize(268435456);
    QTest::newRow("manifest published")
        << withManifest(R"("manifest": "game.manifest.json", "manifestSha256": ")" + digest + '"')
        << std::optional(manifested);
    // Name and digest are only useful as a pair. With either one alone both are dropped, and the
    // build is kept as if neither had been there.
    QTest::newRow("manifest without its digest")
        << withManifest(R"("manifest": "game.manifest.json")") << std::optional(without);
    QTest::newRow("manifest digest alone")
        << withManifest(R"("manifestSha256": ")" + digest + '"') << std::optional(without);
    // The name must be a plain file name; one that climbs out of its folder drops the pair, and so
    // does the name with a leading dot in the next row.
    QTest::newRow("manifest outside the folder")
        << withManifest(R"("manifest": "../game.manifest.json", "manifestSha256": ")" + digest +
                        '"')
        << std::optional(without);
    QTest::newRow("manifest hidden name")
        << withManifest(R"("manifest": ".m", "manifestSha256": ")" + digest + '"')
        << std::optional(without);
    // Compare this with the upper-case "sha256" above: there the whole index fails, here only the
    // manifest reference is lost.
    QTest::newRow("manifest digest upper case")
        << withManifest(R"("manifest": "m.json", "manifestSha256": ")" + digest.toUpper() + '"')
        << std::optional(without);
    QTest::newRow("manifest not text")
        << withManifest(R"("manifest": 5, "manifestSha256": ")" + digest + '"')
        << std::optional(without);

    // Required fields.
    QTest::newRow("uuid missing") << variant(R"("uuid")", R"("id")") << fails;
    QTest::newRow("uuid null") << variant(R"("8510a4a7-0f91-4307-9542-1219f42e6cda")", "null")
                               << fails;
    QTest::newRow("uuid number") << variant(R"("8510a4a7-0f91-4307-9542-1219f42e6cda")", "8510")
                                 << fails;
    QTest::newRow("buildTime in other case")
        << variant(R"("buildTime")", R"("BuildTime")") << fails;
    QTest::newRow("platform array") << variant(R"("macos")", R"(["macos"])") << fails;
    // The comma is removed along with the field, so the text stays valid JSON and only the missing
    // field can be the reason for refusal.
    QTest::newRow("filename missing")
        << variant(R"("filename": "Boiskor-2026-10-18.zip",)", "") << fails;
    QTest::newRow("day title missing")
        << variant(R"("title": "Głos Kopix’a po golach i nowe grafiki",)", "") << fails;
    // With its quotes and comma the search text matches only the day's date, not the build time or
    // file name that contain the same digits.
    QTest::newRow("day date number") << variant(R"("2026-10-18",)", "20261018,") << fails;
    QTest::newRow("builds missing") << QByteArray(R"({"changelog": []})") << fails;
    QTest::newRow("builds null") << QByteArray(R"({"builds": null})") << fails;
    QTest::newRow("builds object") << QByteArray(R"({"builds": {}})") << fails;

    // Wrongly typed optional lists and elements.
    QTest::newRow("changelog object") << onlyBuilds(R"(, "changelog": {})") << fails;
    QTest::newRow("changelog string") << onlyBuilds(R"(, "changelog": "")") << fails;
    QTest::newRow("changelog fraction") << onlyBuilds(R"(, "changelog": 1.5)") << fails;
    QTest::newRow("changelog null element") << onlyBuilds(R"(, "changelog": [null])") << fails;
    QTest::newRow("items null element")
        << variant(R"("Poprawki"])", R"("Poprawki", null])") << fails;
    QTest::newRow("items number element")
        << variant(R"("Poprawki"])", R"("Poprawki", 1.5])") << fails;
    QTest::newRow("fixes string") << variant(R"("items":)", R"("fixes": "none", "items":)")
                                  << fails;
    QTest::newRow("bad day in vitaChangelog")
        << variant(R"("vitaChangelog": null)", R"("vitaChangelog": [{"date": "a"}])") << fails;
    // The incomplete build comes first and the good one follows; a single bad element still fails
    // the whole index instead of being skipped.
    QTest::newRow("one bad build of two")
        << variant(R"("builds": [)", R"("builds": [{"platform": "vita"}, )") << fails;
    QTest::newRow("build not an object") << onlyBuilds("").replace("[]", "[1]") << fails;

    // Not a release index at all.
    QTest::newRow("empty body") << QByteArray() << fails;
    QTest::newRow("whitespace only") << QByteArray(" \n") << fails;
    QTest::newRow("top-level array") << QByteArray(R"([{"builds": []}])") << fails;
    QTest::newRow("top-level string") << QByteArray(R"("builds")") << fails;
    QTest::newRow("top-level number") << QByteArray("1.5") << fails;
    QTest::newRow("html") << QByteArray("<html>502 Bad Gateway</html>") << fails;
    QTest::newRow("trailing garbage") << onlyBuilds("") + " x" << fails;
    // The last two characters are a newline and the closing brace, so everything but the end of
    // the outer object is there.
    QTest::newRow("truncated") << example.left(example.size() - 2) << fails;
    // The text ends right after a backslash. Code that skips the character following a backslash
    // must check for the end first, or it would read past it.
    QTest::newRow("unterminated string") << QByteArray(R"({"builds": [], "a": "\)") << fails;
    // An unknown key excuses an unexpected value, not broken syntax: JSON needs a digit after the
    // decimal point.
    QTest::newRow("malformed number in ignored key") << onlyBuilds(R"(, "x": 1.)") << fails;
    // The byte 0xFF cannot occur in UTF-8, so the text is refused, not repaired with a replacement
    // character.
    QTest::newRow("invalid UTF-8") << variant("macos", "mac\xff") << fails;
}

void TestIndexDecoder::decode()
{
    QFETCH(QByteArray, body);
    QFETCH(std::optional<LKIndex>, expected);

    const std::optional<LKIndex> decoded = lkDecodeIndex(body);
    // Comparing presence first makes the dereference below valid: on a mismatch QCOMPARE returns
    // before reaching it.
    QCOMPARE(decoded.has_value(), expected.has_value());
    if (expected)
        QCOMPARE(*decoded, *expected);
}

QTEST_GUILESS_MAIN(TestIndexDecoder)
#include "tst_indexdecoder.moc"
