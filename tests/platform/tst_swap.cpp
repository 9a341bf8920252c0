#include "platform/files.h"
#include "platform/swap.h"
#include "testtree.h"
#include "tmpfs.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>

// The swap asked for as one atomic exchange, on a file system that has the exchange and on
// one that refuses it (bindfs, a real FUSE file system): there the two moves must do it.
class TestSwap : public QObject
{
    Q_OBJECT
private slots:
    void exchangeOrMoves_data();
    void exchangeOrMoves();
};

void TestSwap::exchangeOrMoves_data()
{
    QTest::addColumn<bool>("fuse");
    QTest::addColumn<bool>("newPresent");
    QTest::addColumn<QStringList>("checkpoints"); // the moments the swap went through
    QTest::addColumn<QByteArray>("expectedGame"); // AppRun afterwards
    QTest::newRow("exchange") << false << true << QStringList{"after-exchange"}
                              << QByteArray("new game");
    QTest::newRow("no exchange: two moves")
        << true << true << QStringList{"between-moves"} << QByteArray("new game");
    // A real error is no reason to fall back: nothing moves.
    QTest::newRow("no exchange, new folder missing")
        << true << false << QStringList{} << QByteArray("old game");
}

void TestSwap::exchangeOrMoves()
{
    QFETCH(bool, fuse);
    QFETCH(bool, newPresent);
    QFETCH(QStringList, checkpoints);
    QFETCH(QByteArray, expectedGame);
    QTemporaryDir local;
    std::optional<LKFuseFolder> fuseFolder;
    QString base = local.path();
    if (fuse) {
        fuseFolder.emplace();
        if (!fuseFolder->ready())
            return;
        base = fuseFolder->path();
    }
    const QDir dir(base);
    const QString game = dir.filePath("Boiskor"), fresh = dir.filePath(".Boiskor-new"),
                  old = dir.filePath(".Boiskor-old");
    lkWriteTree(game, {{"Boiskor.app/AppRun", "old game"}, {"saves/mine.txt", "mine"}});
    if (newPresent)
        lkWriteTree(fresh, {{"Boiskor.app/AppRun", "new game"}});

    QStringList seen;
    LKError error;
    const bool ok = lkSwapFolders(fresh, game, old, LKSwapMode::exchange, &error,
                                  [&](const char* point) { seen << point; });

    QCOMPARE(seen, checkpoints);
    QCOMPARE(ok, newPresent);
    QCOMPARE(lkReadTree(game).value("Boiskor.app/AppRun"), expectedGame);
    if (ok) {
        QCOMPARE(lkReadTree(old).value("saves/mine.txt"), QByteArray("mine"));
        QVERIFY(!lkEntryExists(fresh));
    } else {
        QCOMPARE(error, lkPosixError(ENOENT, fresh));
        QCOMPARE(lkReadTree(game).value("saves/mine.txt"), QByteArray("mine"));
        QVERIFY(!lkEntryExists(old));
    }
}

QTEST_GUILESS_MAIN(TestSwap)
#include "tst_swap.moc"
