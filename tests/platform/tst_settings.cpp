/*
 * Checks how LKSettings reads and writes an INI file, including files edited by hand. The
 * data-driven tests write raw text to a temporary file and read one setting through a new object.
 * The others write through one object and read through another, so the value has to pass through
 * the file.
 */
#include "platform/settings.h"

#include <QTemporaryDir>
#include <QTest>

class TestSettings : public QObject
{
    Q_OBJECT
private slots:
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
    QTest::newRow("absent") << QByteArray() << true;
    QTest::newRow("false") << QByteArray("auto=false\n") << false;
    QTest::newRow("true") << QByteArray("auto=true\n") << true;
    // Updates stay on unless the text is "false": an unknown word, 0 or an empty value all leave
    // them on.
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
    // The first row adds nothing after the section header, which gives a file without the key.
    file.write("[General]\n" + ini);
    file.close();
    QCOMPARE(LKSettings(path).autoUpdate(), expected);
}

void TestSettings::autoWrittenReadsBack()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("settings.ini");
    // The temporary object is destroyed at the end of the statement, so the value is on disk
    // before the next line opens the file.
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
    // A second object writes while the first stays open; the first has to notice the change
    // instead of answering from what it read earlier.
    LKSettings(path).setBaseDir("/tmp/some folder/ą");
    QCOMPARE(settings.baseDir(), QString("/tmp/some folder/ą")); // read on every call
}

void TestSettings::baseDirWrittenByHand_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("expected");
    // QSettings takes an unquoted comma in an INI file as a list separator, which would split this
    // path in two; the text must come back whole, with the space after the comma.
    QTest::newRow("comma") << QByteArray("[General]\nbaseDir=/home/ola/Gry, nowe\n")
                           << "/home/ola/Gry, nowe";
    QTest::newRow("comma without space") << QByteArray("[General]\nbaseDir=/a,b,c\n") << "/a,b,c";
    QTest::newRow("quoted comma") << QByteArray("[General]\nbaseDir=\"/a, b\"\n") << "/a, b";
    // The same key stands before and after the right section, so a search through the raw text
    // must keep to [General].
    QTest::newRow("other sections ignored")
        << QByteArray("[Other]\nbaseDir=/x,y\n[General]\nbaseDir=/a,b\n[More]\nbaseDir=/z,w\n")
        << "/a,b";
    // The tilde comes back as written; the setting does not expand it.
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

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
