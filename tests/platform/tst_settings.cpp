/*
 * Tests how LKSettings keeps the auto-update flag and the base folder in an ini file. Most tests
 * write the file by hand or through one object and read it through another, so what counts is the
 * stored text. The user-file test instead puts a FIFO, a link or a folder at the user's own
 * settings path and expects one object to remember its settings while what stands there stays as
 * it was.
 */
#include "platform/settings.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

class TestSettings : public QObject
{
    Q_OBJECT
private slots:
    void userFileNotRegular_data();
    void userFileNotRegular();
    void autoUpdate_data();
    void autoUpdate();
    void autoWrittenReadsBack();
    void baseDir();
    void baseDirWrittenByHand_data();
    void baseDirWrittenByHand();
};

void TestSettings::autoUpdate_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<bool>("expected");
    // In these rows only the text "false" turns updates off. Even 0, which a plain conversion to
    // bool takes as false, leaves them on.
    QTest::newRow("absent") << QByteArray() << true;
    QTest::newRow("false") << QByteArray("auto=false\n") << false;
    QTest::newRow("true") << QByteArray("auto=true\n") << true;
    QTest::newRow("other text") << QByteArray("auto=nope\n") << true;
    QTest::newRow("number") << QByteArray("auto=0\n") << true;
    QTest::newRow("empty") << QByteArray("auto=\n") << true;
}

void TestSettings::autoUpdate()
{
    QFETCH(QByteArray, ini);
    QFETCH(bool, expected);
    QTemporaryDir dir;
    const QString path = dir.filePath("settings.ini");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // QSettings files keys that have no group under [General]. The "absent" row leaves the section
    // with no key in it.
    file.write("[General]\n" + ini);
    file.close();
    QCOMPARE(LKSettings(path).autoUpdate(), expected);
}

void TestSettings::autoWrittenReadsBack()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("settings.ini");
    LKSettings(path).setAutoUpdate(false);
    QCOMPARE(LKSettings(path).autoUpdate(), false); // a fresh store reads the file's text
    LKSettings(path).setAutoUpdate(true);
    QCOMPARE(LKSettings(path).autoUpdate(), true);
}

void TestSettings::baseDir()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("settings.ini");
    LKSettings settings(path);
    QCOMPARE(settings.baseDir(), QString());
    // Written through a second object while the first still lives; the first must see the change,
    // non-ASCII letter included.
    LKSettings(path).setBaseDir("/tmp/some folder/ą");
    QCOMPARE(settings.baseDir(), QString("/tmp/some folder/ą")); // read on every call
}

void TestSettings::baseDirWrittenByHand_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("expected");
    // QSettings reads an unquoted value with commas as a list and drops the space after the comma,
    // so joining the list again could not give this path back.
    QTest::newRow("comma") << QByteArray("[General]\nbaseDir=/home/ola/Gry, nowe\n")
                           << "/home/ola/Gry, nowe";
    QTest::newRow("comma without space") << QByteArray("[General]\nbaseDir=/a,b,c\n") << "/a,b,c";
    QTest::newRow("quoted comma") << QByteArray("[General]\nbaseDir=\"/a, b\"\n") << "/a, b";
    // The same key stands in a section before and one after; neither may win over [General].
    QTest::newRow("other sections ignored")
        << QByteArray("[Other]\nbaseDir=/x,y\n[General]\nbaseDir=/a,b\n[More]\nbaseDir=/z,w\n")
        << "/a,b";
    // The tilde comes back as written, not expanded to the home folder.
    QTest::newRow("home") << QByteArray("[General]\nbaseDir=~/Gry\n") << "~/Gry";
    QTest::newRow("plain") << QByteArray("[General]\nbaseDir=/a b\n") << "/a b";
}

void TestSettings::baseDirWrittenByHand()
{
    QFETCH(QByteArray, ini);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    const QString path = dir.filePath("settings.ini");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(ini);
    file.close();
    QCOMPARE(LKSettings(path).baseDir(), expected);
}

void TestSettings::userFileNotRegular_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("fifo") << "fifo";
    QTest::newRow("link") << "link";
    QTest::newRow("folder") << "folder";
}

// Whatever stands at the settings file's name, the launcher starts (a FIFO never blocks it)
// and keeps its settings for the run, never writing through a link.
void TestSettings::userFileNotRegular()
{
    QFETCH(QString, kind);
    // QSettings keeps the user's folder it saw first: one for the whole run.
    static QTemporaryDir dir;
    // Has to be set before the path is asked for, as the path depends on it.
    qputenv("XDG_CONFIG_HOME", dir.filePath("config").toUtf8());
    const QString path = lkUserSettingsPath();
    QCOMPARE(path, QSettings("Boiskor", "Boiskor Launcher").fileName());
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    // Holds the opposite of what is set below, so a write through the link would show in its text.
    const QString outside = dir.filePath("outside.txt");
    QFile file(outside);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("[General]\nauto=true\n") > 0);
    file.close();
    if (kind == "fifo")
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
    else if (kind == "link")
        QVERIFY(QFile::link(outside, path));
    else
        QVERIFY(QDir().mkpath(path));

    LKSettings settings;
    settings.setAutoUpdate(false);
    settings.setBaseDir("/gry");
    QCOMPARE(settings.autoUpdate(), false);
    QCOMPARE(settings.baseDir(), QString("/gry"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("[General]\nauto=true\n"));
    struct stat st = {};
    // lstat, because stat would follow the link and report the regular file behind it.
    QVERIFY(::lstat(QFile::encodeName(path).constData(), &st) == 0);
    QCOMPARE(kind == "fifo"   ? S_ISFIFO(st.st_mode)
             : kind == "link" ? S_ISLNK(st.st_mode)
                              : S_ISDIR(st.st_mode),
             true);
    // remove() unlinks a FIFO or the link itself but fails on a folder, which the second call
    // clears. The next row needs the name free.
    QVERIFY(QFile::remove(path) || QDir(path).removeRecursively());
    qunsetenv("XDG_CONFIG_HOME");
}

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
