#include "platform/files.h"
#include "tmpfs.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

// The copy every copy of a file goes through (a delta's copy where a link cannot serve, a move
// across file systems), and the names of an open folder.
class TestFiles : public QObject
{
    Q_OBJECT
private slots:
    void copiesData_data();
    void copiesData();
    void copiesRange_data();
    void copiesRange();
    void sharesBlocks_data();
    void sharesBlocks();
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

bool writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(content) == content.size() && file.flush() && ::fsync(file.handle()) == 0;
}

qint64 usedBytes(const QString& path)
{
    struct statvfs info;
    if (::statvfs(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return qint64(info.f_blocks - info.f_bfree) * qint64(info.f_frsize);
}

struct Range
{
    qint64 from = 0; // in the source
    qint64 to = 0;   // where the destination stands
    qint64 size = 0;
};

// Copies range from the file source to a new file target that already holds range.to
// bytes of its own; 0 or the errno, the copy's progress in told.
int copyRange(const QString& source, const QString& target, const Range& range,
              QList<qint64>* told = nullptr)
{
    if (!writeFile(target, QByteArray(range.to, 'x')))
        return EIO;
    const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(QFile::encodeName(target).constData(), O_WRONLY | O_CLOEXEC);
    if (in < 0 || out < 0 || ::lseek(out, range.to, SEEK_SET) != range.to)
        return EIO;
    int result = lkCopyFileRange(in, range.from, out, range.size, [&](qint64 bytes) {
        if (told)
            told->append(bytes);
    });
    // The source's offset stays; the target's stands after what was copied.
    if (result == 0 && (::lseek(in, 0, SEEK_CUR) != 0 ||
                        ::lseek(out, 0, SEEK_CUR) != range.to + range.size || ::fsync(out) != 0))
        result = EIO;
    ::close(in);
    ::close(out);
    return result;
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

// Ranges at the same place within a block in both files go in pieces cut at block
// boundaries (so a file system that shares blocks can clone the whole ones); the bytes
// arrive the same whichever way.
void TestFiles::copiesRange_data()
{
    QTest::addColumn<qint64>("sourceSize");
    QTest::addColumn<qint64>("from");
    QTest::addColumn<qint64>("to");
    QTest::addColumn<qint64>("size");
    const qint64 big = (8 << 20) * 2 + 54321;
    QTest::newRow("aligned, whole blocks") << big << qint64(8192) << qint64(4096) << qint64(65536);
    QTest::newRow("same place in a block, head and tail")
        << big << qint64(3 * 4096 + 100) << qint64(100) << qint64((1 << 20) + 777);
    QTest::newRow("same place, inside one block")
        << big << qint64(10) << qint64(4096 + 10) << qint64(1000);
    QTest::newRow("same place, across one boundary")
        << big << qint64(4000) << qint64(4000) << qint64(200);
    QTest::newRow("same place, more than one piece")
        << big << qint64(123) << qint64(123) << big - 200;
    QTest::newRow("same place, to the end of the source")
        << big << qint64(4096 + 5) << qint64(5) << big - 4096 - 5;
    QTest::newRow("different places in a block")
        << big << qint64(1) << qint64(2) << qint64(3 << 20);
    QTest::newRow("different places, to the end of the source")
        << big << qint64(777) << qint64(0) << big - 777;
    QTest::newRow("nothing") << big << qint64(4096) << qint64(4096) << qint64(0);
}

void TestFiles::copiesRange()
{
    QFETCH(qint64, sourceSize);
    QFETCH(qint64, from);
    QFETCH(qint64, to);
    QFETCH(qint64, size);
    const QByteArray content = pattern(sourceSize);
    const QString source = m_dir.filePath("range-from.bin");
    const QString target = m_dir.filePath("range-to.bin");
    QVERIFY(writeFile(source, content));
    QList<qint64> told;
    QCOMPARE(copyRange(source, target, {from, to, size}, &told), 0);
    QFile copy(target);
    QVERIFY(copy.open(QIODevice::ReadOnly));
    const QByteArray copied = copy.readAll();
    QCOMPARE(copied.size(), to + size);
    QVERIFY2(copied.first(to) == QByteArray(to, 'x'), "what stood before the copy changed");
    const QByteArray expected = content.mid(from, size);
    const QByteArray got = copied.mid(to);
    const auto [differs, _] = std::mismatch(got.cbegin(), got.cend(), expected.cbegin());
    QVERIFY2(
        got == expected,
        qPrintable(QStringLiteral("the copy differs from byte %1").arg(differs - got.cbegin())));
    QVERIFY(std::is_sorted(told.cbegin(), told.cend()));
    QCOMPARE(told.isEmpty() ? 0 : told.last(), size);
}

// On a file system that shares blocks, 64 MiB copied at the same place within a block in
// both files take hardly any room: all but the head and tail are clones. At different places
// nothing can be shared and the copy takes its size.
void TestFiles::sharesBlocks_data()
{
    QTest::addColumn<qint64>("from");
    QTest::addColumn<qint64>("to");
    QTest::addColumn<bool>("shared");
    QTest::newRow("aligned") << qint64(65536) << qint64(0) << true;
    QTest::newRow("same place in a block, head and tail")
        << qint64(4096 + 1234) << qint64(1234) << true;
    QTest::newRow("different places in a block") << qint64(1234) << qint64(0) << false;
}

void TestFiles::sharesBlocks()
{
    QFETCH(qint64, from);
    QFETCH(qint64, to);
    QFETCH(bool, shared);
    LKSharingDisk disk;
    if (!disk.ready())
        return;
    const qint64 size = qint64(64) << 20;
    const QString source = disk.path() + "/from.bin";
    const QString target = disk.path() + "/to.bin";
    QVERIFY(writeFile(source, pattern(from + size + 4321)));
    const qint64 before = usedBytes(disk.path());
    QCOMPARE(copyRange(source, target, {from, to, size}), 0);
    const qint64 taken = usedBytes(disk.path()) - before;
    const qint64 limit = 4 << 20; // the head, the tail and the file system's own records
    QVERIFY2(shared ? taken < limit : taken >= size - limit,
             qPrintable(QStringLiteral("the copy of %1 bytes took %2 bytes").arg(size).arg(taken)));
    QFile copy(target);
    QVERIFY(copy.open(QIODevice::ReadOnly));
    copy.seek(to);
    QVERIFY2(copy.readAll() == pattern(from + size).mid(from), "the copy's bytes differ");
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
