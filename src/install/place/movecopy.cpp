/*
 * Recreates a folder tree elsewhere, working on open descriptors instead of full paths. lkCopyTree
 * makes and opens the target, hands it to an LKStagingTree and starts copyFolder, which calls
 * copyEntry for each name; copyEntry calls copyFolder again for a folder. One Copy travels through
 * the recursion with the output tree and the running byte count. Failures come back as errno
 * values, the first one ends the walk, and lkCopyTree turns it into an LKError.
 */
#include "install/place/movecopy.h"

#include "install/place/stagingtree.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "platform/log.h"

#include <QFile>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Copy
{
    LKStagingTree& out;
    qint64 done = 0;
    qint64 total = 0;
    const std::function<void(qint64, qint64)>& progress;
    const LKTestStop& testStop;
};

// 0 or the errno.
int copyFile(int from, int to, qint64 size, Copy& copy)
{
    // The callback counts from the start of the current file, so earlier files are added: with 300
    // bytes done before, 50 copied reports 350.
    const qint64 before = copy.done;
    return lkCopyFileData(from, to, size, [&copy, before](qint64 copied) {
        copy.done = before + copied;
        if (copy.progress)
            copy.progress(copy.done, copy.total);
    });
}

int copyEntry(int folder, const QByteArray& name, const QStringList& parts, Copy& copy);

int copyFolder(int folder, const QStringList& parts, Copy& copy)
{
    for (const QByteArray& name : lkEntriesOf(folder))
        if (const int e =
                copyEntry(folder, name, parts + QStringList{QFile::decodeName(name)}, copy))
            return e;
    return 0;
}

int copyEntry(int folder, const QByteArray& name, const QStringList& parts, Copy& copy)
{
    // Describes a link itself, not what it points to; otherwise the link branch below would never
    // be reached.
    struct stat st = {};
    if (::fstatat(folder, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    const mode_t mode = st.st_mode & 07777;
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (S_ISDIR(st.st_mode)) {
        const int inner =
            ::openat(folder, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner < 0)
            return errno;
        // Writable while it fills; its own mode and time once full.
        int e = copy.out.makeFolder(parts, mode | S_IRWXU);
        if (e == 0)
            e = copyFolder(inner, parts, copy);
        ::close(inner);
        // The second call sets the source's mode on the folder made above: a 0555 folder is 0755
        // while it fills, then 0555 again.
        if (e == 0)
            e = copy.out.makeFolder(parts, mode);
        // The time goes last, as each entry created inside would change it.
        return e == 0 ? copy.out.setFolderTime(parts, st.st_mtim.tv_sec) : e;
    }
    if (S_ISLNK(st.st_mode)) {
        // One spare byte shows a target that grew since fstatat: filling the whole buffer may mean
        // a cut-off name, so it ends as EIO.
        QByteArray target(qsizetype(st.st_size) + 1, Qt::Uninitialized);
        const ssize_t n =
            ::readlinkat(folder, name.constData(), target.data(), size_t(target.size()));
        if (n < 0 || n >= target.size())
            return n < 0 ? errno : EIO;
        target.truncate(n);
        return copy.out.makeLink(parts, target, st.st_mtim.tv_sec);
    }
    if (!S_ISREG(st.st_mode)) {
        qCInfo(lkLog) << "Not copying the special file" << parts.join(u'/');
        return 0;
    }
    const int from = ::openat(folder, name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (from < 0)
        return errno;
    int e = 0;
    const int to = copy.out.createFile(parts, &e);
    if (to >= 0) {
        e = copyFile(from, to, qint64(st.st_size), copy);
        if (e == 0 && ::fchmod(to, mode) != 0)
            e = errno;
        // After the data, because writing sets the modification time anew.
        if (e == 0 && ::futimens(to, times) != 0)
            e = errno;
        // close can be the first to report a failed write, but it must not hide an earlier error.
        if (::close(to) != 0 && e == 0)
            e = errno;
    }
    ::close(from);
    if (e == 0 && copy.testStop)
        copy.testStop("move-file");
    return e;
}

} // namespace

std::optional<LKError> lkCopyTree(const QString& source, const QString& target, qint64 total,
                                  const std::function<void(qint64, qint64)>& progress,
                                  const LKTestStop& testStop)
{
    const QByteArray targetName = QFile::encodeName(target);
    // mkdir fails on an existing entry, so the copy never mixes with other content; 0700 keeps
    // others out until the source's mode is set at the end.
    if (::mkdir(targetName.constData(), 0700) != 0)
        return lkFolderError(errno, target);
    const int from = lkOpenOwnFolder(source);
    if (from < 0)
        return lkFolderError(errno, source);
    const int to = lkOpenOwnFolder(target);
    if (to < 0) {
        // Kept before close, which may overwrite errno.
        const int e = errno;
        ::close(from);
        return lkFolderError(e, target);
    }
    struct stat st = {};
    int e = ::fstat(from, &st) == 0 ? 0 : errno;
    {
        LKStagingTree out(to); // closes the target's descriptor
        Copy copy{out, 0, total, progress, testStop};
        if (e == 0)
            e = copyFolder(from, {}, copy);
        if (e == 0 && ::fchmod(out.rootFd(), st.st_mode & 07777) != 0)
            e = errno;
        const timespec times[2] = {st.st_atim, st.st_mtim};
        if (e == 0 && ::futimens(out.rootFd(), times) != 0)
            e = errno;
    }
    ::close(from);
    if (e != 0) {
        qCWarning(lkLog) << "Copying" << source << "to" << target << "failed, errno" << e;
        return lkFolderError(e, target);
    }
    return std::nullopt;
}
