#include "platform/files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

// The copy every copy of a file goes through (a delta's copy where a link cannot serve, a move
// across file systems), and the names of an open folder.
class TestFiles : public QObject
{
    Q_OBJECT
private slots:
    void copiesData_data();
    void copiesData();
    void namesOfAFolder();

private:
    QTemporaryDir m_dir;
};

namespace {

QByteArray pattern(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + i / 4099) & 0xff);
    return bytes;
}

} // namespace

void TestFiles::copiesData_data()
{
    QTest::addColumn<qint64>("size");  // of the source
    QTest::addColumn<qint64>("asked"); // what the copy is told it is
    QTest::addColumn<int>("result");
    QTest::newRow("empty") << qint64(0) << qint64(0) << 0;
    QTest::newRow("one byte") << qint64(1) << qint64(1) << 0;
    QTest::newRow("more than one piece")
        << qint64((8 << 20) * 2 + 12345) << qint64((8 << 20) * 2 + 12345) << 0;
    QTest::newRow("shorter than it was") << qint64(5000) << qint64(6000) << EIO;
    QTest::newRow("longer than it was") << qint64(6000) << qint64(5000) << EIO;
}

void TestFiles::copiesData()
{
    QFETCH(qint64, size);
    QFETCH(qint64, asked);
    QFETCH(int, result);
    const QByteArray content = pattern(size);
    const QString from = m_dir.filePath("from.bin");
    const QString to = m_dir.filePath("to.bin");
    QFile::remove(to);
    {
        QFile file(from);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(content), size);
    }
    const int in = ::open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(QFile::encodeName(to).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    QVERIFY(in >= 0 && out >= 0);
    QList<qint64> told;
    const int copied = lkCopyFileData(in, out, asked, [&](qint64 bytes) { told.append(bytes); });
    ::close(in);
    ::close(out);
    QCOMPARE(copied, result);
    if (result != 0)
        return;
    QFile copy(to);
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QVERIFY(copy.readAll() == content);
    // Progress only goes up and ends at the size.
    QCOMPARE(told.isEmpty(), size == 0);
    QVERIFY(std::is_sorted(told.cbegin(), told.cend()));
    if (!told.isEmpty())
        QCOMPARE(told.last(), size);
}

void TestFiles::namesOfAFolder()
{
    const QString folder = m_dir.filePath("names");
    QVERIFY(QDir().mkpath(folder + "/inner"));
    QVERIFY(QFile::link("missing", folder + "/dangling"));
    QFile file(folder + "/plik.txt");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
    QVERIFY(fd >= 0);
    QList<QByteArray> names = lkEntriesOf(fd);
    // Twice from the same descriptor: the first read leaves it where it was.
    QList<QByteArray> again = lkEntriesOf(fd);
    ::close(fd);
    std::sort(names.begin(), names.end());
    std::sort(again.begin(), again.end());
    const QList<QByteArray> expected = {"dangling", "inner", "plik.txt"};
    QCOMPARE(names, expected);
    QCOMPARE(again, expected);
}

QTEST_GUILESS_MAIN(TestFiles)
#include "tst_files.moc"
