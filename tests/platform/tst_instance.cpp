#include "platform/instance.h"

#include <QDateTime>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

// The single-instance lock of a launcher that is still running, however long it has run.
class TestInstance : public QObject
{
    Q_OBJECT
private slots:
    void lockNeverStaleByAge_data();
    void lockNeverStaleByAge();
};

namespace {

// flock() fails with ENOLCK on the calling thread from now on, as on a file system without
// native locks. QLockFile then holds its lock by the file alone, and only its own staleness
// rules keep another process from removing it.
bool refuseFlockOnThisThread()
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_flock, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOLCK),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{sizeof filter / sizeof filter[0], filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The first launcher, on a thread of its own with an event loop to answer on; ended
// whichever way the test leaves.
struct FirstLauncher
{
    QThread thread;
    std::unique_ptr<LKSingleInstance> instance;

    ~FirstLauncher()
    {
        if (instance)
            QMetaObject::invokeMethod(
                instance.get(), [this] { instance.reset(); }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }
};

} // namespace

void TestInstance::lockNeverStaleByAge_data()
{
    QTest::addColumn<bool>("nativeLock");   // whether the first launcher got a flock() too
    QTest::addColumn<qint64>("ageSeconds"); // how long it has been running
    for (const bool native : {true, false}) {
        const QByteArray kind = native ? "native lock" : "no native lock";
        QTest::newRow(kind + ", just started") << native << qint64(0);
        QTest::newRow(kind + ", an hour") << native << qint64(3600);
        QTest::newRow(kind + ", a week") << native << qint64(7 * 24 * 3600);
    }
}

void TestInstance::lockNeverStaleByAge()
{
    QFETCH(bool, nativeLock);
    QFETCH(qint64, ageSeconds);
    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    const QString settings = runtime.filePath("config/launcher.conf");

    FirstLauncher owner;
    owner.thread.start();
    owner.instance = std::make_unique<LKSingleInstance>(settings, runtime.path());
    LKSingleInstance* first = owner.instance.get();
    first->moveToThread(&owner.thread);
    LKSingleInstance::Role firstRole = LKSingleInstance::Role::failed;
    bool filtered = nativeLock;
    QMetaObject::invokeMethod(
        first,
        [&] {
            if (!nativeLock)
                filtered = refuseFlockOnThisThread();
            firstRole = first->claim();
        },
        Qt::BlockingQueuedConnection);
    QVERIFY(filtered);
    QCOMPARE(firstRole, LKSingleInstance::Role::primary);
    QSignalSpy raised(first, &LKSingleInstance::activationRequested);

    QString lockPath = first->socketPath();
    lockPath.replace(QLatin1String(".socket"), QLatin1String(".lock"));
    QFile lock(lockPath);
    QVERIFY(lock.open(QIODevice::ReadOnly));
    const QByteArray content = lock.readAll();
    lock.close();
    QFile aged(lockPath);
    QVERIFY(aged.open(QIODevice::ReadWrite));
    QVERIFY(aged.setFileTime(QDateTime::currentDateTime().addSecs(-ageSeconds),
                             QFileDevice::FileModificationTime));
    aged.close();

    LKSingleInstance later(settings, runtime.path());
    const LKSingleInstance::Role role = later.claim();

    QCOMPARE(role, LKSingleInstance::Role::handedOver);
    QTRY_COMPARE(raised.count(), 1);
    QVERIFY(lock.open(QIODevice::ReadOnly));
    QCOMPARE(lock.readAll(), content); // still the first launcher's lock
}

QTEST_GUILESS_MAIN(TestInstance)
#include "tst_instance.moc"
