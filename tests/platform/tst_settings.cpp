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
};

void TestSettings::autoUpdate_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<bool>("expected");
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
    LKSettings(path).setBaseDir("/tmp/some folder/ą");
    QCOMPARE(settings.baseDir(), QString("/tmp/some folder/ą")); // read on every call
}

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
