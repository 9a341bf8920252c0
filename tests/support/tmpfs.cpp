/*
 * Gives tests file systems of their own and helpers for provoking disk and permission failures.
 * Each constructor moves the process into a private mount namespace, mounts its file system on a
 * temporary folder and keeps either the mounted flag or the reason for failing. The ready()
 * methods turn that reason into a skip or a failure of the running test, and the destructors
 * unmount what was mounted.
 */
#include "tmpfs.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Call it straight after the failing call, before anything else can change errno.
QString lastError(const char* call)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(call),
                                        QString::fromLocal8Bit(std::strerror(errno)));
}

// Once per process: a private copy of the mount table, so mounts stay inside the test.
QString enterOwnMountNamespace()
{
    // The static keeps the first outcome, a failure included, so later file systems share one
    // namespace and get the same error. Programs started afterwards, such as bindfs and mount,
    // inherit the namespace, which is why their mounts are visible here.
    static const QString result = [] {
        if (::unshare(CLONE_NEWNS) != 0)
            return lastError("unshare");
        // The new namespace starts with the old one's propagation settings; on a shared mount
        // tree, mounts made here would still reach the outside without this step.
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return lastError("private mounts");
        return QString();
    }();
    return result;
}

qint64 freeBytes(const QString& path)
{
    struct statvfs info;
    if (::statvfs(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    // Counts the blocks open to unprivileged users, in units of the fragment size; -1 means the
    // file system could not be asked.
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

void unmount(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    // A plain unmount fails while something is still open on it; detaching takes the mount out of
    // the tree at once and finishes when the last user is gone.
    if (::umount2(native.constData(), 0) != 0)
        ::umount2(native.constData(), MNT_DETACH);
}

} // namespace

bool lkStrictRun()
{
    // Letter case does not matter, so "True" counts, but other values such as "yes" do not.
    const QByteArray ci = qgetenv("CI").toLower();
    return ci == "true" || ci == "1";
}

// Both branches only record the result in QTest and come back, so the test function itself has to
// return. The location is the caller's, which makes the report point at the test's line instead of
// this one.
bool lkMissingCapability(const QString& what, const QString& why, std::source_location where)
{
    const QString message = QStringLiteral("%1 needs %2 and cannot get it here (%3)")
                                .arg(QLatin1String(QTest::currentTestFunction()), what, why);
    if (lkStrictRun()) {
        QTest::qFail(qPrintable(message + QStringLiteral("; CI runs every fault-injection test")),
                     where.file_name(), int(where.line()));
        return false;
    }
    // A skip passes in ctest's count; this line is what tells a reader it did not run.
    const QString stars(78, u'*');
    qWarning().noquote() << QStringLiteral("\n%1\nNOT TESTED: %2.\nRun it as root (or with "
                                           "CAP_SYS_ADMIN); with CI=true this fails.\n%1")
                                .arg(stars, message);
    QTest::qSkip(qPrintable(QStringLiteral("NOT TESTED: ") + message), where.file_name(),
                 int(where.line()));
    return false;
}

LKTmpfs::LKTmpfs(qint64 bytes, qint64 inodes, bool readOnly)
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return;
    }
    m_error = enterOwnMountNamespace();
    if (!m_error.isEmpty())
        return;
    // An inode limit is passed only when asked for; otherwise tmpfs uses its own default.
    QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0755";
    if (inodes > 0)
        options += ",nr_inodes=" + QByteArray::number(inodes);
    // A read-only tmpfs is so from the start and therefore stays empty.
    if (::mount("tmpfs", QFile::encodeName(m_dir.path()).constData(), "tmpfs",
                readOnly ? MS_RDONLY : 0, options.constData()) != 0) {
        m_error = lastError("mount");
        return;
    }
    m_mounted = true;
}

LKTmpfs::~LKTmpfs()
{
    // Runs before the members are destroyed, so the temporary folder is removed only after nothing
    // is mounted on it.
    if (m_mounted)
        unmount(m_dir.path());
}

bool LKTmpfs::ready(std::source_location where) const
{
    // The report is made only when the mount is missing, and its false becomes the result.
    return m_mounted ||
           lkMissingCapability(QStringLiteral("a small file system of its own"), m_error, where);
}

LKFuseFolder::LKFuseFolder()
{
    if (!m_source.isValid() || !m_mount.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return;
    }
    // Looked up before the namespace is entered, so a missing tool is reported as such even where
    // mounting is not allowed.
    const QString bindfs = QStandardPaths::findExecutable(QStringLiteral("bindfs"));
    if (bindfs.isEmpty()) {
        m_error = QStringLiteral("bindfs is not installed (scripts/deps.sh installs it)");
        return;
    }
    m_error = enterOwnMountNamespace();
    if (!m_error.isEmpty())
        return;
    // bindfs returns once the file system is mounted and serves it from a process of its
    // own, which ends when the file system is unmounted.
    QProcess mount;
    mount.setProcessChannelMode(QProcess::MergedChannels);
    mount.start(bindfs, {m_source.path(), m_mount.path()});
    // The exit code means something only after a normal exit, so it is checked last. Output and
    // errors are merged, so the message holds whatever the tool printed.
    if (!mount.waitForFinished(30000) || mount.exitStatus() != QProcess::NormalExit ||
        mount.exitCode() != 0) {
        m_error = QStringLiteral("bindfs: ") + QString::fromLocal8Bit(mount.readAll()).trimmed();
        return;
    }
    m_mounted = true;
}

LKFuseFolder::~LKFuseFolder()
{
    if (m_mounted)
        unmount(m_mount.path());
}

bool LKFuseFolder::ready(std::source_location where) const
{
    return m_mounted ||
           lkMissingCapability(QStringLiteral("a FUSE file system of its own"), m_error, where);
}

namespace {

// Runs a tool to its end: empty, or what it said when it failed.
QString runTool(const QString& name, const QStringList& arguments)
{
    // With folders given, the search covers only these and not PATH, which may lack the sbin
    // folders for an ordinary user.
    const QString program =
        QStandardPaths::findExecutable(name, {"/usr/sbin", "/sbin", "/usr/bin"});
    if (program.isEmpty())
        return name + QStringLiteral(" is not installed (scripts/deps.sh installs it)");
    QProcess tool;
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(program, arguments);
    if (!tool.waitForFinished(60000) || tool.exitStatus() != QProcess::NormalExit ||
        tool.exitCode() != 0)
        return name + QStringLiteral(": ") + QString::fromLocal8Bit(tool.readAll()).trimmed();
    return {};
}

} // namespace

LKSharingDisk::LKSharingDisk()
{
    if (!m_image.isValid() || !m_mount.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return;
    }
    m_error = enterOwnMountNamespace();
    if (!m_error.isEmpty())
        return;
    // The smallest XFS that mkfs.xfs makes; sparse, so it takes only what is written.
    const QString image = m_image.filePath(QStringLiteral("xfs.img"));
    QFile file(image);
    // Resizing sets the length, 300 MiB, without writing any data.
    if (!file.open(QIODevice::WriteOnly) || !file.resize(qint64(300) << 20)) {
        m_error = QStringLiteral("cannot make the image: ") + file.errorString();
        return;
    }
    file.close();
    // Formatting has to come before mounting, and an error here skips the mount and stays as the
    // reason.
    m_error = runTool(QStringLiteral("mkfs.xfs"), {"-q", "-m", "reflink=1", image});
    if (m_error.isEmpty()) // the loop device goes with the unmount
        m_error = runTool(QStringLiteral("mount"), {"-o", "loop", image, m_mount.path()});
    m_mounted = m_error.isEmpty();
}

LKSharingDisk::~LKSharingDisk()
{
    if (m_mounted)
        unmount(m_mount.path());
}

bool LKSharingDisk::ready(std::source_location where) const
{
    return m_mounted ||
           lkMissingCapability(QStringLiteral("a file system that shares blocks"), m_error, where);
}

// The child gets a copy of this process's memory, so whatever work changes in variables is lost;
// only its result comes back.
int lkRunUnprivileged(const std::function<int()>& work)
{
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        if (::geteuid() == 0) {
            const uid_t nobody = 65534;
            // The order matters: once the user is changed, the process no longer has the right to
            // change its groups.
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
                ::_exit(255);
        }
        ::_exit(work() & 0xff);
    }
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so only other errors end it.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // A child killed by a signal has no exit status and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool lkFillDisk(const QString& path, qint64 keepFree)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray block(64 * 1024, 'f');
    // Measured once, after the file is created; from there the loop counts down by what was really
    // written.
    qint64 left = freeBytes(QFileInfo(path).path()) - keepFree;
    while (left > 0) {
        const qint64 n = file.write(block.constData(), std::min<qint64>(left, block.size()));
        if (n <= 0)
            break;
        left -= n;
    }
    // Flushes what QFile still buffers, so the check below sees all of it.
    file.close();
    // One block of tolerance: with keepFree at 1 MiB, up to 1114112 free bytes still count as
    // full.
    return freeBytes(QFileInfo(path).path()) <= keepFree + block.size();
}
