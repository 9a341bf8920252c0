/*
 * Drives a launcher window with clicks, key presses and direct calls, then checks the status
 * texts, settings, request counts and busy state that result. One fixture, built in
 * initTestCase(), serves all the tests, but each test makes its own launcher from it. A test first
 * prepares the installed game if it needs one, then launches and waits with a QTRY_ macro for the
 * build or the availability before it acts. Tests that start a download cancel it and wait until
 * the launcher is no longer busy.
 */
#include "appfixture.h"
#include "platform/log.h"
#include "statustexts.h"
#include "ui/button.h"
#include "ui/layout.h"
#include "ui/link.h"
#include "ui/pathfield.h"
#include "ui/switch.h"

#include <QAction>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>

class TestCommands : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void pathClickChoosesFolder();
    void cancelledFolderChoiceChangesNothing();
    void noFolderChoiceWhileBusy();
    void switchOnWithUpdateKnownDownloads();
    void playStartsPlaceholderGameInsteadOfUpdating();
    void failingToOpenSaysWhy_data();
    void failingToOpenSaysWhy();
    void unknownVersionIsReplacedOnlyOnRequest_data();
    void unknownVersionIsReplacedOnlyOnRequest();
    void escapeCancelsTheDownload();

private:
    QFileDialog* openFolderChoice(Launcher& launcher);
    // Filled in initTestCase(), which Qt Test runs first; if that fails, the other tests are
    // skipped, so they use the pointer without checking it.
    std::unique_ptr<AppFixture> m_fixture;
    // Shared by all the tests, so entries in it need distinct names: "inny", "placeholder-started"
    // and "state".
    QTemporaryDir m_dir;
};

namespace {
// With this record installed the tests expect availability newer; with a game but no record they
// expect unknown.
const QByteArray oldRecord = R"({"uuid":"old","buildTime":"2026-10-01T08:24:00Z"})";
} // namespace

void TestCommands::initTestCase()
{
    m_fixture = std::make_unique<AppFixture>();
    QVERIFY2(m_fixture->ok(), qPrintable(m_fixture->error()));
    // Several tests check busy() and then cancel, so a download that completed in between would
    // break them.
    m_fixture->publishStallingBuild();
}

// Returns null when the click opened no dialog, so callers verify the result. The lookup follows
// the click without waiting: the dialog has to exist, and not block, by the time the click
// returns.
QFileDialog* TestCommands::openFolderChoice(Launcher& launcher)
{
    QTest::mouseClick(lkControl<LKPathField>(launcher, "pathField"), Qt::LeftButton);
    return launcher.window()->findChild<QFileDialog*>("folderDialog");
}

void TestCommands::pathClickChoosesFolder()
{
    auto launcher = m_fixture->make();
    launcher->applicationDidFinishLaunching({"l"});
    QTRY_VERIFY(launcher->build());
    QFileDialog* dialog = openFolderChoice(*launcher);
    QVERIFY(dialog);
    QCOMPARE(dialog->fileMode(), QFileDialog::Directory);
    QCOMPARE(dialog->labelText(QFileDialog::Accept), QString("Wybierz"));
    QCOMPARE(dialog->windowModality(), Qt::WindowModal);
    // It opens at the current base folder and says what the folder is for, inside itself.
    QCOMPARE(QDir(dialog->directory()).canonicalPath(), QDir(m_fixture->baseDir()).canonicalPath());
    auto* message = dialog->findChild<QLabel*>("folderMessage");
    QVERIFY(message);
    QCOMPARE(message->text(), QString("Wybierz katalog, w którym powstanie folder Boiskor."));
    // isVisible() also requires every parent up to the dialog to be shown, so this proves more
    // than the label's existence.
    QVERIFY(message->isVisible());

    // A folder holding an installed game: the record is read from there and checked again.
    const QString chosen = m_dir.filePath("inny");
    // Creates Boiskor as well, which the record needs, since QFile does not create missing
    // folders.
    QVERIFY(QDir().mkpath(chosen + "/Boiskor/Boiskor.app"));
    QFile record(chosen + "/Boiskor/.launcher.json");
    QVERIFY(record.open(QIODevice::WriteOnly));
    record.write(oldRecord);
    // Closing flushes the buffered record to disk before the launcher is told to read it.
    record.close();
    const qsizetype requests = m_fixture->requestCount();
    // Stands in for the user's choice. What is passed is the parent folder: choosing ".../inny"
    // must show ".../inny/Boiskor". The checks up to the status title run without returning to the
    // event loop, so they see the state before the server's reply.
    emit dialog->fileSelected(chosen);
    QCOMPARE(m_fixture->settings().baseDir(), chosen);
    QCOMPARE(launcher->installed()->uuid, QString("old"));
    QCOMPARE(lkControl<LKPathField>(*launcher, "pathField")->text().endsWith("/inny/Boiskor"),
             true);
    QCOMPARE(lkText(*launcher, "statusTitle"), statusText::checking);
    QTRY_COMPARE(launcher->availability(), LKAvailability::newer);
    // Exactly one more request than before the choice: a second check would fail here.
    QCOMPARE(m_fixture->requestCount(), requests + 1);
    dialog->reject();
}

void TestCommands::cancelledFolderChoiceChangesNothing()
{
    auto launcher = m_fixture->make();
    launcher->applicationDidFinishLaunching({"l"});
    QTRY_VERIFY(launcher->build());
    const QString before = m_fixture->settings().baseDir();
    const QString title = lkText(*launcher, "statusTitle");
    QFileDialog* dialog = openFolderChoice(*launcher);
    QVERIFY(dialog);
    dialog->reject();
    QCOMPARE(m_fixture->settings().baseDir(), before);
    QCOMPARE(lkText(*launcher, "statusTitle"), title);
}

void TestCommands::noFolderChoiceWhileBusy()
{
    auto launcher = m_fixture->make();
    launcher->applicationDidFinishLaunching({"l"});
    QTRY_VERIFY(launcher->build());
    launcher->playTapped();
    QVERIFY(launcher->busy());
    // Called directly, not through the path field, so it is the launcher itself that has to
    // refuse.
    launcher->chooseFolder();
    QVERIFY(!launcher->window()->findChild<QFileDialog*>("folderDialog"));
    launcher->playTapped(); // ignored while busy
    launcher->cancelTapped();
    QTRY_VERIFY(!launcher->busy());
}

void TestCommands::switchOnWithUpdateKnownDownloads()
{
    // Starts with the automatic update off, so the known update is not fetched yet and the click
    // below turns the switch on.
    auto launcher = m_fixture->make(false);
    m_fixture->installGame(oldRecord);
    launcher->applicationDidFinishLaunching({"l"});
    QTRY_COMPARE(launcher->availability(), LKAvailability::newer);
    QVERIFY(!launcher->busy());

    auto* autoSwitch = lkControl<LKSwitch>(*launcher, "autoSwitch");
    QTest::mouseClick(autoSwitch, Qt::LeftButton);
    QVERIFY(autoSwitch->isOn());
    QCOMPARE(m_fixture->settings().autoUpdate(), true);
    QVERIFY(launcher->busy());
    // The switch started this download, not the play button, so the game must not start
    // afterwards.
    QVERIFY(!launcher->playAfterInstall());

    // The switch is disabled while busy; turning it off anyway stores false and leaves the
    // download running.
    QVERIFY(!autoSwitch->isEnabled());
    // A disabled widget ignores clicks, so the state is set and the handler called by hand.
    autoSwitch->setOn(false);
    launcher->toggleAuto();
    QCOMPARE(m_fixture->settings().autoUpdate(), false);
    QVERIFY(launcher->busy());
    launcher->cancelTapped();
    QTRY_VERIFY(!launcher->busy());
}

void TestCommands::playStartsPlaceholderGameInsteadOfUpdating()
{
    const QString marker = m_dir.filePath("placeholder-started");
    // Set before the game starts, because a child process inherits the environment as it is at its
    // start.
    qputenv("BOISKOR_TEST_MARKER", marker.toLocal8Bit());
    auto launcher = m_fixture->make();
    m_fixture->installGame(); // no record: the placeholder
    launcher->applicationDidFinishLaunching({"l"});
    QTRY_COMPARE(launcher->availability(), LKAvailability::unknown);
    launcher->playTapped();
    QVERIFY(!launcher->busy());
    // The game runs as a separate process, so its marker file appears some time after playTapped()
    // returns.
    QTRY_VERIFY(QFile::exists(marker));
}

void TestCommands::failingToOpenSaysWhy_data()
{
    QTest::addColumn<QString>("control"); // "folder", "site" or "log"
    QTest::addColumn<QString>("title");
    QTest::newRow("Otwórz") << "folder"
                            << "Nie udało się otworzyć folderu gry.";
    QTest::newRow("Strona gry") << "site"
                                << "Nie udało się otworzyć strony gry.";
    QTest::newRow("Pokaż dziennik") << "log"
                                    << "Nie udało się otworzyć folderu dziennika.";
}

void TestCommands::failingToOpenSaysWhy()
{
    QFETCH(QString, control);
    QFETCH(QString, title);
    auto launcher = m_fixture->make();
    m_fixture->installGame();
    launcher->applicationDidFinishLaunching({"l"});
    QTRY_VERIFY(launcher->build());

    // The log's folder exists, as it does once the launcher has logged anything.
    const QByteArray stateHome = qgetenv("XDG_STATE_HOME");
    // Has to come before lkLogFolder() is asked: that folder is created next and, in the "log"
    // row, deleted recursively, which must not touch the user's own logs.
    qputenv("XDG_STATE_HOME", m_dir.filePath("state").toLocal8Bit());
    QVERIFY(QDir().mkpath(lkLogFolder()));
    QAction* showLog =
        launcher->appMenu() ? launcher->appMenu()->findChild<QAction*>("showLogAction") : nullptr;
    QVERIFY(showLog);
    QCOMPARE(showLog->text(), QString("Pokaż dziennik"));

    // No xdg-open anywhere on the PATH.
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", m_dir.path().toLocal8Bit());
    if (control == "folder")
        QTest::mouseClick(lkControl<LKButton>(*launcher, "openFolder"), Qt::LeftButton);
    else if (control == "site")
        QTest::mouseClick(launcher->ui().link(), Qt::LeftButton);
    else
        showLog->trigger();
    // Restored before the checks, because a failing QCOMPARE returns at once and would leave later
    // tests without their PATH.
    qputenv("PATH", path);

    QCOMPARE(lkControl<LKStateIcon>(*launcher, "statusIcon")->state(), LKStateIcon::State::error);
    QCOMPARE(lkText(*launcher, "statusTitle"), title);
    QCOMPARE(lkText(*launcher, "statusNote"),
             QString("Brak programu xdg-open — zainstaluj pakiet xdg-utils."));

    // The item opens the log's own folder: without it, the note names that folder.
    if (control == "log") {
        // PATH is back by now, so the new note comes from the missing folder and not from a
        // missing xdg-open.
        const QString folder = lkLogFolder();
        QVERIFY(QDir(folder).removeRecursively());
        showLog->trigger();
        QCOMPARE(lkText(*launcher, "statusNote"), QString("Folder „%1” nie istnieje.").arg(folder));
    }
    // A variable that was unset comes back empty, which the XDG base directory rules treat the
    // same way.
    qputenv("XDG_STATE_HOME", stateHome);
}

// Both rows expect the same behaviour: the setting must make no difference when the version is
// unknown.
void TestCommands::unknownVersionIsReplacedOnlyOnRequest_data()
{
    QTest::addColumn<bool>("autoUpdate");
    QTest::newRow("automatic update off") << false;
    QTest::newRow("automatic update on") << true;
}

void TestCommands::unknownVersionIsReplacedOnlyOnRequest()
{
    QFETCH(bool, autoUpdate);
    auto launcher = m_fixture->make(autoUpdate);
    m_fixture->installGame(); // no record: the version is unknown
    launcher->applicationDidFinishLaunching({"l"});
    QTRY_COMPARE(launcher->availability(), LKAvailability::unknown);
    // Never by itself, not even with the automatic update on...
    QVERIFY(!launcher->busy());
    auto* check = lkControl<LKButton>(*launcher, "check");
    QCOMPARE(check->title(), QString("Pobierz aktualizację"));
    // ...but the check button gets the published build, without starting the game after.
    const qsizetype requests = m_fixture->requestCount();
    QTest::mouseClick(check, Qt::LeftButton);
    QVERIFY(launcher->busy());
    QVERIFY(!launcher->playAfterInstall());
    // Waits until a request has really reached the server, so the cancel interrupts a download
    // under way.
    QTRY_VERIFY(m_fixture->requestCount() > requests);
    launcher->cancelTapped();
    QTRY_VERIFY(!launcher->busy());
}

void TestCommands::escapeCancelsTheDownload()
{
    auto launcher = m_fixture->make();
    launcher->applicationDidFinishLaunching({"l"});
    QTRY_VERIFY(launcher->build());
    QWidget* window = launcher->window();
    // Qt matches shortcuts only in the active window, so without this wait Escape could go
    // unnoticed.
    QVERIFY(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window, Qt::Key_Escape); // nothing to cancel: nothing happens
    QVERIFY(!launcher->cancelled());
    launcher->playTapped();
    QVERIFY(launcher->busy());
    QTest::keyClick(window, Qt::Key_Escape);
    // The cancel is noted at once, but the launcher may stay busy a little longer; the title is
    // compared only after that ends.
    QVERIFY(launcher->cancelled());
    QTRY_VERIFY(!launcher->busy());
    QCOMPARE(lkText(*launcher, "statusTitle"), statusText::downloadCancelled);
}

// Runs the private slots in declaration order, repeating a test for each row of its _data slot.
// The moc file is included because the Q_OBJECT class is declared in this source file.
QTEST_MAIN(TestCommands)
#include "tst_commands.moc"
