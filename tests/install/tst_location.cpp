#include "install/place/location.h"
#include "platform/disk.h"
#include "tmpfs.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <sys/stat.h>

// A base folder the launcher cannot write to is refused before anything is downloaded.
// Root may write anywhere the file system allows, so the check runs as an unprivileged user.
class TestLocation : public QObject
{
    Q_OBJECT
private slots:
    void unwritableBaseFolder_data();
    void unwritableBaseFolder();
};

void TestLocation::unwritableBaseFolder_data()
{
    QTest::addColumn<int>("mode");        // the base folder's permissions
    QTest::addColumn<bool>("readOnlyFs"); // on a file system mounted read-only
    QTest::addColumn<int>("expected");    // errno, or 0 when the folder passes
    QTest::newRow("writable") << 0777 << false << 0;
    QTest::newRow("read-only folder") << 0555 << false << EACCES;
    QTest::newRow("folder that cannot be entered") << 0666 << false << EACCES;
    QTest::newRow("read-only file system") << 0777 << true << EROFS;
}

void TestLocation::unwritableBaseFolder()
{
    QFETCH(int, mode);
    QFETCH(bool, readOnlyFs);
    QFETCH(int, expected);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
    std::optional<LKTmpfs> disk;
    QString base = dir.filePath("base");
    if (readOnlyFs) {
        disk.emplace(1 << 20, 0, true);
        if (!disk->ready())
            return;
        base = disk->path();
    } else {
        QVERIFY(QDir().mkpath(base));
        QVERIFY(::chmod(QFile::encodeName(base).constData(), mode_t(mode)) == 0);
    }

    const LKLocation where = lkLocation(base);
    const int result = lkRunUnprivileged([&] {
        LKError error;
        if (lkCheckBaseDir(where, &error))
            return 0;
        for (const int errnum : {EACCES, EROFS, EPERM})
            if (error == lkFolderError(errnum, base))
                return errnum;
        return 250;
    });
    ::chmod(QFile::encodeName(base).constData(), 0755); // for the clean-up
    QCOMPARE(result, expected);
    if (!readOnlyFs)
        QVERIFY(!QFile::exists(where.gameDir));
}

QTEST_GUILESS_MAIN(TestLocation)
#include "tst_location.moc"
