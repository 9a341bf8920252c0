/*
 * Makes, dates and removes entries below one root folder descriptor, walking to each entry's
 * parent one name at a time. The public operations ask parent() for the folder's descriptor, then
 * act on the last name relative to it. Descriptors from parent() belong to the tree and are closed
 * by it, while the one createFile returns is the caller's to close. Path lists must hold at least
 * one name.
 */
#include "install/place/stagingtree.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int openFolder(int at, const QByteArray& name)
{
    return ::openat(at, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

} // namespace

LKStagingTree::LKStagingTree(int rootFd) : m_root(rootFd) {}

LKStagingTree::~LKStagingTree()
{
    for (const int fd : std::as_const(m_kept))
        ::close(fd);
    ::close(m_root);
}

// For {"a", "b", "c.txt"} the key is {"a", "b"}, and a top-level entry gets the root itself. A
// returned descriptor lasts only until a later call empties the cache, so use it before asking for
// another parent.
int LKStagingTree::parent(const QStringList& parts, bool create, int* errnum)
{
    const QStringList folders = parts.mid(0, parts.size() - 1);
    if (folders.isEmpty())
        return m_root;
    if (const auto kept = m_kept.constFind(folders); kept != m_kept.cend())
        return *kept;
    int fd = m_root;
    for (const QString& part : folders) {
        const QByteArray name = QFile::encodeName(part);
        int next = openFolder(fd, name);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST means something took the name since the failed open; the second open decides
            // whether it is a real folder.
            if (::mkdirat(fd, name.constData(), 0755) != 0 && errno != EEXIST) {
                *errnum = errno;
                if (fd != m_root)
                    ::close(fd);
                return -1;
            }
            next = openFolder(fd, name);
        }
        // Saved before close(), which may overwrite errno.
        const int e = errno;
        if (fd != m_root)
            ::close(fd);
        if (next < 0) {
            *errnum = e;
            return -1;
        }
        fd = next;
    }
    // The new descriptor is not in the map yet and the root never is, so both stay open here.
    if (m_kept.size() >= keptFolders) {
        for (const int kept : std::as_const(m_kept))
            ::close(kept);
        m_kept.clear();
    }
    m_kept.insert(folders, fd);
    return fd;
}

int LKStagingTree::createFile(const QStringList& parts, int* errnum)
{
    const int at = parent(parts, true, errnum);
    if (at < 0)
        return -1;
    const int fd = ::openat(at, QFile::encodeName(parts.last()).constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        *errnum = errno;
    return fd;
}

int LKStagingTree::makeFolder(const QStringList& parts, mode_t mode)
{
    int e = 0;
    const int at = parent(parts, true, &e);
    if (at < 0)
        return e;
    const QByteArray name = QFile::encodeName(parts.last());
    if (::mkdirat(at, name.constData(), mode) != 0 && errno != EEXIST)
        return errno;
    // Also settles the EEXIST case: a file or link at the name fails to open, so its mode is never
    // changed.
    const int fd = openFolder(at, name);
    if (fd < 0)
        return errno;
    // mkdirat's mode passes through the umask; the archive's is kept.
    const int r = ::fchmod(fd, mode) == 0 ? 0 : errno;
    ::close(fd);
    return r;
}

int LKStagingTree::makeLink(const QStringList& parts, const QByteArray& target, qint64 mtime)
{
    int e = 0;
    const int at = parent(parts, true, &e);
    if (at < 0)
        return e;
    const QByteArray name = QFile::encodeName(parts.last());
    if (::symlinkat(target.constData(), at, name.constData()) != 0)
        return errno;
    // Access and modification time both get mtime; AT_SYMLINK_NOFOLLOW dates the link rather than
    // its target.
    const timespec times[2] = {{time_t(mtime), 0}, {time_t(mtime), 0}};
    return ::utimensat(at, name.constData(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// Adding or removing entries changes a folder's time again, so call this once its contents are
// finished.
int LKStagingTree::setFolderTime(const QStringList& parts, qint64 mtime)
{
    int e = 0;
    const int at = parent(parts, false, &e);
    if (at < 0)
        return e;
    const int fd = openFolder(at, QFile::encodeName(parts.last()));
    if (fd < 0)
        return errno;
    const timespec times[2] = {{time_t(mtime), 0}, {time_t(mtime), 0}};
    const int r = ::futimens(fd, times) == 0 ? 0 : errno;
    ::close(fd);
    return r;
}

int LKStagingTree::removeEntry(const QStringList& parts)
{
    int e = 0;
    const int at = parent(parts, false, &e);
    // A missing parent means the entry is gone as well, which counts as success.
    if (at < 0)
        return e == ENOENT ? 0 : e;
    if (::unlinkat(at, QFile::encodeName(parts.last()).constData(), 0) != 0 && errno != ENOENT)
        return errno;
    return 0;
}
