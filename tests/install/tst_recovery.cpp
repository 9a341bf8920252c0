#include "install/check/verify.h"
#include "install/place/filelist.h"
#include "install/place/recovery.h"
#include "install/recoveratstartup.h"
#include "platform/files.h"
#include "platform/swap.h"
#include "testtree.h"
#include "tmpfs.h"

#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

// A swap that died between its two moves left the previous game only at ".Boiskor-old".
// Recovery moves it back; where that fails, the only copy must stay.
class TestRecovery : public QObject
{
    Q_OBJECT
private slots:
    void previousGameKept_data();
    void previousGameKept();
    void replacingWriteLeftovers_data();
    void replacingWriteLeftovers();
};

namespace {

const LKTree previousGame{
    {"Boiskor.app", "<dir>"},
    {"Boiskor.app/AppRun", "old game"},
    {"saves", "<dir>"},
    {"saves/mine.txt", "the player's own file"},
    {".launcher.json", R"({"uuid":"old","buildTime":"2026-10-12T12:32:00Z"})"},
};

// Everything below dir open to anyone, so that only the base folder's own permissions
// decide what the unprivileged recovery may do.
void openUp(const QString& dir)
{
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        ::chmod(QFile::encodeName(path).constData(), it.fileInfo().isDir() ? 0777 : 0666);
    }
}

// The names of the files made in dir while work runs, as inotify saw them.
QStringList filesMadeIn(const QString& dir, const std::function<void()>& work)
{
    QStringList made;
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0 || ::inotify_add_watch(fd, QFile::encodeName(dir).constData(), IN_CREATE) < 0)
        return made;
    work();
    alignas(inotify_event) char buffer[16384];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if (event->len > 0)
                made << QFile::decodeName(event->name);
            at += sizeof(inotify_event) + event->len;
        }
    }
    ::close(fd);
    return made;
}

} // namespace

void TestRecovery::previousGameKept_data()
{
    QTest::addColumn<bool>("baseWritable"); // whether the game can be moved back
    QTest::newRow("moved back") << true;
    QTest::newRow("moving back fails") << false;
}

void TestRecovery::previousGameKept()
{
    QFETCH(bool, baseWritable);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
    const LKLocation where = lkLocation(dir.filePath("base"));
    lkWriteTree(where.oldDir, previousGame);
    openUp(where.baseDir);
    const QByteArray base = QFile::encodeName(where.baseDir);
    QVERIFY(::chmod(base.constData(), baseWritable ? 0777 : 0555) == 0);

    // Recovery runs as an unprivileged user: root could move the folder anyway.
    const int result = lkRunUnprivileged([&] {
        lkRecoverFolders(where);
        return 0;
    });
    ::chmod(base.constData(), 0755);
    QCOMPARE(result, 0);

    if (baseWritable) {
        QCOMPARE(lkReadTree(where.gameDir), previousGame);
        QVERIFY(!lkEntryExists(where.oldDir));
    } else {
        QVERIFY(!lkEntryExists(where.gameDir));
        QCOMPARE(lkReadTree(where.oldDir), previousGame);
    }
}

void TestRecovery::replacingWriteLeftovers_data()
{
    QTest::addColumn<QString>("folder"); // relative to the base folder
    QTest::addColumn<QString>("name");   // the file the replacing write was writing
    QTest::newRow("the list in the game folder") << "Boiskor"
                                                 << ".launcher-files.json";
    QTest::newRow("the repair's journal") << ".Boiskor-launcher"
                                          << "repair.journal";
    QTest::newRow("the repair's checkpoint") << ".Boiskor-launcher"
                                             << "repair.checkpoint";
    QTest::newRow("the repair mark") << ".Boiskor-launcher"
                                     << "repair-needs-install";
}

// A kill inside the durable replacing write, before or after its file is complete, leaves
// the temporary file under the name the write gave it: verify never lists it, and the next
// start removes it, leaving the player's look-alikes alone.
void TestRecovery::replacingWriteLeftovers()
{
    QFETCH(QString, folder);
    QFETCH(QString, name);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const LKLocation where = lkLocation(dir.filePath("base"));
    const QByteArray record = R"({"uuid":"b-1","buildTime":"2026-10-12T12:32:00Z"})";
    const LKTree player{{"saves", "<dir>"},
                        {"saves/..launcher-files.json.0123456789ab.tmp", "the player's"},
                        {".notes.txt.0123456789ab.tmp", "the player's"},
                        {"..launcher-files.json.tmp", "the player's"}};
    LKTree game = player;
    game.insert("Boiskor.app", "<dir>");
    game.insert("Boiskor.app/AppRun", "#!/bin/sh\n");
    game.insert(".launcher.json", record);
    lkWriteTree(where.gameDir, game);
    QCOMPARE(lkWriteFileList(where.gameDir, {"b-1", {}}), 0);
    QVERIFY(QDir().mkpath(where.launcherDir));

    // The write's own temporary names, each planted as a kill leaves it: empty (before the
    // first byte) or whole (before the rename).
    const QString at = where.baseDir + '/' + folder;
    QStringList temporaries;
    for (const QByteArray& content : {QByteArray(), QByteArray("{\"whole\":true}")}) {
        const QStringList made = filesMadeIn(
            at, [&] { QCOMPARE(lkWriteFileReplacing(at + '/' + name, content, true), 0); });
        QCOMPARE(made.size(), 1);
        QVERIFY(made.first() != name);
        lkWriteTree(at, {{made.first(), content}});
        temporaries << made.first();
    }
    QCOMPARE(lkWriteFileList(where.gameDir, {"b-1", {}}), 0); // the row's write replaced it
    // A link under such a name is not ours to remove.
    const QString link = at + "/." + name + ".00000000000f.tmp";
    QVERIFY(QFile::link(dir.filePath("elsewhere"), link));

    // The list is empty, so the application counts as extra.
    QCOMPARE(lkVerifyGame(where).extra,
             QStringList({"..launcher-files.json.tmp", ".notes.txt.0123456789ab.tmp",
                          "Boiskor.app/AppRun", "saves/..launcher-files.json.0123456789ab.tmp"}));
    lkRecoverAtStartup(where, {});
    for (const QString& temporary : temporaries)
        QVERIFY2(!lkEntryExists(at + '/' + temporary), qPrintable(temporary));
    QVERIFY(lkIsLink(link));
    QVERIFY(QFile::remove(link));
    const LKTree now = lkReadTree(where.gameDir);
    for (auto it = game.cbegin(); it != game.cend(); ++it)
        QCOMPARE(now.value(it.key()), it.value());
}

QTEST_GUILESS_MAIN(TestRecovery)
#include "tst_recovery.moc"
