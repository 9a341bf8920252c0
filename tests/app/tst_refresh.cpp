/*
 * Sets up what is on the disk and what the server publishes, lets the launcher make its start-up
 * check, and reads back what the window's controls show. The table in states_data() pairs each
 * such situation with the texts, symbols and enabled flags that states() expects. The two tests
 * after it change a setting or a folder and call refreshUI() to have the controls follow. They all
 * share one fixture, so each row sets the server's answer anew.
 */
#include "appfixture.h"
#include "statustexts.h"
#include "ui/button.h"
#include "ui/pathfield.h"
#include "ui/switch.h"
#include "ui/versionpanel.h"

#include <QDir>
#include <QTest>

class TestRefresh : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void states_data();
    void states();
    void pathShowsHomeAsTilde();
    void openFolderFollowsGameFolder();

private:
    std::unique_ptr<AppFixture> m_fixture;
};

namespace {
const QByteArray record =
    R"({"uuid":"76cb15d3-362e-4250-aa6c-f243b541e8ad","buildTime":"2026-10-12T12:32:00Z"})";
// The published and the installed time as the window prints them. They hold only with the time
// zone set in initTestCase(): two hours east of UTC, 08:24Z would read 10:24.
const QString P = QStringLiteral("2026-10-18 08:24");
const QString I = QStringLiteral("2026-10-12 12:32");
} // namespace

void TestRefresh::initTestCase()
{
    qputenv("TZ", "UTC");
    m_fixture = std::make_unique<AppFixture>();
    QVERIFY2(m_fixture->ok(), qPrintable(m_fixture->error()));
}

void TestRefresh::states_data()
{
    QTest::addColumn<QByteArray>("installed"); // "", "placeholder", or a record
    QTest::addColumn<QString>("published");    // build uuid; "" none; "offline"
    QTest::addColumn<bool>("downloading");
    QTest::addColumn<QString>("play");
    QTest::addColumn<bool>("playEnabled");
    QTest::addColumn<QString>("check");
    QTest::addColumn<bool>("idleControls"); // check and switch enabled, cancel disabled
    QTest::addColumn<QStringList>("left");  // value, note
    QTest::addColumn<QStringList>("right");
    QTest::addColumn<QString>("versionLine");

    const QString sameId = "76cb15d3-362e-4250-aa6c-f243b541e8ad";
    const QString newId = "8510a4a7-0f91-4307-9542-1219f42e6cda";
    const QStringList none = {"—", "nie zainstalowano"};
    const QStringList installedCol = {I, "build 76cb15d3"};
    const QStringList publishedCol = {P, "build 8510a4a7"};
    const QString check = "Sprawdź aktualizacje";

    // An index without builds leaves nothing to fetch, so play is off. The next row adds only a
    // published build, and play is on.
    QTest::newRow("nothing installed, no build")
        << QByteArray() << "" << false << "Pobierz i graj" << false << check << true << none
        << QStringList{"—", ""} << "";
    QTest::newRow("nothing installed, build known")
        << QByteArray() << newId << false << "Pobierz i graj" << true << check << true << none
        << publishedCol << "Wersja brak → " + P;
    // The index gives this build a later time than the record does, yet it counts as current: the
    // uuid decides. The next row changes only the uuid, and the check button offers the update.
    QTest::newRow("installed, current")
        << record << sameId << false << "Graj" << true << check << true << installedCol
        << QStringList{P, "build 76cb15d3"} << "Wersja " + I + " → " + P;
    QTest::newRow("installed, newer build known")
        << record << newId << false << "Graj" << true << "Pobierz aktualizację" << true
        << installedCol << publishedCol << "Wersja " + I + " → " + P;
    // A game of unknown version can be replaced by the published build, on request.
    QTest::newRow("placeholder record")
        << QByteArray("placeholder") << newId << false << "Graj" << true << "Pobierz aktualizację"
        << true << QStringList{"?", "wersja nieznana"} << publishedCol << "Wersja brak → " + P;
    QTest::newRow("placeholder record, offline")
        << QByteArray("placeholder") << "offline" << false << "Graj" << true << check << true
        << QStringList{"?", "wersja nieznana"} << QStringList{"—", ""} << "";
    QTest::newRow("installed, offline first check")
        << record << "offline" << false << "Graj" << true << check << true << installedCol
        << QStringList{"—", ""} << "";
    // While the download runs, the check button is off and drops back to its plain text, although
    // the newer build is known.
    QTest::newRow("download running, update known")
        << record << newId << true << "Graj" << false << check << false << installedCol
        << publishedCol << "Wersja " + I + " → " + P;
}

void TestRefresh::states()
{
    QFETCH(QByteArray, installed);
    QFETCH(QString, published);
    QFETCH(bool, downloading);
    QFETCH(QString, play);
    QFETCH(bool, playEnabled);
    QFETCH(QString, check);
    QFETCH(bool, idleControls);
    QFETCH(QStringList, left);
    QFETCH(QStringList, right);
    QFETCH(QString, versionLine);

    auto launcher = m_fixture->make();
    if (installed == "placeholder")
        m_fixture->installGame();
    else if (!installed.isEmpty())
        m_fixture->installGame(installed);
    // Set before the launch, whose check reads them. Offline is played by a 500 answer, not by a
    // server that is gone.
    m_fixture->indexStatus = published == "offline" ? 500 : 200;
    m_fixture->index = lkTestIndex(
        published.isEmpty() || published == "offline"
            ? QList<LKBuild>{}
            : QList<LKBuild>{lkTestBuild(published, "2026-10-18T08:24:00Z", "stall.zip", 100000)});
    // The index and the body agree on 100000 bytes. The stalling answer keeps the download running
    // until cancelTapped(), so the busy state holds still while it is read.
    m_fixture->archives.insert("stall.zip",
                               {QByteArray(100000, 's'), 200, AppFixture::Archive::stall});
    launcher->applicationDidFinishLaunching({"boiskor-launcher"});
    QTRY_VERIFY(lkText(*launcher, "statusTitle") != statusText::checking);
    if (downloading) {
        launcher->checkTapped();
        QVERIFY(launcher->busy());
    }

    auto* playButton = lkControl<LKButton>(*launcher, "play");
    auto* checkButton = lkControl<LKButton>(*launcher, "check");
    auto* versions = lkControl<LKVersionPanel>(*launcher, "versions");
    QCOMPARE(playButton->title(), play);
    // A placeholder counts as an installed game here and gets the play symbol.
    QCOMPARE(playButton->symbolName(),
             installed.isEmpty() ? QString("file_download") : QString("play_arrow"));
    QCOMPARE(playButton->isEnabled(), playEnabled);
    QCOMPARE(checkButton->title(), check);
    QCOMPARE(checkButton->symbolName(),
             check == "Pobierz aktualizację" ? QString("file_download") : QString("refresh"));
    QCOMPARE(checkButton->isEnabled(), idleControls);
    QCOMPARE(lkControl<LKSwitch>(*launcher, "autoSwitch")->isEnabled(), idleControls);
    // Cancel mirrors the check button and the switch: it is on only while a download runs.
    QCOMPARE(lkControl<LKButton>(*launcher, "cancel")->isEnabled(), !idleControls);
    // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
    QCOMPARE((QStringList{versions->leftValue(), versions->leftNote()}), left);
    QCOMPARE((QStringList{versions->rightValue(), versions->rightNote()}), right);
    QCOMPARE(lkText(*launcher, "progressVersion"), versionLine);

    if (downloading) {
        launcher->cancelTapped();
        QTRY_VERIFY(!launcher->busy());
        // After the download ends the update is offered again.
        QCOMPARE(checkButton->title(), QString("Pobierz aktualizację"));
    }
}

void TestRefresh::pathShowsHomeAsTilde()
{
    auto launcher = m_fixture->make();
    const QString home = QDir::homePath();
    // The home folder stands in the path twice and both must shrink: with /home/u the base is
    // /home/u/gry/home/u, and the field reads ~/gry~/Boiskor. The second path doesn't hold it and
    // stays as it is.
    m_fixture->settings().setBaseDir(home + "/gry" + home);
    launcher->refreshUI();
    QCOMPARE(lkControl<LKPathField>(*launcher, "pathField")->text(), QString("~/gry~/Boiskor"));
    m_fixture->settings().setBaseDir("/srv/gry");
    launcher->refreshUI();
    QCOMPARE(lkControl<LKPathField>(*launcher, "pathField")->text(), QString("/srv/gry/Boiskor"));
}

void TestRefresh::openFolderFollowsGameFolder()
{
    auto launcher = m_fixture->make();
    auto* open = lkControl<LKButton>(*launcher, "openFolder");
    launcher->refreshUI();
    QVERIFY(!open->isEnabled());
    // An empty folder is enough: the button follows the folder's existence, not an installed game.
    // The check above needs make() to start without that folder, though earlier rows installed a
    // game in the same fixture.
    QVERIFY(QDir().mkpath(m_fixture->gameDir()));
    launcher->refreshUI();
    QVERIFY(open->isEnabled());
    QVERIFY(QDir(m_fixture->gameDir()).removeRecursively());
    launcher->refreshUI();
    QVERIFY(!open->isEnabled());
}

QTEST_MAIN(TestRefresh)
#include "tst_refresh.moc"
