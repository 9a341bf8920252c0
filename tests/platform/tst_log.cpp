#include "platform/log.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

QStringList lines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

} // namespace

class TestLog : public QObject
{
    Q_OBJECT
private slots:
    void writesTimestampedLinesForTheOwnerOnly();
    void rotates_data();
    void rotates();
    void stopsWithTheSink();
    void folderThatCannotBeMadeLeavesStderr();
    void pathFollowsStateHome_data();
    void pathFollowsStateHome();
};

void TestLog::writesTimestampedLinesForTheOwnerOnly()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("state/Boiskor/launcher.log");
    {
        LKLogSink sink(path, false);
        QVERIFY(sink.isOpen());
        qCInfo(lkLog) << "Download started:" << 42;
        qCDebug(lkLog) << "not for the file";
        qWarning("two\nlines");
    }
    const QStringList written = lines(path);
    QCOMPARE(written.size(), 3);
    const QString stamp = "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z ";
    QVERIFY2(QRegularExpression(stamp + "INFO boiskor: Download started: 42$")
                 .match(written[0])
                 .hasMatch(),
             qPrintable(written[0]));
    QVERIFY2(QRegularExpression(stamp + "WARNING two$").match(written[1]).hasMatch(),
             qPrintable(written[1]));
    QCOMPARE(written[2], QString("    lines")); // a continuation, not a new entry
    QCOMPARE(QFile::permissions(path) & (QFile::ReadGroup | QFile::ReadOther),
             QFile::Permissions());

    // A second run appends.
    {
        LKLogSink sink(path, false);
        qCInfo(lkLog) << "again";
    }
    QCOMPARE(lines(path).size(), 4);
}

void TestLog::rotates_data()
{
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<int>("messages");
    QTest::addColumn<bool>("rotated");

    QTest::newRow("fits") << qint64(100000) << 50 << false;
    QTest::newRow("once over") << qint64(4000) << 50 << true;
    QTest::newRow("many times over") << qint64(1000) << 400 << true;
}

void TestLog::rotates()
{
    QFETCH(qint64, maxBytes);
    QFETCH(int, messages);
    QFETCH(bool, rotated);
    QTemporaryDir dir;
    const QString path = dir.filePath("launcher.log");
    {
        LKLogSink sink(path, false, maxBytes);
        for (int i = 0; i < messages; ++i)
            qCInfo(lkLog).noquote()
                << "message" << QString::number(i).rightJustified(4, '0') << QString(40, 'x');
    }
    QVERIFY(QFileInfo(path).size() <= maxBytes);
    QCOMPARE(QFile::exists(path + ".1"), rotated);
    QVERIFY(!QFile::exists(path + ".2")); // one older file, never a growing pile
    // The newest message is in the current file, and the two files continue each other.
    const QStringList current = lines(path);
    QVERIFY(current.last().contains(QString("message %1 ").arg(messages - 1, 4, 10, QChar('0'))));
    if (rotated) {
        QVERIFY(QFileInfo(path + ".1").size() <= maxBytes);
        const QStringList older = lines(path + ".1");
        const int lastOlder = older.last().section(' ', 4, 4).toInt();
        const int firstCurrent = current.first().section(' ', 4, 4).toInt();
        QCOMPARE(firstCurrent, lastOlder + 1);
    } else {
        QCOMPARE(current.size(), messages);
    }
}

void TestLog::stopsWithTheSink()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("launcher.log");
    {
        LKLogSink sink(path, false);
        qCInfo(lkLog) << "kept";
    }
    qCInfo(lkLog) << "after";
    QCOMPARE(lines(path).size(), 1);
}

void TestLog::folderThatCannotBeMadeLeavesStderr()
{
    QTemporaryDir dir;
    QFile blocker(dir.filePath("state"));
    QVERIFY(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
    blocker.close();
    LKLogSink sink(dir.filePath("state/Boiskor/launcher.log"), true);
    QVERIFY(!sink.isOpen());
    qCInfo(lkLog) << "still fine";
}

void TestLog::pathFollowsStateHome_data()
{
    QTest::addColumn<QByteArray>("stateHome"); // empty: unset
    QTest::addColumn<QString>("expected");
    const QString home = QDir::homePath();
    QTest::newRow("unset") << QByteArray() << home + "/.local/state/Boiskor/launcher.log";
    QTest::newRow("absolute") << QByteArray("/srv/state") << "/srv/state/Boiskor/launcher.log";
    QTest::newRow("relative is ignored")
        << QByteArray("state") << home + "/.local/state/Boiskor/launcher.log";
}

void TestLog::pathFollowsStateHome()
{
    QFETCH(QByteArray, stateHome);
    QFETCH(QString, expected);
    const QByteArray saved = qgetenv("XDG_STATE_HOME");
    if (stateHome.isEmpty())
        qunsetenv("XDG_STATE_HOME");
    else
        qputenv("XDG_STATE_HOME", stateHome);
    const QString path = lkLogFilePath();
    qputenv("XDG_STATE_HOME", saved);
    QCOMPARE(path, expected);
}

QTEST_GUILESS_MAIN(TestLog)
#include "tst_log.moc"
