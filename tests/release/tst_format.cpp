/*
 * Checks how build records are compared and picked, and how build times, identifiers, byte counts
 * and changelog days become what is shown. Rows come from the slots ending in _data; Qt Test runs
 * the slot of the matching name once per row, and that slot fetches the columns by name and
 * compares one result. The one thing the rows share is the process-wide time zone, which the
 * prettyTime rows set for themselves and which is put to UTC after the last test.
 */
#include "release/availability.h"
#include "release/format.h"

#include <QTest>
#include <ctime>

// QFETCH aborts the run when the type it asks for is not the type the column was added with, so
// these types must be spelled the same in addColumn, in the streamed rows and in QFETCH.
Q_DECLARE_METATYPE(std::optional<LKInstalled>)
Q_DECLARE_METATYPE(std::optional<LKChangelogEntry>)
Q_DECLARE_METATYPE(std::optional<QList<LKChangelogDay>>)
Q_DECLARE_METATYPE(LKAvailability)

namespace {

// Local time follows TZ; tzset makes the C library (and so Qt) read it again.
void useTimeZone(const QByteArray& zone)
{
    // The variable has to be set before tzset, which reads it. Both act on the whole process, so a
    // zone stays in force until the next call.
    qputenv("TZ", zone);
    tzset();
}

// Platform, zip name and size are the same in each build made here, so identity and time alone can
// account for a different outcome.
LKBuild published(const QString& uuid, const QString& buildTime)
{
    return {"macos", uuid, buildTime, "b.zip", 1};
}

} // namespace

// Qt Test finds the slots through the meta-object: a test that is not declared under private slots
// does not run, and a name ending in _data is taken as a table, not as a test.
class TestFormat : public QObject
{
    Q_OBJECT

private slots:
    // Runs once after the last test, whichever prettyTime row set the zone last. It sets UTC and
    // does not restore the zone the process started with.
    void cleanupTestCase() { useTimeZone("UTC"); }

    void availability_data();
    void availability();
    void picksBuildOfItsPlatform_data();
    void picksBuildOfItsPlatform();
    void parseBuildTime_data();
    void parseBuildTime();
    void prettyTime_data();
    void prettyTime();
    void shortID_data();
    void shortID();
    void megabytes_data();
    void megabytes();
    void sizeText_data();
    void sizeText();
    void changelogEntry_data();
    void changelogEntry();
};

// The rows fix an order of decisions: a missing record or an empty identity is unknown; equal
// identities are current whatever the times say; otherwise both times must be readable, and only a
// strictly later published one is newer.
void TestFormat::availability_data()
{
    QTest::addColumn<std::optional<LKInstalled>>("local");
    QTest::addColumn<LKBuild>("remote");
    QTest::addColumn<LKAvailability>("expected");
    using A = LKAvailability;
    // Returns an optional and not a bare LKInstalled, because the streamed type must be exactly
    // that of the "local" column.
    auto record = [](const QString& uuid, const QString& time) {
        return std::optional(LKInstalled{uuid, time, std::nullopt});
    };
    const QString t = QStringLiteral("2026-10-18T08:24:00Z");

    QTest::newRow("nothing installed")
        << std::optional<LKInstalled>() << published("a", t) << A::unknown;
    QTest::newRow("same build") << record("a", t) << published("a", t) << A::current;
    // Neither time can be parsed, so this passes only if identity is compared before the times are
    // looked at.
    QTest::newRow("same identity, unreadable times")
        << record("a", "gestern") << published("a", "") << A::current;
    QTest::newRow("same identity, local later")
        << record("a", "2027-01-01T00:00:00Z") << published("a", t) << A::current;
    // "A" and "a" are different identities, so the times decide: 12 October is before 18 October,
    // hence newer.
    QTest::newRow("identity differs in case only")
        << record("A", "2026-10-12T12:32:00Z") << published("a", t) << A::newer;
    QTest::newRow("published later")
        << record("a", "2026-10-12T12:32:00Z") << published("b", t) << A::newer;
    QTest::newRow("published earlier")
        << record("a", t) << published("b", "2026-10-12T12:32:00Z") << A::localIsNewer;
    // A tie is not "later", so a different build with the same time is not offered as newer.
    QTest::newRow("equal times") << record("a", t) << published("b", t) << A::localIsNewer;
    // 14:32 at +02:00 is 12:32 UTC, the same instant as the published time, so this is a tie as
    // well.
    QTest::newRow("equal instants in different zones")
        << record("a", "2026-10-12T14:32:00+02:00") << published("b", "2026-10-12T12:32:00Z")
        << A::localIsNewer;
    QTest::newRow("one second later across zones")
        << record("a", "2026-10-12T14:32:00+02:00") << published("b", "2026-10-12T12:32:01Z")
        << A::newer;
    // 10:00 at +05:00 is 05:00 UTC and 09:00 at +03:00 is 06:00 UTC. Comparing the texts or the
    // wall clocks would give the opposite answer.
    QTest::newRow("earlier wall clock, later instant")
        << record("a", "2026-10-12T10:00:00+05:00") << published("b", "2026-10-12T09:00:00+03:00")
        << A::newer;
    // A fraction makes a time unreadable, and one unreadable side is enough for unknown; the next
    // row does the same with the published side.
    QTest::newRow("local fractional seconds")
        << record("a", "2026-10-12T12:32:00.5Z") << published("b", t) << A::unknown;
    QTest::newRow("published fractional seconds")
        << record("a", "2026-10-12T12:32:00Z") << published("b", "2026-10-18T08:24:00.5Z")
        << A::unknown;
    QTest::newRow("placeholder record") << record("", "") << published("b", t) << A::unknown;
    // Two empty identities are equal as strings, yet must not count as the same build.
    QTest::newRow("placeholder against an empty identity")
        << record("", "") << published("", t) << A::unknown;
    // A record naming no build is not compared by time either.
    QTest::newRow("empty identity, readable earlier time")
        << record("", "2020-01-01T00:00:00Z") << published("b", t) << A::unknown;
    // By time alone this would be localIsNewer, and the row before it newer; the empty identity
    // has to be caught first.
    QTest::newRow("empty identity, readable later time")
        << record("", "2030-01-01T00:00:00Z") << published("b", t) << A::unknown;
    QTest::newRow("empty identity against an empty identity")
        << record("", t) << published("", t) << A::unknown;
}

void TestFormat::availability()
{
    QFETCH(std::optional<LKInstalled>, local);
    QFETCH(LKBuild, remote);
    QFETCH(LKAvailability, expected);

    QCOMPARE(lkAvailability(local, remote), expected);
}

void TestFormat::picksBuildOfItsPlatform_data()
{
    // Qt Test stores a streamed string literal as a QString, which is why plain literals fit these
    // columns.
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QString>("picked"); // the uuid, empty: none
    // l1 stands before l2 in the list but has size 0, so it is passed over.
    QTest::newRow("linux") << "linux"
                           << "l2";
    // m1 and m2 are both usable; the first in list order wins.
    QTest::newRow("macos") << "macos"
                           << "m1";
    QTest::newRow("key compared exactly") << "Linux"
                                          << "";
    QTest::newRow("another platform") << "windows"
                                      << "";
}

void TestFormat::picksBuildOfItsPlatform()
{
    QFETCH(QString, platform);
    QFETCH(QString, picked);
    // Each desktop's builds side by side; an unusable one of its own comes first.
    const QList<LKBuild> builds{{"macos", "m1", "t", "m.zip", 10},
                                {"linux", "l1", "t", "l.zip", 0},
                                {"linux", "l2", "t", "l.zip", 10},
                                {"macos", "m2", "t", "m.zip", 10}};
    const std::optional<LKBuild> build = lkPickBuild(builds, platform);
    // No build is mapped to an empty string so that one column covers both outcomes. This works
    // because no build in the list has an empty uuid.
    QCOMPARE(build ? build->uuid : QString(), picked);
    if (build)
        QCOMPARE(build->platform, platform);
}

// The accepted form is a full date, "T", a time with seconds, then "Z" or an offset with a colon.
// The rows from "empty" on break the form first, then keep the form but name a day, hour or second
// that is refused.
void TestFormat::parseBuildTime_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("utc"); // empty: unreadable

    QTest::newRow("zulu") << "2026-10-18T08:24:00Z"
                          << "2026-10-18T08:24:00Z";
    QTest::newRow("positive offset") << "2026-10-12T14:32:00+02:00"
                                     << "2026-10-12T12:32:00Z";
    // A negative offset is added to reach UTC: 22:00 plus 3:30 is 25:30, which carries over into
    // the next day, month and year.
    QTest::newRow("negative half-hour offset") << "2026-12-31T22:00:00-03:30"
                                               << "2027-01-01T01:30:00Z";
    QTest::newRow("leap day") << "2028-02-29T00:00:00Z"
                              << "2028-02-29T00:00:00Z";

    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("fractional seconds") << "2026-10-18T08:24:00.5Z"
                                        << "";
    QTest::newRow("no zone") << "2026-10-18T08:24:00"
                             << "";
    QTest::newRow("date only") << "2026-10-18"
                               << "";
    QTest::newRow("no seconds") << "2026-10-18T08:24Z"
                                << "";
    QTest::newRow("space for T") << "2026-10-18 08:24:00Z"
                                 << "";
    QTest::newRow("compact offset") << "2026-10-18T08:24:00+0200"
                                    << "";
    QTest::newRow("hour-only offset") << "2026-10-18T08:24:00+02"
                                      << "";
    QTest::newRow("offset out of range") << "2026-10-18T08:24:00+24:00"
                                         << "";
    QTest::newRow("February 30") << "2026-02-30T08:24:00Z"
                                 << "";
    QTest::newRow("not a leap year") << "2026-02-29T08:24:00Z"
                                     << "";
    QTest::newRow("month 13") << "2026-13-01T08:24:00Z"
                              << "";
    // Some ISO 8601 readers take 24:00:00 as midnight of the following day; here it must be
    // refused.
    QTest::newRow("hour 24") << "2026-10-18T24:00:00Z"
                             << "";
    QTest::newRow("leap second") << "2026-12-31T23:59:60Z"
                                 << "";
    // The text is not trimmed: a space in front is as fatal as the extra letter in the next row.
    QTest::newRow("surrounding space") << " 2026-10-18T08:24:00Z"
                                       << "";
    QTest::newRow("trailing text") << "2026-10-18T08:24:00Zx"
                                   << "";
    // These are digits to Unicode, so a check through QChar::isDigit would let them pass; only
    // ASCII digits count.
    QTest::newRow("Arabic-Indic digits") << QStringLiteral("٢٠٢٦-10-18T08:24:00Z") << "";
}

void TestFormat::parseBuildTime()
{
    QFETCH(QString, text);
    QFETCH(QString, utc);

    const std::optional<QDateTime> instant = lkParseBuildTime(text);
    QCOMPARE(instant.has_value(), !utc.isEmpty());
    // The offset of the parsed value may differ from the expected one, so both sides are compared
    // in UTC.
    if (instant)
        QCOMPARE(instant->toUTC(), QDateTime::fromString(utc, Qt::ISODate));
}

void TestFormat::prettyTime_data()
{
    // A literal would be stored as a QString and not match this column, so the rows wrap the zone
    // in QByteArray.
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QString>("buildTime");
    QTest::addColumn<QString>("expected");

    QTest::newRow("UTC") << QByteArray("UTC") << "2026-10-18T08:24:00Z"
                         << "2026-10-18 08:24";
    // Warsaw is two hours ahead of UTC on this date and one hour ahead in the December row, so the
    // offset must be that of the build's date, not today's.
    QTest::newRow("Warsaw, summer time") << QByteArray("Europe/Warsaw") << "2026-10-18T08:24:00Z"
                                         << "2026-10-18 10:24";
    QTest::newRow("Warsaw, winter time") << QByteArray("Europe/Warsaw") << "2026-12-01T08:24:00Z"
                                         << "2026-12-01 09:24";
    // 23:30:59 UTC is 01:30:59 the next day in Warsaw. The seconds are cut off; rounding would
    // show 01:31.
    QTest::newRow("Warsaw, next day") << QByteArray("Europe/Warsaw") << "2026-10-18T23:30:59Z"
                                      << "2026-10-19 01:30";
    QTest::newRow("New York, day before")
        << QByteArray("America/New_York") << "2026-10-18T02:05:00Z"
        << "2026-10-17 22:05";
    QTest::newRow("Kolkata, half hour") << QByteArray("Asia/Kolkata") << "2026-10-18T08:24:00Z"
                                        << "2026-10-18 13:54";
    // 10:24 at +02:00 is 08:24 UTC. The viewer's zone decides what is shown, not the one written
    // in the text.
    QTest::newRow("input offset plays no part") << QByteArray("UTC") << "2026-10-18T10:24:00+02:00"
                                                << "2026-10-18 08:24";
    // Whatever lkParseBuildTime refuses, such as this fraction, is shown as a dash and not as the
    // raw text.
    QTest::newRow("unreadable") << QByteArray("Europe/Warsaw") << "2026-10-18T08:24:00.5Z"
                                << QStringLiteral("—");
    QTest::newRow("empty") << QByteArray("UTC") << "" << QStringLiteral("—");
}

void TestFormat::prettyTime()
{
    QFETCH(QByteArray, zone);
    QFETCH(QString, buildTime);
    QFETCH(QString, expected);

    // Must come before the call, since the conversion uses the zone in force at that moment.
    // Setting it per row keeps the rows independent of their order.
    useTimeZone(zone);
    QCOMPARE(lkPrettyTime(buildTime), expected);
}

// The limit is eight characters as a reader sees them, not eight UTF-16 code units; shorter text
// comes back whole.
void TestFormat::shortID_data()
{
    QTest::addColumn<QString>("uuid");
    QTest::addColumn<QString>("expected");

    QTest::newRow("uuid") << "8510a4a7-0f91-4307-9542-1219f42e6cda"
                          << "8510a4a7";
    QTest::newRow("case kept") << "ABCDefghIJ"
                               << "ABCDefgh";
    QTest::newRow("empty") << ""
                           << "";
    // The cut goes by length and not by the first dash, which in a usual uuid happens to follow
    // the eighth character.
    QTest::newRow("five") << "ab-cd"
                          << "ab-cd";
    QTest::newRow("exactly eight") << "12345678"
                                   << "12345678";
    // Each "e" with a combining acute is one character of two code units.
    QTest::newRow("combining marks")
        << QString::fromUtf8("e\u0301").repeated(9) << QString::fromUtf8("e\u0301").repeated(8);
    // Thumb and skin tone are two code points of two code units each, so eight characters here
    // take 32 code units.
    QTest::newRow("emoji with skin tone") << QString::fromUtf8("\U0001F44D\U0001F3FD").repeated(10)
                                          << QString::fromUtf8("\U0001F44D\U0001F3FD").repeated(8);
    // A flag is a pair of regional indicators. Cutting after eight code points would leave four
    // flags, and a cut at an odd place would split one.
    QTest::newRow("flags") << QString::fromUtf8("\U0001F1F5\U0001F1F1").repeated(9) + "x"
                           << QString::fromUtf8("\U0001F1F5\U0001F1F1").repeated(8);
}

void TestFormat::shortID()
{
    QFETCH(QString, uuid);
    QFETCH(QString, expected);

    QCOMPARE(lkShortID(uuid), expected);
}

void TestFormat::megabytes_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("expected");

    QTest::newRow("256 MiB") << qint64(268435456) << "256 MB";
    QTest::newRow("zero") << qint64(0) << "0 MB";
    QTest::newRow("one byte") << qint64(1) << "0 MB";
    QTest::newRow("half") << qint64(524288) << "0 MB";
    QTest::newRow("just over half") << qint64(524289) << "1 MB";
    QTest::newRow("one") << qint64(1048576) << "1 MB";
    QTest::newRow("one and a half") << qint64(1572864) << "2 MB";
    QTest::newRow("two and a half") << qint64(2621440) << "2 MB";
    QTest::newRow("three and a half") << qint64(3670016) << "4 MB";
    QTest::newRow("minus one MiB") << qint64(-1048576) << "-1 MB";
    QTest::newRow("minus one and a half") << qint64(-1572864) << "-2 MB";
    // Rounds to zero and must not keep the sign as "-0 MB".
    QTest::newRow("minus one byte") << qint64(-1) << "0 MB";
    // The value is one byte short of 8796093022208 units. Adding half a unit before dividing would
    // overflow qint64.
    QTest::newRow("largest") << std::numeric_limits<qint64>::max() << "8796093022208 MB";
}

void TestFormat::megabytes()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, expected);

    QCOMPARE(lkMegabytes(bytes), expected);
}

void TestFormat::sizeText_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("expected");
    const qint64 mib = 1048576;
    QTest::newRow("nothing") << qint64(0) << "0 kB";
    // 307100 bytes are about 299.9 units of 1024, so kilobytes are rounded and not cut off.
    QTest::newRow("a 300 kB delta") << qint64(300 * 1024 - 100) << "300 kB";
    QTest::newRow("a kilobyte below a megabyte") << mib - 1024 << "1023 kB";
    QTest::newRow("a megabyte") << mib << "1 MB";
    QTest::newRow("small") << 12 * mib << "12 MB";
    QTest::newRow("just below a gigabyte") << 1023 * mib << "1023 MB";
    // 1023.5 units would round to "1024 MB", so the step to GB has to look at the rounded number,
    // not at the bytes.
    QTest::newRow("what rounds to 1024 MB") << 1024 * mib - mib / 2 << "1,0 GB";
    // 1.2 * 1024 is cut to 1228, and 1228 / 1024 is about 1.199, shown as 1,2 with a decimal
    // comma.
    QTest::newRow("1.2 GiB") << qint64(1.2 * 1024) * mib << "1,2 GB";
    QTest::newRow("ten") << 10240 * mib << "10,0 GB";
    QTest::newRow("largest") << std::numeric_limits<qint64>::max() << "8589934592,0 GB";
}

void TestFormat::sizeText()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, expected);
    QCOMPARE(lkSizeText(bytes), expected);
    // Both numbers of the note are formatted like the single size, so every row also covers the
    // sentence around them.
    QCOMPARE(lkToDownloadNote(bytes, bytes), "Do pobrania: " + expected + " z " + expected + ".");
}

// Only the first day of the list makes an entry. An absent list and an empty one both give none.
void TestFormat::changelogEntry_data()
{
    QTest::addColumn<std::optional<QList<LKChangelogDay>>>("days");
    QTest::addColumn<std::optional<LKChangelogEntry>>("expected");
    using Days = std::optional<QList<LKChangelogDay>>;
    const LKChangelogDay full{"2026-10-18", "Nowości", QStringList{"a", "b"}, QStringList{"c"}};

    QTest::newRow("absent") << Days() << std::optional<LKChangelogEntry>();
    QTest::newRow("empty") << Days(QList<LKChangelogDay>{}) << std::optional<LKChangelogEntry>();
    QTest::newRow("full day") << Days(QList<LKChangelogDay>{full})
                              << std::optional(
                                     LKChangelogEntry{"2026-10-18", "Nowości", {"a", "b"}, {"c"}});
    // The first day is used even though it has nothing to list: its absent lists become empty ones
    // and are not filled from the later day.
    QTest::newRow("first day has no lists, a later one has")
        << Days(QList<LKChangelogDay>{{"2026-10-12", "Stare", std::nullopt, std::nullopt}, full})
        << std::optional(LKChangelogEntry{"2026-10-12", "Stare", {}, {}});
    // Empty texts do not make a day count as missing; an entry still comes back.
    QTest::newRow("empty lists stay empty")
        << Days(QList<LKChangelogDay>{{"", "", QStringList{}, QStringList{"x"}}})
        << std::optional(LKChangelogEntry{"", "", {}, {"x"}});
}

void TestFormat::changelogEntry()
{
    QFETCH(std::optional<QList<LKChangelogDay>>, days);
    QFETCH(std::optional<LKChangelogEntry>, expected);

    QCOMPARE(lkChangelogEntry(days), expected);
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc include must follow
// because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_GUILESS_MAIN(TestFormat)
#include "tst_format.moc"
