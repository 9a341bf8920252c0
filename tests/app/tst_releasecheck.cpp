/*
 * Puts an index, a status code and an installed record before the launcher and checks what it
 * concludes: the status texts, the build it remembers, how that compares with the installed one,
 * and the changelog entry. outcomes() judges the start-up check of a fresh launcher against a
 * table. The other tests look at what a table can't show: the moment before the answer, a failure
 * after a success, a check during a download and a download that starts by itself. The fixture and
 * its index are shared, so a test that depends on the answer sets it first.
 */
#include "appfixture.h"
#include "statustexts.h"
#include "ui/changelogview.h"

#include <QTest>
#include <ctime>

using State = LKStateIcon::State;
// Lets State be a column of the test table, which stores its values as QVariant.
Q_DECLARE_METATYPE(State)

namespace {
const QString oldUuid = QStringLiteral("76cb15d3-362e-4250-aa6c-f243b541e8ad");
const QString newUuid = QStringLiteral("8510a4a7-0f91-4307-9542-1219f42e6cda");
const QString newTime = QStringLiteral("2026-10-18T08:24:00Z");
const QByteArray oldRecord =
    R"({"uuid":"76cb15d3-362e-4250-aa6c-f243b541e8ad","buildTime":"2026-10-12T12:32:00Z"})";
// Newest day first; the changelog card is expected to show the first entry, "Nowe stroje".
const QByteArray changelog =
    R"([{"date":"2026-10-18","title":"Nowe stroje","items":["Stroje"]},{"date":"2026-10-01","title":"Stare"}])";
} // namespace

class TestReleaseCheck : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void outcomes_data();
    void outcomes();
    void connectingNoteNamesHost();
    void failedCheckKeepsEarlierBuild();
    void checkWhileBusyChangesNothing();
    void newerWithSwitchOnDownloadsAtOnce();

private:
    // Runs one check and waits for its answer.
    bool check(Launcher& launcher);
    std::unique_ptr<AppFixture> m_fixture;
};

void TestReleaseCheck::initTestCase()
{
    qputenv("TZ", "UTC");
    // Makes the C library take up the new TZ, so that the times in the expected notes don't depend
    // on the machine.
    tzset();
    m_fixture = std::make_unique<AppFixture>();
    QVERIFY2(m_fixture->ok(), qPrintable(m_fixture->error()));
}

bool TestReleaseCheck::check(Launcher& launcher)
{
    // The title has to read "checking" by the time this call returns. Otherwise the wait would end
    // at once on the title of the check before. False means that no answer came within 15 seconds.
    launcher.checkRelease();
    return QTest::qWaitFor([&] { return lkText(launcher, "statusTitle") != statusText::checking; },
                           15000);
}

void TestReleaseCheck::outcomes_data()
{
    QTest::addColumn<QString>("installed"); // "", "placeholder" or a record
    QTest::addColumn<QByteArray>("index");
    QTest::addColumn<int>("indexStatus");
    QTest::addColumn<State>("state");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("note");
    QTest::addColumn<QString>("progress");
    QTest::addColumn<QString>("buildUuid"); // empty: no build
    QTest::addColumn<int>("availability");  // -1: nothing

    const QByteArray newer = lkTestIndex({lkTestBuild(newUuid, newTime)}, changelog);
    const QString T = QStringLiteral("2026-10-18 08:24");
    const QString record = QString::fromUtf8(oldRecord);
    const QString none = "Brak wydania dla " + lkPlatformInText() + ".";

    // The body is a good index with a newer build, but the 500 counts: no build is taken from it.
    // With a game installed, as in the next row, only the note changes.
    QTest::newRow("fetch failed, nothing installed")
        << "" << newer << 500 << State::error << statusText::noServer << statusText::checkInternet
        << statusText::noServer << "" << -1;
    QTest::newRow("fetch failed, record installed")
        << record << newer << 404 << State::error << statusText::noServer
        << "Zainstalowana gra nadal działa." << statusText::noServer << "" << -1;
    // "builds" is an object where a list belongs. The status is 200, yet the outcome is the same
    // as for a failed fetch.
    QTest::newRow("undecodable index, placeholder installed")
        << "placeholder" << QByteArray("{\"builds\":{}}") << 200 << State::error
        << statusText::noServer << "Zainstalowana gra nadal działa." << statusText::noServer << ""
        << -1;
    QTest::newRow("no builds") << "" << lkTestIndex({}) << 200 << State::error
                               << statusText::noGameFor(lkPlatformInText()) << statusText::tryLater
                               << none << "" << -1;
    // The first two are ruled out by size 0 and an empty archive name, the other two by their
    // platform. The result equals that of an empty index: the server answered, but has no game to
    // offer.
    QTest::newRow("only unusable builds of the platform")
        << ""
        << lkTestIndex({lkTestBuild(newUuid, newTime, "a.zip", 0),
                        lkTestBuild(newUuid, newTime, "", 10),
                        lkTestBuild(newUuid, newTime, "b.zip", 10, "MacOS"),
                        lkTestBuild(newUuid, newTime, "c.zip", 10, "windows")})
        << 200 << State::error << statusText::noGameFor(lkPlatformInText()) << statusText::tryLater
        << none << "" << -1;
    QTest::newRow("second build of the platform chosen when the first has size 0")
        << ""
        << lkTestIndex({lkTestBuild(oldUuid, newTime, "a.zip", 0), lkTestBuild(newUuid, newTime)})
        << 200 << State::ok << statusText::notInstalled
        << "Kliknij „Pobierz i graj” — wersja z " + T + "." << statusText::ready << newUuid << -1;
    QTest::newRow("current") << record
                             << lkTestIndex({lkTestBuild(oldUuid, "2026-10-12T12:32:00Z")}) << 200
                             << State::ok << statusText::upToDate
                             << "Wersja z 2026-10-12 12:32 jest aktualna." << statusText::ready
                             << oldUuid << int(LKAvailability::current);
    // With the switch off a newer build is only announced; outcomes() also checks that the
    // launcher isn't busy.
    QTest::newRow("newer, switch off")
        << record << newer << 200 << State::ok << statusText::newerBuild
        << "Wersja z " + T + " czeka na pobranie." << statusText::updateAvailable << newUuid
        << int(LKAvailability::newer);
    // A different uuid alone doesn't make an update: the published time is earlier than the one in
    // the record, so the installed game wins. The build is still remembered.
    QTest::newRow("installed is newer")
        << record << lkTestIndex({lkTestBuild(newUuid, "2026-10-01T00:00:00Z")}) << 200 << State::ok
        << statusText::noNewer << "Zainstalowana gra jest nowsza niż publikowana."
        << statusText::ready << newUuid << int(LKAvailability::localIsNewer);
    // A placeholder gives no build to compare with, so the answer is unknown rather than newer.
    QTest::newRow("placeholder") << "placeholder" << newer << 200 << State::ok
                                 << statusText::unknownBuild
                                 << "Aktualna z " + T + " czeka na serwerze." << statusText::ready
                                 << newUuid << int(LKAvailability::unknown);
    QTest::newRow("nothing installed")
        << "" << newer << 200 << State::ok << statusText::notInstalled
        << "Kliknij „Pobierz i graj” — wersja z " + T + "." << statusText::ready << newUuid << -1;
    // A time past what a date can hold reads as unknown: no note says "z —".
    const QByteArray farFuture = lkTestIndex({lkTestBuild(newUuid, "275760-09-13T00:00:00Z")});
    // Here the installed time is known and the published one is not, which also gives unknown:
    // without both times there is no newer or older.
    QTest::newRow("installed, published time out of range")
        << record << farFuture << 200 << State::ok << statusText::unknownBuild
        << "Aktualna wersja o nieznanej dacie wydania czeka na serwerze." << statusText::ready
        << newUuid << int(LKAvailability::unknown);
    QTest::newRow("nothing installed, published time out of range")
        << "" << farFuture << 200 << State::ok << statusText::notInstalled
        << "Kliknij „Pobierz i graj” — wersja o nieznanej dacie wydania." << statusText::ready
        << newUuid << -1;
    // Equal uuids settle it before any time is needed, so the build is current even with an
    // unreadable date.
    QTest::newRow("same build, published time out of range")
        << record << lkTestIndex({lkTestBuild(oldUuid, "275760-09-13T00:00:00Z")}) << 200
        << State::ok << statusText::upToDate << "Wersja o nieznanej dacie wydania jest aktualna."
        << statusText::ready << oldUuid << int(LKAvailability::current);
}

void TestReleaseCheck::outcomes()
{
    QFETCH(QString, installed);
    QFETCH(QByteArray, index);
    QFETCH(int, indexStatus);
    QFETCH(State, state);
    QFETCH(QString, title);
    QFETCH(QString, note);
    QFETCH(QString, progress);
    QFETCH(QString, buildUuid);
    QFETCH(int, availability);

    auto launcher = m_fixture->make();
    if (installed == "placeholder")
        m_fixture->installGame();
    else if (!installed.isEmpty())
        m_fixture->installGame(installed.toUtf8());
    // Both are set before the launch, as the check at start-up already reads them.
    m_fixture->index = index;
    m_fixture->indexStatus = indexStatus;

    launcher->applicationDidFinishLaunching({"boiskor-launcher"}); // the check at start-up
    QVERIFY(QTest::qWaitFor(
        [&] { return lkText(*launcher, "statusTitle") != statusText::checking; }, 15000));
    QCOMPARE(lkControl<LKStateIcon>(*launcher, "statusIcon")->state(), state);
    QCOMPARE(lkText(*launcher, "statusTitle"), title);
    QCOMPARE(lkText(*launcher, "statusNote"), note);
    QCOMPARE(lkText(*launcher, "progressText"), progress);
    QCOMPARE(launcher->build() ? launcher->build()->uuid : QString(), buildUuid);
    // An absent value becomes -1, so one int column covers both cases. Rows with nothing installed
    // expect -1 even when a build was found.
    QCOMPARE(launcher->availability() ? int(*launcher->availability()) : -1, availability);
    QVERIFY(!launcher->busy());

    // The changelog card shows the first day whenever an index arrived.
    const auto& entry = lkControl<LKChangelogView>(*launcher, "changelog")->entry();
    // Only the rows whose index equals this one byte for byte carry a changelog; for other indexes
    // served with 200 the card isn't checked. After a failed status the entry must be empty,
    // although the body sent with it holds one.
    if (indexStatus == 200 && index == lkTestIndex({lkTestBuild(newUuid, newTime)}, changelog))
        QVERIFY(entry && entry->title == "Nowe stroje");
    if (indexStatus != 200)
        QVERIFY(!entry);
}

void TestReleaseCheck::connectingNoteNamesHost()
{
    auto launcher = m_fixture->make();
    launcher->applicationDidFinishLaunching({"boiskor-launcher"});
    // Read straight after the launch, with no turn of the event loop in between, so the launcher
    // can't have handled an answer yet. The note names the host without its port.
    QCOMPARE(lkControl<LKStateIcon>(*launcher, "statusIcon")->state(), State::working);
    QCOMPARE(lkText(*launcher, "statusTitle"), statusText::checking);
    QCOMPARE(lkText(*launcher, "statusNote"), "Łączę się z 127.0.0.1.");
    QCOMPARE(lkText(*launcher, "progressText"), "Sprawdzanie wydania…");
    QVERIFY(check(*launcher));
}

void TestReleaseCheck::failedCheckKeepsEarlierBuild()
{
    auto launcher = m_fixture->make();
    m_fixture->installGame(oldRecord);
    launcher->applicationDidFinishLaunching({"boiskor-launcher"});
    m_fixture->index = lkTestIndex({lkTestBuild(newUuid, newTime)}, changelog);
    m_fixture->indexStatus = 200;
    QVERIFY(check(*launcher));
    QCOMPARE(launcher->availability(), LKAvailability::newer);

    // Only the status changes; the index stays as it was. Unlike the fresh launcher in outcomes(),
    // this one has an earlier answer to fall back on: the title reports the failure, while build,
    // availability and changelog stay.
    m_fixture->indexStatus = 500;
    QVERIFY(check(*launcher));
    QCOMPARE(lkText(*launcher, "statusTitle"), statusText::noServer);
    QVERIFY(launcher->build());
    QCOMPARE(launcher->build()->uuid, newUuid);
    QCOMPARE(launcher->availability(), LKAvailability::newer);
    QVERIFY(lkControl<LKChangelogView>(*launcher, "changelog")->entry().has_value());
}

void TestReleaseCheck::checkWhileBusyChangesNothing()
{
    auto launcher = m_fixture->make();
    m_fixture->index = lkTestIndex({lkTestBuild(newUuid, newTime, "stall.zip", 100000)});
    m_fixture->indexStatus = 200;
    m_fixture->archives.insert("stall.zip",
                               {QByteArray(100000, 'x'), 200, AppFixture::Archive::stall});
    launcher->applicationDidFinishLaunching({"boiskor-launcher"});
    QVERIFY(QTest::qWaitFor([&] { return launcher->build().has_value(); }, 15000));
    // Only the index's requests count: the archive may be asked for once or twice (a server
    // that ignores ranges is asked again for the whole archive) before Cancel lands.
    const qsizetype asked = m_fixture->requestCount("/v1/downloads");
    launcher->startDownload(false);
    QVERIFY(launcher->busy());
    // Cancel should meet a download that has really reached the server, not one about to start.
    QTRY_VERIFY(m_fixture->requestCount("/assets/") > 0);

    // From here on the server has no builds, so a check that got through would replace the title
    // and the remembered build.
    m_fixture->index = lkTestIndex({});
    launcher->checkRelease();
    QCOMPARE(lkText(*launcher, "statusTitle"), statusText::downloading);
    QCOMPARE(launcher->build()->uuid, newUuid);
    launcher->cancelTapped();
    QTRY_VERIFY(!launcher->busy());
    QCOMPARE(launcher->build()->uuid, newUuid);
    // A check once idle is answered; by then one asked while busy would have been too, and
    // the server saw no other request.
    QVERIFY(check(*launcher));
    // The idle check does see the empty index, which shows that the earlier one was held back by
    // the download and not by the server.
    QCOMPARE(lkText(*launcher, "statusTitle"), statusText::noGameFor(lkPlatformInText()));
    // If the start-up check made this 1, it must now be 2; a 3 would mean that the check asked
    // while busy was sent after all, perhaps late.
    QCOMPARE(m_fixture->requestCount("/v1/downloads"), asked + 1);
}

void TestReleaseCheck::newerWithSwitchOnDownloadsAtOnce()
{
    // The argument turns the automatic switch on, the one difference from the "newer, switch off"
    // row.
    auto launcher = m_fixture->make(true);
    m_fixture->installGame(oldRecord);
    m_fixture->index = lkTestIndex({lkTestBuild(newUuid, newTime, "stall.zip", 100000)});
    m_fixture->indexStatus = 200;
    m_fixture->archives.insert("stall.zip",
                               {QByteArray(100000, 'x'), 200, AppFixture::Archive::stall});
    launcher->applicationDidFinishLaunching({"boiskor-launcher"}); // the switch reads "auto"
    QTRY_VERIFY(launcher->busy());
    QCOMPARE(lkText(*launcher, "statusTitle"), statusText::downloading);
    // Nobody pressed play, so a download that began by itself must not start the game when it
    // ends.
    QVERIFY(!launcher->playAfterInstall());
    launcher->cancelTapped();
    QTRY_VERIFY(!launcher->busy());
}

QTEST_MAIN(TestReleaseCheck)
#include "tst_releasecheck.moc"
