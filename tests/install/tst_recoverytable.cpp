#include "install/place/location.h"
#include "install/place/record.h"
#include "install/place/recovery.h"
#include "testtree.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A complete game: its application and a readable record; tag tells the copies apart.
LKTree completeGame(const QByteArray& tag)
{
    return {{"Boiskor.app", "<dir>"},
            {"Boiskor.app/AppRun", "#!/bin/sh\n# " + tag + "\n"},
            {"mapa.dat", tag},
            {".launcher.json", R"({"uuid":")" + tag + R"(","buildTime":"2026-10-12T12:32:00Z"})"}};
}

// An unpacking cut short: the application without its record.
LKTree incompleteGame(const QByteArray& tag)
{
    return {{"Boiskor.app", "<dir>"}, {"Boiskor.app/AppRun", "#!/bin/sh\n# " + tag + "\n"}};
}

const LKTree playersFolder = {{"Zdjęcia", "<dir>"}, {"Zdjęcia/lato.jpg", "jpeg"}};

// The part of a tree below the top-level name.
LKTree below(const LKTree& tree, const QString& name)
{
    LKTree part;
    const QString prefix = name + u'/';
    for (auto it = tree.begin(); it != tree.end(); ++it) {
        if (it.key().startsWith(prefix))
            part.insert(it.key().mid(prefix.size()), it.value());
    }
    return part;
}

} // namespace

// Start-up recovery over every state an interruption, a crash or the player can leave: no
// complete game is ever lost, and nothing of the player's is touched.
class TestRecoveryTable : public QObject
{
    Q_OBJECT
private slots:
    void recovers_data();
    void recovers();
};

void TestRecoveryTable::recovers_data()
{
    QTest::addColumn<QString>("game");
    QTest::addColumn<QString>("old");
    QTest::addColumn<QString>("fresh");
    const QStringList games = {"missing", "empty",    "file",      "link",
                               "player",  "complete", "incomplete"};
    const QStringList kept = {"missing", "complete", "incomplete"};
    for (const QString& game : games)
        for (const QString& old : kept)
            for (const QString& fresh : kept)
                QTest::addRow("Boiskor %s, old %s, new %s", qPrintable(game), qPrintable(old),
                              qPrintable(fresh))
                    << game << old << fresh;
}

void TestRecoveryTable::recovers()
{
    QFETCH(QString, game);
    QFETCH(QString, old);
    QFETCH(QString, fresh);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const LKLocation where = lkLocation(dir.filePath("base"));
    QVERIFY(QDir().mkpath(where.baseDir));
    const QString outside = dir.filePath("player");
    lkWriteTree(outside, playersFolder);

    if (game == "empty") {
        QVERIFY(QDir().mkpath(where.gameDir));
    } else if (game == "file") {
        QFile file(where.gameDir);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("the player's file");
    } else if (game == "link") {
        QVERIFY(QFile::link(outside, where.gameDir));
    } else if (game == "player") {
        lkWriteTree(where.gameDir, playersFolder);
    } else if (game == "complete") {
        lkWriteTree(where.gameDir, completeGame("game"));
    } else if (game == "incomplete") {
        lkWriteTree(where.gameDir, incompleteGame("game"));
    }
    const auto place = [](const QString& path, const QString& state, const QByteArray& tag) {
        if (state == "complete")
            lkWriteTree(path, completeGame(tag));
        else if (state == "incomplete")
            lkWriteTree(path, incompleteGame(tag));
    };
    place(where.oldDir, old, "old");
    place(where.newDir, fresh, "new");
    lkWriteTree(where.stagingDir, incompleteGame("staging"));

    const LKTree before = lkReadTree(where.baseDir);
    const QString notice = lkRecoverFolders(where);
    const LKTree after = lkReadTree(where.baseDir);
    const LKTree nowGame = below(after, "Boiskor");

    // No complete game is lost: one of them stands in place, or, where something of the
    // player's holds the name, each stays where it was.
    QList<LKTree> complete;
    for (const char* name : {"Boiskor", ".Boiskor-old", ".Boiskor-new"}) {
        const LKTree tree = below(before, name);
        if (lkDecodeInstalled(tree.value(".launcher.json")) && tree.contains("Boiskor.app/AppRun"))
            complete.append(tree);
    }
    const bool notOurs = game == "file" || game == "link" || game == "player";
    if (notOurs) {
        QCOMPARE(below(after, ".Boiskor-old"), below(before, ".Boiskor-old"));
        if (fresh == "complete") // an incomplete one is an unpacking cut short, and goes
            QCOMPARE(below(after, ".Boiskor-new"), below(before, ".Boiskor-new"));
    } else if (!complete.isEmpty()) {
        QVERIFY(complete.contains(nowGame));
    }

    // Nothing of the player's is touched.
    QCOMPARE(lkReadTree(outside), playersFolder);
    if (notOurs) {
        QCOMPARE(after.value("Boiskor"), before.value("Boiskor"));
        QCOMPARE(nowGame, below(before, "Boiskor"));
    }

    // A complete game stands in place whenever one was there to put there; the previous
    // one comes first.
    const bool replaceable = game == "missing" || game == "empty" || game == "incomplete";
    const bool available = old == "complete" || fresh == "complete";
    if (game == "complete")
        QCOMPARE(nowGame, completeGame("game"));
    else if (replaceable && available)
        QCOMPARE(nowGame, completeGame(old == "complete" ? "old" : "new"));
    else if (game != "missing" || !available)
        QCOMPARE(nowGame, below(before, "Boiskor"));
    QVERIFY(!after.contains(".Boiskor-staging"));

    // Once a complete game is in place, nothing of the attempt is left; otherwise the player
    // is told where the game waits.
    if (lkDecodeInstalled(nowGame.value(".launcher.json"))) {
        QVERIFY(!after.contains(".Boiskor-old"));
        QVERIFY(!after.contains(".Boiskor-new"));
        QVERIFY(notice.isEmpty());
    } else if (available && !replaceable) {
        QVERIFY(notice.contains(QDir::toNativeSeparators(where.gameDir)));
    }
}

QTEST_GUILESS_MAIN(TestRecoveryTable)
#include "tst_recoverytable.moc"
