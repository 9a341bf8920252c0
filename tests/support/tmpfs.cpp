#include "tmpfs.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

namespace {

// Once per process: a private copy of the mount table, so mounts stay inside the test.
QString enterOwnMountNamespace()
{
    static const QString result = [] {
        if (::unshare(CLONE_NEWNS) != 0)
            return QStringLiteral("unshare: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return QStringLiteral("private mounts: %1")
                .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return QString();
    }();
    return result;
}

qint64 freeBytes(const QString& path)
{
    struct statvfs info;
    if (::statvfs(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return qint64(info.f_bavail) * qint64(info.f_frsize);
}

} // namespace

LKTmpfs::LKTmpfs(qint64 bytes, qint64 inodes)
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return;
    }
    m_error = enterOwnMountNamespace();
    if (!m_error.isEmpty())
        return;
    QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0755";
    if (inodes > 0)
        options += ",nr_inodes=" + QByteArray::number(inodes);
    if (::mount("tmpfs", QFile::encodeName(m_dir.path()).constData(), "tmpfs", 0,
                options.constData()) != 0) {
        m_error = QStringLiteral("mount: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    m_mounted = true;
}

LKTmpfs::~LKTmpfs()
{
    if (m_mounted)
        ::umount2(QFile::encodeName(m_dir.path()).constData(), MNT_DETACH);
}

bool lkFillDisk(const QString& path, qint64 keepFree)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray block(64 * 1024, 'f');
    qint64 left = freeBytes(QFileInfo(path).path()) - keepFree;
    while (left > 0) {
        const qint64 n = file.write(block.constData(), std::min<qint64>(left, block.size()));
        if (n <= 0)
            break;
        left -= n;
    }
    file.close();
    return freeBytes(QFileInfo(path).path()) <= keepFree + block.size();
}
