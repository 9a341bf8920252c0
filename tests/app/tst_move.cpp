/*
 * Runs the launcher binary on throwaway profiles and checks the disk, the saved setting and the
 * JSON answer afterwards. A row fills a Profile with installGame(), bends it into one layout or
 * fault, and starts the binary through launcher(), which sets its folders by environment
 * variables. A further run, --verify or --check, then shows what a fresh start makes of the
 * result. The kill rows stop a child at a named point and leave the recovery to that run. Only
 * menuItems() drives the window in process, on the AppFixture that also serves the index to
 * --check.
 */
#include "appfixture.h"
#include "install/archive/installer.h"
#include "install/place/filelist.h"
#include "install/place/lock.h"
#include "testprocess.h"
#include "testzip.h"
#include "tmpfs.h"
#include "ui/button.h"

#include <QAction>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <csignal>

// Moving the game to another folder and removing it, through the real binary's --move-to and
// --uninstall; a move killed at its named moments in a child process, then found again.
class TestMove : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void move_data();
    void move();
    void moveRefused_data();
    void moveRefused();
    void moveKilled_data();
    void moveKilled();
    void uninstall_data();
    void uninstall();
    void menuItems();

private:
    std::unique_ptr<AppFixture> m_fixture;
};

namespace {

// 300 * 1024 is 307200 bytes, by far the largest file of the game. expectGame() compares all of
// it, so a cut or mixed-up copy shows.
const QByteArray level = lkNoise(300 * 1024, 11);
const QString uuid = "m-uuid";

// A player's profile: its settings, state and data folders, the game in data/Boiskor.
struct Profile
{
    QTemporaryDir dir;
    // The same folder that environment() gives as XDG_DATA_HOME. Rows with an empty setting expect
    // the game to be found here, so it has to match the launcher's default.
    QString base() const { return dir.filePath("data"); }
    QString game() const { return base() + "/Boiskor"; }
    QString settingsFile() const { return dir.filePath("config/Boiskor/Boiskor Launcher.conf"); }
    // Opens the settings file anew on each call, since another process writes it. Empty means that
    // no base folder is stored, as the refused and undone moves expect.
    QString setting() const { return LKSettings(settingsFile()).baseDir(); }

    QProcessEnvironment environment(const AppFixture* server = nullptr) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // With no display to reach, a command has to do its work without opening a window.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(name);
        // "CONFIG" gives XDG_CONFIG_HOME=<dir>/config, the folder where settingsFile() and the
        // move.json check in expectNoMoveLeft() look.
        for (const char* name : {"CONFIG", "DATA", "STATE", "CACHE"})
            env.insert(QString("XDG_%1_HOME").arg(name), dir.filePath(QString(name).toLower()));
        env.insert("XDG_RUNTIME_DIR", dir.path());
        // Without a fixture the address is a local port where no answer is expected, so moving,
        // verifying and removing have to work offline.
        env.insert("BOISKOR_LAUNCHER_SERVER",
                   server ? server->serverUrl() : QString("https://127.0.0.1:9"));
        if (server)
            env.insert("BOISKOR_LAUNCHER_CA_FILE", server->caFile());
        return env;
    }
};

QString binary(const char* name)
{
    return qEnvironmentVariable("LK_TEST_BINARY_DIR") + "/src/app/" + name;
}

LKProcessResult launcher(const Profile& profile, const QStringList& arguments,
                         const AppFixture* server = nullptr)
{
    return lkRunProcess(binary("boiskor-launcher"), arguments, profile.environment(server), 60000);
}

// Creates missing parent folders and replaces an existing file. A short write counts as a failure
// too.
bool write(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(content) == content.size();
}

// A file that can't be opened gives a marker text, so a missing file never passes for an empty one
// and a failed QCOMPARE prints the reason.
QByteArray read(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// The game as the launcher installs it, its list included, plus the player's own save and
// a link to it.
bool installGame(const QString& baseDir)
{
    QTemporaryDir tmp;
    const QString zip = tmp.filePath("game.zip");
    if (!lkWriteZip(zip, {LKZipEntry::makeFile("Boiskor/Boiskor.app/AppRun", "#!/bin/sh\n", 0755),
                          LKZipEntry::makeFile("Boiskor/data/level.pak", level),
                          LKZipEntry::makeFile("Boiskor/data/teams.json", "{}"),
                          LKZipEntry::makeFile("Boiskor/data/edition.txt", "1"),
                          LKZipEntry::makeFile("Boiskor/readme.txt", "czytaj")}))
        return false;
    const LKBuild build{"linux", uuid, "2026-10-18T08:24:00Z", "game.zip", QFileInfo(zip).size()};
    const QString game = baseDir + "/Boiskor";
    // The save and the link come after the install, so the file list doesn't know them: --verify
    // calls the save extra, and a plain --uninstall keeps both. The link's target is relative, so
    // it still leads to the save once the folder has moved; an absolute one would point back to
    // the old place.
    return lkInstall(zip, build, lkLocation(baseDir)).record &&
           write(game + "/saves/slot1.sav", "gol!") &&
           QFile::link("slot1.sav", game + "/saves/latest");
}

// The game stands whole at dir, the player's files with it.
void expectGame(const QString& dir)
{
    // A failed check here leaves only this function: the row is marked as failed, but the caller
    // runs on.
    QCOMPARE(read(dir + "/data/level.pak"), level);
    QCOMPARE(read(dir + "/saves/slot1.sav"), QByteArray("gol!"));
    // symLinkTarget() gives an absolute path, so the relative slot1.sav must resolve inside dir:
    // for /x/Boiskor that is /x/Boiskor/saves/slot1.sav.
    QCOMPARE(QFileInfo(dir + "/saves/latest").symLinkTarget(), dir + "/saves/slot1.sav");
    QVERIFY2(QFileInfo(dir + "/Boiskor.app/AppRun").isExecutable(), qPrintable(dir));
}

// Nothing of a move is left over: no copy in the making, no old folder on its way out, no
// record.
void expectNoMoveLeft(const Profile& profile, const QString& target)
{
    // The first would stand beside the new game folder, the second beside the old one, the third
    // in the configuration folder, so both ends of the move are covered.
    for (const QString& path : {target + "/.Boiskor-moving", profile.base() + "/.Boiskor-moved",
                                profile.dir.filePath("config/Boiskor/move.json")})
        QVERIFY2(!QFileInfo::exists(path), qPrintable(path + " is left"));
}

} // namespace

void TestMove::initTestCase()
{
    m_fixture = std::make_unique<AppFixture>();
    QVERIFY2(m_fixture->ok(), qPrintable(m_fixture->error()));
    m_fixture->index = lkTestIndex({lkTestBuild(uuid, "2026-10-18T08:24:00Z")});
}

void TestMove::move_data()
{
    QTest::addColumn<bool>("acrossFileSystems");
    QTest::newRow("same file system: a rename") << false;
    QTest::newRow("another file system: a checked copy") << true;
}

// The target is a folder that the test doesn't create, so the launcher has to. Both rows go
// through the same checks; only the copied flag may differ.
void TestMove::move()
{
    QFETCH(bool, acrossFileSystems);
    Profile profile;
    QVERIFY(installGame(profile.base()));
    std::unique_ptr<LKTmpfs> disk;
    if (acrossFileSystems) {
        disk = std::make_unique<LKTmpfs>(64 << 20);
        if (!disk->ready())
            return;
    }
    const QString target = (disk ? disk->path() : profile.dir.path()) + "/games";
    // Old partial downloads are dropped, not carried along.
    QVERIFY(write(profile.base() + "/.Boiskor-launcher/other.zip.part", "part"));

    const LKProcessResult moved = launcher(profile, {"--move-to", target, "--json"});
    QVERIFY2(moved.exitCode == 0, qPrintable(moved.out + moved.err));
    const QJsonObject o = QJsonDocument::fromJson(moved.out.toUtf8()).object();
    QCOMPARE(o.value("command").toString(), QString("move"));
    // Tells which way was taken: false for the rename, true for the tmpfs. Without it a needless
    // copy within one file system would pass unseen.
    QCOMPARE(o.value("copied").toBool(), acrossFileSystems);
    QCOMPARE(o.value("gameDir").toString(), target + "/Boiskor");
    QCOMPARE(o.value("title").toString(), QString("Przeniesiono grę."));

    expectGame(target + "/Boiskor");
    QVERIFY2(!QFileInfo::exists(profile.game()), "the old game folder stays");
    QVERIFY2(!QFileInfo::exists(profile.base() + "/.Boiskor-launcher"), "the old folder stays");
    QCOMPARE(profile.setting(), target);
    expectNoMoveLeft(profile, target);

    // The launcher finds the game at its new place, every file as listed.
    const LKProcessResult verified = launcher(profile, {"--verify", "--json"});
    QVERIFY2(verified.exitCode == 0, qPrintable(verified.out + verified.err));
    // The save is the one file reported outside the list; the link saves/latest is there too but
    // isn't named. A missing key would give an empty list and fail.
    QCOMPARE(QJsonDocument::fromJson(verified.out.toUtf8())
                 .object()
                 .value("extra")
                 .toVariant()
                 .toStringList(),
             QStringList{"saves/slot1.sav"});
}

void TestMove::moveRefused_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("reason");
    QTest::newRow("another launcher holds the folder")
        << "busy"
        << "Inny launcher instaluje teraz grę w tym folderze.";
    QTest::newRow("the target holds a Boiskor folder")
        << "taken"
        << "jest już folder „Boiskor”. Wybierz inny folder.";
    QTest::newRow("the target inside the game folder")
        << "inside"
        << "Nie można przenieść gry do jej własnego folderu";
    QTest::newRow("too little space on the target") << "space"
                                                    << "Za mało miejsca w";
    QTest::newRow("nothing installed") << "not installed"
                                       << "Gra nie jest zainstalowana.";
}

// Whatever the fault, the refusal must leave no trace: exit code 1, the reason on standard error,
// the setting still empty and an installed game whole in its old place.
void TestMove::moveRefused()
{
    QFETCH(QString, fault);
    QFETCH(QString, reason);
    Profile profile;
    if (fault != "not installed")
        QVERIFY(installGame(profile.base()));
    std::unique_ptr<LKTmpfs> disk;
    QString target = profile.dir.filePath("games");
    std::unique_ptr<LKFolderLock> lock;
    if (fault == "busy") {
        // Held by the test process while the binary runs, so the binary meets a lock that another
        // process owns.
        QVERIFY(lock = LKFolderLock::take(profile.base() + "/.Boiskor-launcher", nullptr));
    } else if (fault == "taken") {
        QVERIFY(write(target + "/Boiskor/notes.txt", "mine"));
    } else if (fault == "inside") {
        // Two levels below the game folder, so comparing the target with the game folder alone
        // would not notice it.
        target = profile.game() + "/saves/elsewhere";
    } else if (fault == "space") {
        // 2 << 20 is 2097152 bytes, more than the 307200 of level.pak and the few small files
        // beside it. The refusal expected here therefore needs the launcher to ask for room to
        // spare, not just for the size of the files.
        disk = std::make_unique<LKTmpfs>(2 << 20);
        if (!disk->ready())
            return;
        target = disk->path();
    }

    const LKProcessResult result = launcher(profile, {"--move-to", target});
    QVERIFY2(result.exitCode == 1, qPrintable(result.out + result.err));
    QVERIFY2(result.err.contains(reason), qPrintable(result.err));
    // Nothing moved, nothing switched, nothing left behind.
    QCOMPARE(profile.setting(), QString());
    expectNoMoveLeft(profile, target);
    if (fault == "taken")
        QCOMPARE(read(target + "/Boiskor/notes.txt"), QByteArray("mine"));
    else
        QVERIFY2(!QFileInfo::exists(target + "/Boiskor"), qPrintable(target));
    if (fault == "not installed")
        return;
    expectGame(profile.game());
    // Let go before --verify, so that the lock meant for the move can't get in its way.
    lock.reset();
    const LKProcessResult verified = launcher(profile, {"--verify"});
    QVERIFY2(verified.exitCode == 0, qPrintable(verified.out + verified.err));
}

// The turning point is move-copied: a stop before it is undone, a stop there or later is finished.
// The copy has at least the five files of the archive and the save to carry, so a stop after the
// fourth still leaves it incomplete. The rename rows have no move-file or move-copied, since
// nothing is copied.
void TestMove::moveKilled_data()
{
    QTest::addColumn<bool>("acrossFileSystems");
    QTest::addColumn<QString>("point");
    QTest::addColumn<int>("occurrence");
    QTest::addColumn<bool>("endsMoved"); // the next start finishes the move, or undoes it

    QTest::newRow("copy: after the first file") << true << "move-file" << 1 << false;
    QTest::newRow("copy: after the fourth file") << true << "move-file" << 4 << false;
    QTest::newRow("copy: checked, not in place") << true << "move-copied" << 1 << true;
    QTest::newRow("copy: in place, setting old") << true << "move-placed" << 1 << true;
    QTest::newRow("copy: setting switched") << true << "move-switched" << 1 << true;
    QTest::newRow("copy: old folder going") << true << "move-removing" << 1 << true;
    QTest::newRow("rename: in place, setting old") << false << "move-placed" << 1 << true;
    QTest::newRow("rename: old folder going") << false << "move-removing" << 1 << true;
}

void TestMove::moveKilled()
{
    QFETCH(bool, acrossFileSystems);
    QFETCH(QString, point);
    QFETCH(int, occurrence);
    QFETCH(bool, endsMoved);
    Profile profile;
    QVERIFY(installGame(profile.base()));
    std::unique_ptr<LKTmpfs> disk;
    if (acrossFileSystems) {
        disk = std::make_unique<LKTmpfs>(64 << 20);
        if (!disk->ready())
            return;
    }
    const QString target = (disk ? disk->path() : profile.dir.path()) + "/games";

    QProcess child;
    child.setProcessEnvironment(profile.environment());
    // The child makes the move and says "paused <point>" when it gets there for the given time,
    // then stays, which gives the kill an exact moment.
    child.start(qEnvironmentVariable("LK_TEST_BINARY_DIR") + "/tests/app/lk_movechild",
                {target, point, QString::number(occurrence)});
    QVERIFY(child.waitForStarted());
    QByteArray said;
    QDeadlineTimer bound(30000);
    // The output may come in pieces, so it is gathered until a whole line is there. The loop also
    // ends when the child exits or after 30 seconds; the check below then fails and shows what was
    // said.
    while (!said.contains('\n') && child.state() == QProcess::Running && !bound.hasExpired()) {
        child.waitForReadyRead(1000);
        said += child.readAllStandardOutput();
    }
    QVERIFY2(said.startsWith("paused " + point.toUtf8()),
             qPrintable(said + child.readAllStandardError()));
    ::kill(pid_t(child.processId()), SIGKILL);
    // SIGKILL gives the child no chance to tidy up. Its end is waited for, as the next launcher
    // must not meet a process that still holds files or locks.
    QVERIFY(child.waitForFinished(10000));

    // At the kill: no half copy stands where a launcher would take it for the game.
    if (!endsMoved || point == "move-copied")
        QVERIFY2(!QFileInfo::exists(target + "/Boiskor"), qPrintable(target));

    // The next start finishes or undoes the move; the game is found whole, where the
    // setting says.
    const LKProcessResult verified = launcher(profile, {"--verify", "--json"});
    QVERIFY2(verified.exitCode == 0, qPrintable(verified.out + verified.err));
    // Finished, the game is at the target and the setting names it; undone, it is in the old place
    // and the setting stays empty. The other folder must not exist in either case.
    const QString here = endsMoved ? target + "/Boiskor" : profile.game();
    const QString there = endsMoved ? profile.game() : target + "/Boiskor";
    expectGame(here);
    QVERIFY2(!QFileInfo::exists(there), qPrintable(there + " stays"));
    QCOMPARE(profile.setting(), endsMoved ? target : QString());
    expectNoMoveLeft(profile, target);
}

// kept holds the paths the launcher reports as left, relative to the game folder and in the order
// it gives them. An empty reason asks nothing of the note, as contains("") is true for any text.
void TestMove::uninstall_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("kept");
    QTest::addColumn<QString>("reason");

    const QStringList plain = {"--uninstall", "--json"};
    QTest::newRow("the player's files stay")
        << "player" << plain << 0 << QStringList{"saves/latest", "saves/slot1.sav"} << "";
    QTest::newRow("only the game: the folder goes") << "game" << plain << 0 << QStringList{} << "";
    // A link standing for a folder of the game leads out of it: it goes as a link at most,
    // and what it points to stays.
    QTest::newRow("a link out of the game folder")
        << "link" << plain << 0 << QStringList{"data", "saves/latest", "saves/slot1.sav"} << "";
    // Without a list the game's files can't be told from the player's, so nothing is deleted and
    // the note names the arguments that confirm removing everything.
    QTest::newRow("no file list: refused")
        << "no list" << plain << 1 << QStringList{} << "--uninstall --all";
    // --all takes the saves as well: installGame() put them there, yet nothing is kept and the
    // folder goes.
    QTest::newRow("no file list, the whole folder confirmed")
        << "no list" << QStringList{"--uninstall", "--all", "--json"} << 0 << QStringList{} << "";
}

void TestMove::uninstall()
{
    QFETCH(QString, layout);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QStringList, kept);
    QFETCH(QString, reason);
    Profile profile;
    QVERIFY(installGame(profile.base()));
    const QString game = profile.game();
    QTemporaryDir outside;
    if (layout == "game") {
        QVERIFY(QDir(game + "/saves").removeRecursively());
    } else if (layout == "link") {
        // The same names outside, reached through a link where the game's data folder was.
        for (const char* name : {"level.pak", "teams.json", "edition.txt"})
            QVERIFY(write(outside.filePath(name), "outside"));
        QVERIFY(QDir(game + "/data").removeRecursively());
        QVERIFY(QFile::link(outside.path(), game + "/data"));
    } else if (layout == "no list") {
        QVERIFY(QFile::remove(game + "/" + lkFileListName));
    }
    // What the launcher keeps of its own in the base folder.
    const QStringList leftovers = {profile.base() + "/.Boiskor-launcher/next.zip.part",
                                   profile.base() + "/.Boiskor-launcher/next.zip.stream.journal",
                                   profile.base() + "/.Boiskor-staging/x"};
    for (const QString& path : leftovers)
        QVERIFY(write(path, "ours"));

    const LKProcessResult result = launcher(profile, arguments);
    QVERIFY2(result.exitCode == exitCode, qPrintable(result.out + result.err));
    const QJsonObject o = QJsonDocument::fromJson(result.out.toUtf8()).object();
    QCOMPARE(o.value("command").toString(), QString("uninstall"));
    QCOMPARE(o.value("kept").toVariant().toStringList(), kept);
    QVERIFY2(o.value("note").toString().contains(reason), qPrintable(result.out));

    // This run gets the fixture's server, as it has to read the index to tell that a build waits.
    const LKProcessResult check = launcher(profile, {"--check", "--json"}, m_fixture.get());
    const QJsonObject checked = QJsonDocument::fromJson(check.out.toUtf8()).object();
    if (exitCode != 0) {
        // Refused: the game and the launcher's entries stay as they were.
        expectGame(game);
        QVERIFY2(checked.value("installed").isObject(), qPrintable(check.out + check.err));
        return;
    }
    // isSymLink() is asked first because exists() follows a link and would call one with a missing
    // target gone.
    for (const QString& path : kept)
        QVERIFY2(QFileInfo(game + "/" + path).isSymLink() || QFileInfo::exists(game + "/" + path),
                 qPrintable(path));
    QCOMPARE(QFileInfo::exists(game), !kept.isEmpty());
    QCOMPARE(o.value("folderRemoved").toBool(), kept.isEmpty());
    for (const QString& path : leftovers)
        QVERIFY2(!QFileInfo::exists(path), qPrintable(path + " stays"));
    QVERIFY(!QFileInfo::exists(profile.base() + "/.Boiskor-launcher"));
    if (layout == "link")
        for (const char* name : {"level.pak", "teams.json", "edition.txt"})
            QCOMPARE(read(outside.filePath(name)), QByteArray("outside"));
    // The launcher finds no game any more: the published build waits to be installed.
    QVERIFY2(check.exitCode == 10, qPrintable(check.out + check.err));
    // QJsonValue() is a JSON null, while a missing key reads as undefined, which isn't equal to
    // it. The output must therefore carry "installed" with null.
    QCOMPARE(checked.value("installed"), QJsonValue());
}

// The window's two items: the move through the folder dialog, the removal after a
// window-modal question that names the folder.
void TestMove::menuItems()
{
    AppFixture& fixture = *m_fixture;
    auto launcher = fixture.make();
    QVERIFY(installGame(fixture.baseDir()));
    launcher->applicationDidFinishLaunching({"l"});
    // Waits out what start-up begins. The spy below is made after that, so it counts only the move
    // and the removal.
    QTRY_VERIFY(!launcher->session().operation());
    QAction* move = launcher->appMenu()->findChild<QAction*>("moveAction");
    QAction* uninstall = launcher->appMenu()->findChild<QAction*>("uninstallAction");
    QVERIFY(move && uninstall);
    QCOMPARE(move->text(), QString("Przenieś grę…"));
    QCOMPARE(uninstall->text(), QString("Odinstaluj grę…"));
    QVERIFY(move->isEnabled() && uninstall->isEnabled());
    QSignalSpy finished(launcher.get(), &Launcher::operationFinished);

    QTemporaryDir elsewhere;
    move->trigger();
    auto* dialog = launcher->window()->findChild<QFileDialog*>("moveDialog");
    QVERIFY(dialog);
    QCOMPARE(dialog->windowModality(), Qt::WindowModal);
    // Stands in for the user's choice. The move has to begin within this call, as placing() is
    // asked right after it.
    emit dialog->fileSelected(elsewhere.path());
    // While it moves, nothing starts or replaces the game (the move ends on a later turn of
    // the event loop).
    QVERIFY(launcher->session().placing());
    QVERIFY(!lkControl<LKButton>(*launcher, "play")->isEnabled());
    QVERIFY(!lkControl<LKButton>(*launcher, "check")->isEnabled());
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(0).value<LKSession::Operation>(), LKSession::Operation::move);
    QVERIFY2(finished.at(0).at(1).toBool(), qPrintable(lkText(*launcher, "statusNote")));
    QCOMPARE(lkText(*launcher, "statusTitle"), QString("Przeniesiono grę."));
    QCOMPARE(launcher->gameDir(), elsewhere.path() + "/Boiskor");
    expectGame(elsewhere.path() + "/Boiskor");
    QVERIFY(!QFileInfo::exists(fixture.gameDir()));
    QVERIFY(launcher->installed());

    uninstall->trigger();
    auto* question = launcher->window()->findChild<QMessageBox*>("uninstallQuestion");
    QVERIFY(question);
    QCOMPARE(question->windowModality(), Qt::WindowModal);
    // The question must name the folder the game was moved to, not the one it started in.
    QVERIFY2(question->text().contains("„" + elsewhere.path() + "/Boiskor”"),
             qPrintable(question->text()));
    auto* confirm = question->findChild<QPushButton*>("uninstallConfirm");
    QVERIFY(confirm);
    confirm->click();
    QTRY_COMPARE(finished.size(), 2);
    QCOMPARE(finished.at(1).at(0).value<LKSession::Operation>(), LKSession::Operation::uninstall);
    QCOMPARE(lkText(*launcher, "statusTitle"), QString("Odinstalowano grę."));
    QVERIFY(!launcher->installed());
    const QStringList saves = {"latest", "slot1.sav"};
    // entryList() sorts by name, and with QDir::System it would list the link even if its target
    // were gone.
    QCOMPARE(QDir(elsewhere.path() + "/Boiskor/saves").entryList(QDir::Files | QDir::System),
             saves);
    QVERIFY(!QFileInfo::exists(elsewhere.path() + "/Boiskor/data"));
    // The saves keep the Boiskor folder alive, yet both items are off: they follow the installed
    // game, not the folder.
    QVERIFY(!move->isEnabled() && !uninstall->isEnabled());
}

QTEST_MAIN(TestMove)
#include "tst_move.moc"
