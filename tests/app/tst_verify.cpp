/*
 * Breaks an installed game in one known way at a time and checks what verification reports and
 * what repair mends. The command-line tests run the launcher as a child process with folders of
 * its own and read its exit code and output; the menu tests drive a Launcher in this process and
 * wait for its operations to end. Both rest on installGame(), which can also hand back the archive
 * it installed from, so that the server can offer the very bytes a repair needs. The fixture is
 * shared, so a test that needs a list or an archive sets it before the start.
 */
#include "appfixture.h"
#include "install/archive/installer.h"
#include "install/place/filelist.h"
#include "install/place/lock.h"
#include "statustexts.h"
#include "testprocess.h"
#include "testzip.h"
#include "ui/stateicon.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenuBar>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

// The check of the installed game's files: through the real binary's --verify, and from the
// window's menu.
class TestVerify : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void commandLine_data();
    void commandLine();
    void menuItem();
    void menuItemOffDuringUpdate();
    void repairCommandLine_data();
    void repairCommandLine();
    void repairMenuItem();

private:
    // One release server for the process: the launcher decides its server once.
    std::unique_ptr<AppFixture> m_fixture;
};

namespace {

// The large file of the game at 307200 bytes, against 6 in readme.txt; which of the two is damaged
// decides how much a repair has to fetch.
const QByteArray level = lkNoise(300 * 1024, 7);

// A game installed as the launcher installs it (its list included), from a wrapped archive;
// the archive's bytes in *archive when asked.
bool installGame(const QString& baseDir, QByteArray* archive = nullptr)
{
    // The archive goes away with this folder on return, so a caller who wants to serve it has to
    // take the bytes.
    QTemporaryDir tmp;
    const QString zip = tmp.filePath("game.zip");
    // The entries sit under Boiskor/, and the tests expect paths without it:
    // Boiskor/data/level.pak is reported as data/level.pak. AppRun gets 0755 here, which the mode
    // faults later take away.
    if (!lkWriteZip(zip, {LKZipEntry::makeFile("Boiskor/Boiskor.app/AppRun", "#!/bin/sh\n", 0755),
                          LKZipEntry::makeFile("Boiskor/data/level.pak", level),
                          LKZipEntry::makeFile("Boiskor/data/empty.txt", ""),
                          LKZipEntry::makeFile("Boiskor/readme.txt", "czytaj")}))
        return false;
    // The uuid b-uuid is what later tests publish to offer the same build as the installed one.
    const LKBuild build{"macos", "b-uuid", "2026-10-18T08:24:00Z", "game.zip",
                        QFileInfo(zip).size()};
    if (archive) {
        QFile file(zip);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        *archive = file.readAll();
    }
    return bool(lkInstall(zip, build, lkLocation(baseDir)).record);
}

// Writes over an existing file in place, so its mode stays and only the content is at fault. A
// short write returns false.
bool rewrite(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(content) == content.size();
}

// Changes the lowest bit of the middle byte and keeps the size: "czytaj" becomes "czyuaj". The
// input must not be empty, as it would have no middle byte.
QByteArray flipped(QByteArray bytes)
{
    bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 0x01);
    return bytes;
}

// The marker keeps a file that cannot be opened from passing for an empty one.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

} // namespace

void TestVerify::initTestCase()
{
    // Lets QSignalSpy keep the operation, which the menu tests read back from the recorded
    // signals.
    qRegisterMetaType<LKSession::Operation>();
    m_fixture = std::make_unique<AppFixture>();
    QVERIFY2(m_fixture->ok(), qPrintable(m_fixture->error()));
}

void TestVerify::commandLine_data()
{
    QTest::addColumn<QString>("fault");
    // 0 for an intact game, 11 for damage, 1 when the check could not be made.
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("changed");
    QTest::addColumn<QStringList>("missing");
    QTest::addColumn<QStringList>("extra");
    // A file with wrong content counts at its full size, not just the part that was lost; -1 marks
    // the cases without a figure, where the JSON holds null.
    QTest::addColumn<qint64>("repairBytes");
    QTest::addColumn<QString>("reason"); // on stderr, for exit code 1

    const QStringList none;
    QTest::newRow("intact") << "" << 0 << none << none << none << qint64(0) << "";
    QTest::newRow("flipped byte, same size") << "flip" << 11 << QStringList{"data/level.pak"}
                                             << none << none << qint64(level.size()) << "";
    // All 307200 bytes are counted, although the first 1000 are still right.
    QTest::newRow("truncated") << "truncate" << 11 << QStringList{"data/level.pak"} << none << none
                               << qint64(level.size()) << "";
    QTest::newRow("deleted") << "delete" << 11 << none << QStringList{"readme.txt"} << none
                             << qint64(6) << "";
    // The player's own files are reported, never taken for damage nor deleted.
    QTest::newRow("extra file") << "extra" << 0 << none << none << QStringList{"data/mods/mine.txt"}
                                << qint64(0) << "";
    // The bytes are right, the game does not start: nothing to download, only the mode.
    QTest::newRow("AppRun at 0644")
        << "mode" << 11 << QStringList{"Boiskor.app/AppRun"} << none << none << qint64(0) << "";
    // Reported as changed, not missing: something still stands at that path, though it leads to
    // the empty file.
    QTest::newRow("replaced by a link")
        << "link" << 11 << QStringList{"readme.txt"} << none << none << qint64(6) << "";
    const QString reinstall = "Zainstaluj grę ponownie, aby można ją było sprawdzić.";
    QTest::newRow("no list") << "no list" << 1 << none << none << none << qint64(-1) << reinstall;
    QTest::newRow("damaged list") << "bad list" << 1 << none << none << none << qint64(-1)
                                  << reinstall;
    QTest::newRow("not installed")
        << "not installed" << 1 << none << none << none << qint64(-1) << statusText::notInstalled;
    QTest::newRow("another installation running")
        << "locked" << 1 << none << none << none << qint64(-1)
        << "Inny launcher instaluje teraz grę w tym folderze.";
}

void TestVerify::commandLine()
{
    QFETCH(QString, fault);
    QFETCH(int, exitCode);
    QFETCH(QStringList, changed);
    QFETCH(QStringList, missing);
    QFETCH(QStringList, extra);
    QFETCH(qint64, repairBytes);
    QFETCH(QString, reason);

    QTemporaryDir profile;
    // Must be the folder that XDG_DATA_HOME names below: DATA in lower case gives data.
    const QString base = profile.filePath("data");
    const QString game = base + "/Boiskor";
    if (fault != "not installed")
        QVERIFY(installGame(base));
    if (fault == "flip")
        QVERIFY(rewrite(game + "/data/level.pak", flipped(level)));
    else if (fault == "truncate")
        QVERIFY(rewrite(game + "/data/level.pak", level.left(1000)));
    else if (fault == "delete")
        QVERIFY(QFile::remove(game + "/readme.txt"));
    else if (fault == "extra")
        QVERIFY(QDir().mkpath(game + "/data/mods") && rewrite(game + "/data/mods/mine.txt", "m"));
    else if (fault == "mode")
        QVERIFY(QFile::setPermissions(game + "/Boiskor.app/AppRun",
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                          QFile::ReadOther));
    else if (fault == "link")
        QVERIFY(QFile::remove(game + "/readme.txt") &&
                QFile::link("data/empty.txt", game + "/readme.txt"));
    else if (fault == "no list")
        QVERIFY(QFile::remove(game + "/" + lkFileListName));
    else if (fault == "bad list")
        QVERIFY(rewrite(game + "/" + lkFileListName, "{\"format\":\"boiskor-files/1\""));
    // Held until the end of the function, so both runs below meet the lock.
    std::unique_ptr<LKFolderLock> lock;
    if (fault == "locked")
        QVERIFY(lock = LKFolderLock::take(base + "/.Boiskor-launcher", nullptr));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With no display to reach, the child shows that --verify works without a desktop.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(name);
    for (const char* name : {"CONFIG", "DATA", "STATE", "CACHE"})
        env.insert(QString("XDG_%1_HOME").arg(name), profile.filePath(QString(name).toLower()));
    env.insert("XDG_RUNTIME_DIR", profile.path());
    // Nothing answers there: a check of the files asks no server.
    env.insert("BOISKOR_LAUNCHER_SERVER", "https://127.0.0.1:9");

    // The second run meets the same fault and must give the same exit code, so it also shows that
    // the first one repaired nothing.
    for (const bool json : {true, false}) {
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(qEnvironmentVariable("LK_TEST_BINARY_DIR") + "/src/app/boiskor-launcher",
                      json ? QStringList{"--verify", "--json"} : QStringList{"--verify"});
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        const QByteArray out = process.readAllStandardOutput();
        const QString err = QString::fromUtf8(process.readAllStandardError());
        QVERIFY2(process.exitCode() == exitCode, qPrintable(out + err));
        if (json) {
            const QJsonObject o = QJsonDocument::fromJson(out).object();
            QCOMPARE(o.value("command").toString(), QString("verify"));
            QCOMPARE(o.value("exitCode").toInt(), exitCode);
            // Three answers: true for exit code 0, false for 11, null for 1. A missing key would
            // read as undefined, which is not equal to null, so the key has to be present.
            QCOMPARE(o.value("intact"), exitCode == 1 ? QJsonValue() : QJsonValue(exitCode == 0));
            QCOMPARE(o.value("changed").toVariant().toStringList(), changed);
            QCOMPARE(o.value("missing").toVariant().toStringList(), missing);
            QCOMPARE(o.value("extra").toVariant().toStringList(), extra);
            // A figure of 0 and no figure at all are kept apart: 0 for an intact game, null for
            // one that could not be checked.
            QCOMPARE(o.value("repairBytes"),
                     repairBytes < 0 ? QJsonValue() : QJsonValue(repairBytes));
            QVERIFY(
                (o.value("title").toString() + " " + o.value("note").toString()).contains(reason));
        } else if (exitCode == 1) {
            // The reason in plain Polish on stderr.
            QVERIFY2(err.contains(reason), qPrintable(err));
        } else {
            const QString text = QString::fromUtf8(out);
            QVERIFY2(text.startsWith(exitCode ? "Pliki gry są uszkodzone.\n"
                                              : "Pliki gry są w porządku.\n"),
                     qPrintable(text));
            for (const QString& path : changed)
                QVERIFY2(text.contains("Zmieniony: " + path + "\n"), qPrintable(text));
            for (const QString& path : missing)
                QVERIFY2(text.contains("Brakuje: " + path + "\n"), qPrintable(text));
            for (const QString& path : extra)
                QVERIFY2(text.contains("Dodatkowy (zostaje): " + path + "\n"), qPrintable(text));
        }
    }
    if (fault == "extra")
        QVERIFY(QFile::exists(game + "/data/mods/mine.txt"));
}

void TestVerify::menuItem()
{
    AppFixture& fixture = *m_fixture;
    // The published build is the installed one, so no update comes between the start and the
    // check.
    fixture.index = lkTestIndex({lkTestBuild("b-uuid", "2026-10-18T08:24:00Z")});
    auto launcher = fixture.make();
    QVERIFY(installGame(fixture.baseDir()));
    QVERIFY(rewrite(fixture.gameDir() + "/data/level.pak", flipped(level)));
    launcher->applicationDidFinishLaunching({"l"});
    // The release check made at the start must be over first, as the item is off while an
    // operation runs.
    QTRY_VERIFY(!launcher->session().operation());

    QAction* verify = launcher->appMenu()->findChild<QAction*>("verifyAction");
    QVERIFY(verify);
    QCOMPARE(verify->text(), QString("Sprawdź pliki gry"));
    QVERIFY(verify->isEnabled());
    QSignalSpy finished(launcher.get(), &Launcher::operationFinished);
    verify->trigger();
    // Off the main thread: the window is still drawn and the item off until the end.
    QCOMPARE(lkText(*launcher, "statusTitle"), QString("Sprawdzanie plików gry…"));
    QVERIFY(!verify->isEnabled());
    QTRY_COMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(0).value<LKSession::Operation>(), LKSession::Operation::verify);
    QCOMPARE(lkText(*launcher, "statusTitle"), QString("Pliki gry są uszkodzone."));
    // One file of 307200 bytes makes 300 kB, at 1024 bytes to the kilobyte.
    QCOMPARE(lkText(*launcher, "statusNote"),
             QString("Zmienione: 1, brakujące: 0. Do ponownego pobrania: 300 kB."));
    // The check itself went well, so the icon is ok although damage was found; error is for a
    // check that could not be made, as below.
    QCOMPARE(lkControl<LKStateIcon>(*launcher, "statusIcon")->state(), LKStateIcon::State::ok);
    QVERIFY(verify->isEnabled());

    // Without a list the player is told to install again.
    QVERIFY(QFile::remove(fixture.gameDir() + "/" + lkFileListName));
    // The same launcher meets the missing list, so the list has to be looked up anew at each
    // check.
    verify->trigger();
    QTRY_COMPARE(finished.size(), 2);
    QCOMPARE(lkText(*launcher, "statusTitle"), QString("Nie można sprawdzić plików gry."));
    QCOMPARE(lkControl<LKStateIcon>(*launcher, "statusIcon")->state(), LKStateIcon::State::error);
}

void TestVerify::menuItemOffDuringUpdate()
{
    AppFixture& fixture = *m_fixture;
    // A stalled download keeps the update running for as long as the test needs it.
    fixture.publishStallingBuild();
    auto launcher = fixture.make();
    QVERIFY(installGame(fixture.baseDir()));
    launcher->applicationDidFinishLaunching({"l"});
    // Both conditions are needed: build() shows that the list was read, and no operation may be
    // running when update() is called.
    QTRY_VERIFY(launcher->build() && !launcher->session().operation());
    QAction* verify = launcher->appMenu()->findChild<QAction*>("verifyAction");
    QVERIFY(verify && verify->isEnabled());

    // An update holds the game folder: no check of its files meanwhile.
    QVERIFY(launcher->session().update(false));
    QVERIFY(!verify->isEnabled());
    // The menu item is only one way in; the session has to refuse by itself and must not count as
    // verifying.
    QVERIFY(!launcher->session().verifyFiles());
    QVERIFY(!launcher->session().verifying());
    launcher->cancelTapped();
    // The item comes back once the cancelled update has ended, which may be after the call
    // returns.
    QTRY_VERIFY(!launcher->busy());
    QVERIFY(verify->isEnabled());

    // And no update while a check runs.
    QVERIFY(launcher->session().verifyFiles());
    // The refused update must leave the running check alone: it still ends with its own result.
    QVERIFY(!launcher->session().update(false));
    QTRY_VERIFY(!launcher->session().verifying());
    QCOMPARE(lkText(*launcher, "statusTitle"), QString("Pliki gry są w porządku."));
}

void TestVerify::repairCommandLine_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("exitCode");
    // What the report lists as mended; empty both when nothing was broken and when the repair
    // failed.
    QTest::addColumn<QStringList>("repaired");
    QTest::newRow("a flipped byte") << "flip" << 0 << QStringList{"readme.txt"};
    QTest::newRow("intact") << "" << 0 << QStringList{};
    QTest::newRow("AppRun at 0644") << "mode" << 0 << QStringList{"Boiskor.app/AppRun"};
    // In this and the next row the damage is the same flipped byte; what differs is why the entry
    // cannot be fetched.
    QTest::newRow("the build is no longer published") << "gone" << 11 << QStringList{};
    QTest::newRow("the server ignores ranges") << "no ranges" << 11 << QStringList{};
    QTest::newRow("no game installed") << "not installed" << 1 << QStringList{};
}

// --repair as a process: the release check, then only the broken entries; where the repair
// cannot help, exit code 11 and --install then installs the same build again.
void TestVerify::repairCommandLine()
{
    QFETCH(QString, fault);
    QFETCH(int, exitCode);
    QFETCH(QStringList, repaired);
    AppFixture& fixture = *m_fixture;
    QTemporaryDir profile;
    const QString base = profile.filePath("data");
    const QString game = base + "/Boiskor";
    QByteArray zip;
    QVERIFY(installGame(base, &zip));
    // Shared with the fixture, so the test can read the recorded requests after the run.
    auto served = std::make_shared<LKServedArchive>();
    served->bytes = zip;
    served->etag = "\"z1\"";
    if (fault == "no ranges")
        served->ranges = LKServedArchive::Ranges::ignore;
    fixture.archives = {{"game.zip", {zip, 200, AppFixture::Archive::normal, served}}};
    // For "gone" the archive stays at the same name and only the uuid differs, so a repair has to
    // match the build, not the file name.
    fixture.index = lkTestIndex({lkTestBuild(fault == "gone" ? "b-other" : "b-uuid",
                                             "2026-10-18T08:24:00Z", "game.zip", zip.size())});
    // A small file: more than half of the game broken takes a whole installation.
    if (fault == "mode")
        QVERIFY(QFile::setPermissions(game + "/Boiskor.app/AppRun",
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                          QFile::ReadOther));
    else if (fault == "not installed")
        QVERIFY(QDir(game).removeRecursively());
    else if (!fault.isEmpty())
        QVERIFY(rewrite(game + "/readme.txt", flipped("czytaj")));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(name);
    for (const char* name : {"CONFIG", "DATA", "STATE", "CACHE"})
        env.insert(QString("XDG_%1_HOME").arg(name), profile.filePath(QString(name).toLower()));
    env.insert("XDG_RUNTIME_DIR", profile.path());
    // Unlike --verify, a repair asks the server, so the child is given the fixture's address and
    // the certificate file to accept it.
    env.insert("BOISKOR_LAUNCHER_SERVER", fixture.serverUrl());
    env.insert("BOISKOR_LAUNCHER_CA_FILE", fixture.caFile());
    const QString binary = qEnvironmentVariable("LK_TEST_BINARY_DIR") + "/src/app/boiskor-launcher";
    const LKProcessResult run = lkRunProcess(binary, {"--repair", "--json"}, env, 60000);
    QVERIFY2(run.exitCode == exitCode, qPrintable(run.out + run.err));
    const QJsonObject o = QJsonDocument::fromJson(run.out.toUtf8()).object();
    QCOMPARE(o.value("command").toString(), QString("repair"));
    QCOMPARE(o.value("exitCode").toInt(), exitCode);
    QCOMPARE(o.value("repaired").toVariant().toStringList(), repaired);
    // True only where a full installation is the way out; with no game installed the exit code is
    // 1 and this stays false.
    QCOMPARE(o.value("needsInstall").toBool(), exitCode == 11);
    if (fault == "not installed") {
        // Nothing to repair is an error of its own, not the damage only --install mends.
        QCOMPARE(o.value("ok").toBool(), false);
        QCOMPARE(o.value("title").toString(), statusText::notInstalled);
        QVERIFY2(o.value("note").toString().contains("--install"), qPrintable(run.out));
        QVERIFY(!QFileInfo::exists(game));
        return;
    }
    if (exitCode == 11) {
        QCOMPARE(o.value("title").toString(), QString("Nie da się naprawić plików gry."));
        QVERIFY2(o.value("note").toString().contains("--install"), qPrintable(run.out));
        QCOMPARE(readFile(game + "/readme.txt"), flipped("czytaj")); // untouched
    } else {
        QCOMPARE(readFile(game + "/readme.txt"), QByteArray("czytaj"));
        // The directory's tail and the one entry: less than the archive; for a mode, nothing.
        QVERIFY(o.value("bytesFetched").toInteger() <
                (fault.isEmpty() || fault == "mode" ? 1 : zip.size()));
        if (fault == "mode") {
            // The mode is put right on the disk alone, without asking for the archive at all.
            QCOMPARE(served->requests.size(), 0);
            QVERIFY(QFileInfo(game + "/Boiskor.app/AppRun").isExecutable());
        }
    }
    // Only this row goes on: its list still names the same build and a whole download needs no
    // ranges. For "gone" the list holds another build.
    if (fault != "no ranges")
        return;
    // The same build, installed again as a whole.
    const LKProcessResult install = lkRunProcess(binary, {"--install"}, env, 60000);
    QVERIFY2(install.exitCode == 0, qPrintable(install.out + install.err));
    QCOMPARE(readFile(game + "/readme.txt"), QByteArray("czytaj"));
}

void TestVerify::repairMenuItem()
{
    AppFixture& fixture = *m_fixture;
    auto launcher = fixture.make();
    QByteArray zip;
    QVERIFY(installGame(fixture.baseDir(), &zip));
    auto served = std::make_shared<LKServedArchive>();
    served->bytes = zip;
    served->etag = "\"z1\"";
    fixture.archives = {{"game.zip", {zip, 200, AppFixture::Archive::normal, served}}};
    fixture.index =
        lkTestIndex({lkTestBuild("b-uuid", "2026-10-18T08:24:00Z", "game.zip", zip.size())});
    // Broken before the start, but the launcher learns of it only from a check, which is why
    // repair is off at first.
    QVERIFY(rewrite(fixture.gameDir() + "/readme.txt", flipped("czytaj")));
    launcher->applicationDidFinishLaunching({"l"});
    QTRY_VERIFY(launcher->build() && !launcher->session().operation());

    QAction* repair = launcher->appMenu()->findChild<QAction*>("repairAction");
    QVERIFY(repair);
    QCOMPARE(repair->text(), QString("Napraw pliki gry"));
    QVERIFY(!repair->isEnabled()); // nothing found damaged yet
    // Counts over the whole test: check, repair, check, failed repair, installation, which gives
    // the sizes 1 to 5 waited for below.
    QSignalSpy finished(launcher.get(), &Launcher::operationFinished);
    launcher->appMenu()->findChild<QAction*>("verifyAction")->trigger();
    QTRY_COMPARE(finished.size(), 1);
    QVERIFY(repair->isEnabled());

    repair->trigger();
    QCOMPARE(lkText(*launcher, "statusTitle"), QString("Naprawianie plików gry…"));
    QVERIFY(!repair->isEnabled());
    QTRY_COMPARE(finished.size(), 2);
    QCOMPARE(finished.at(1).at(0).value<LKSession::Operation>(), LKSession::Operation::repair);
    QCOMPARE(lkText(*launcher, "statusTitle"), QString("Naprawiono pliki gry."));
    // The directory's tail and the one entry, in kilobytes.
    QVERIFY2(QRegularExpression("^Pobrano ponownie plików: 1 \\(6\\d kB\\)\\.$")
                 .match(lkText(*launcher, "statusNote"))
                 .hasMatch(),
             qPrintable(lkText(*launcher, "statusNote")));
    QCOMPARE(readFile(fixture.gameDir() + "/readme.txt"), QByteArray("czytaj"));
    QVERIFY(!repair->isEnabled()); // mended

    // A server without ranges: the update button offers the same build again.
    served->ranges = LKServedArchive::Ranges::ignore;
    // Deleted this time rather than changed, so that the file's absence afterwards shows that the
    // failed repair did not put it back.
    QVERIFY(QFile::remove(fixture.gameDir() + "/readme.txt"));
    launcher->appMenu()->findChild<QAction*>("verifyAction")->trigger();
    QTRY_COMPARE(finished.size(), 3);
    repair->trigger();
    QTRY_COMPARE(finished.size(), 4);
    QCOMPARE(lkText(*launcher, "statusTitle"), QString("Nie da się naprawić plików gry."));
    QVERIFY(!QFile::exists(fixture.gameDir() + "/readme.txt"));
    // The uuid on the server equals the installed one, which by itself would mean no update; the
    // failed repair is what brings the offer.
    QVERIFY(launcher->session().offersUpdate());
    launcher->checkTapped();
    QTRY_VERIFY(!launcher->busy() && finished.size() == 5);
    QCOMPARE(readFile(fixture.gameDir() + "/readme.txt"), QByteArray("czytaj"));
    // The offer ends once the whole build is in place again.
    QVERIFY(!launcher->session().offersUpdate());
}

QTEST_MAIN(TestVerify)
#include "tst_verify.moc"
