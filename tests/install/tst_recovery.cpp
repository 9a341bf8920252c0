#include "install/recovery.h"
#include "platform/files.h"
#include "platform/swap.h"
#include "testtree.h"
#include "tmpfs.h"

#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

// A swap that died between its two moves left the previous game only at ".Boiskor-old".
// Recovery moves it back; where that fails, the only copy must stay.
class TestRecovery : public QObject
{
    Q_OBJECT
private slots:
    void previousGameKept_data();
    void previousGameKept();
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

QTEST_GUILESS_MAIN(TestRecovery)
#include "tst_recovery.moc"
