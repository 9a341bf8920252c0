/*
 * Prepares an update that takes unchanged files from the installed game and leaves only the rest
 * to be fetched. lkSetUpDelta checks the list, the manifest and the installed files, and returns a
 * setup that the other functions only read. lkStageReused then builds folders, links and reused
 * files in the staging folder, comparing each source with the inode and time noted during setup.
 * Fetched files are held against the manifest separately, and folder times are set last.
 */
#include "install/deltasetup.h"

#include "install/deltaplan.h"
#include "install/entryworker.h"
#include "install/record.h"
#include "install/stagingtree.h"
#include "platform/archive.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/log.h"

#include <QFile>
#include <QHash>
#include <QSet>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

// The file at the relative path below the folder, opened without following any link on the
// way: a player's link inside the game folder leads nowhere we read.
int openBeneath(int folder, const QString& path)
{
    // Each part is opened relative to the folder before it, so no step resolves more than one
    // name. The caller owns the returned descriptor and keeps its own folder open.
    const QStringList parts = path.split(u'/');
    int fd = folder;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        const int flags = last ? O_RDONLY | O_NOFOLLOW | O_CLOEXEC
                               : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        const int next = ::openat(fd, QFile::encodeName(parts[i]).constData(), flags);
        // Saved before the close below, which may overwrite it.
        const int e = errno;
        if (fd != folder)
            ::close(fd);
        if (next < 0) {
            errno = e;
            return -1;
        }
        fd = next;
    }
    return fd;
}

// Whole nanoseconds, so two times can be compared exactly: 5 s and 20 ns give 5000000020.
qint64 mtimeNs(const struct stat& st)
{
    return qint64(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// Reads by explicit offset, leaving the descriptor's own position alone. A read error gives an
// empty string instead of a digest.
QString sha256Of(int fd)
{
    LKSha256 sha;
    std::unique_ptr<char[]> buffer = std::make_unique<char[]>(1024 * 1024);
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer.get(), 1024 * 1024, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {};
        if (n == 0)
            return sha.hex();
        sha.update(buffer.get(), n);
        at += n;
    }
}

// Whether the installed file still holds what the list says: its stat data unchanged, or
// else its bytes. What it looked like then, for taking it later only if still so.
std::optional<struct stat> checkInstalled(int gameFd, const LKListedFile& file)
{
    const int fd = openBeneath(gameFd, file.path);
    if (fd < 0)
        return std::nullopt;
    struct stat st;
    bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == file.size;
    // Hashing is skipped only when inode and time both match the list; a listed inode of 0 always
    // means hashing. A file restored from a backup has a new inode but still passes if its bytes
    // are the same.
    if (same && !(file.inode != 0 && st.st_ino == file.inode && mtimeNs(st) == file.mtimeNs))
        same = sha256Of(fd) == file.sha256;
    ::close(fd);
    return same ? std::optional(st) : std::nullopt;
}

// The installed game's link at the path, when it is one: its target.
std::optional<QByteArray> installedLink(int gameFd, const QString& path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    // Duplicated, so the close below ends this copy and not the caller's descriptor.
    const int folder = slash < 0 ? ::dup(gameFd) : openBeneath(gameFd, path.left(slash));
    if (folder < 0)
        return std::nullopt;
    char target[4096];
    const ssize_t n = ::readlinkat(folder, QFile::encodeName(path.mid(slash + 1)).constData(),
                                   target, sizeof target);
    ::close(folder);
    // readlinkat cuts a long target without an error, so a completely filled buffer counts as a
    // failure; 4095 bytes is the longest target accepted.
    if (n < 0 || size_t(n) == sizeof target)
        return std::nullopt;
    return QByteArray(target, n);
}

// The key under which entries are looked up in the manifest. A name that cannot be split into
// components gives an empty path.
QString entryPath(const LKZipDirectoryEntry& e)
{
    return lkEntryComponents(QString::fromUtf8(e.name)).value_or(QStringList()).join(u'/');
}

} // namespace

// Returns nothing, with the reason in why, as soon as a delta cannot be used; why must not be
// null. Nothing is written to disk here, so giving up needs no cleaning beyond closing the game
// folder.
std::optional<LKDeltaSetup> lkSetUpDelta(const LKRemoteDirectory& directory, const LKBuild& build,
                                         const LKLocation& where,
                                         const std::optional<LKManifest>& manifest,
                                         const std::atomic_bool* cancel, QString* why)
{
    const auto no = [&](const QString& reason) {
        *why = reason;
        return std::nullopt;
    };
    const std::optional<LKFileList> list = lkReadFileList(where.gameDir);
    if (!list)
        return no(QStringLiteral("the installed game has no list of its files"));
    const std::optional<LKInstalled> installed = lkLoadInstalled(where);
    // A list from another build would describe files that are no longer the installed ones.
    if (!installed || installed->uuid != list->uuid)
        return no(QStringLiteral("the list is not the installed build's"));
    // A delta never holds the whole archive, so its digest cannot be computed; the manifest's
    // digests per file have to take its place.
    if (build.sha256 && !manifest)
        return no(QStringLiteral("a digest is published but no manifest"));

    const QList<LKZipDirectoryEntry>& entries = directory.archive.entries;
    QSet<QString> names;
    for (const LKZipDirectoryEntry& e : entries) {
        const QString path = entryPath(e);
        if (names.contains(path))
            return no(QStringLiteral("a name comes twice in the archive"));
        names.insert(path);
    }
    // Only the signed tree, whole: anything else is the whole archive's, whose digest decides.
    QString mismatch;
    if (manifest && !lkDirectoryMatchesManifest(entries, *manifest, &mismatch))
        return no(QStringLiteral("the manifest does not match the archive: ") + mismatch);
    QHash<QString, LKManifestFile> stated;
    QHash<QString, QString> statedLinks;
    QStringList digests; // by entry, for files taken from another path
    if (manifest) {
        for (const LKManifestFile& file : manifest->files)
            stated.insert(file.path, file);
        for (const LKManifestLink& link : manifest->links)
            statedLinks.insert(link.path, link.target);
        // One digest per entry, blank for those that are not files in the manifest, so that index
        // i means the same entry in both lists.
        digests.reserve(entries.size());
        for (const LKZipDirectoryEntry& e : entries)
            digests.append(stated.value(entryPath(e)).sha256);
    }

    const QString prefix = lkZipWrapperPrefix(entries);
    const int gameFd = lkOpenOwnFolder(where.gameDir);
    if (gameFd < 0)
        return no(QStringLiteral("the game folder cannot be opened"));
    // Links the installed game has as the archive states them (their target is their data);
    // with a manifest, every link as it states the target, never fetched.
    QSet<int> made;
    QList<LKMadeLink> links;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const LKZipDirectoryEntry& e = entries[i];
        const std::optional<QString> path = lkListedPathOf(e, prefix);
        if (!e.link || !path)
            continue;
        const QStringList parts =
            lkEntryComponents(QString::fromUtf8(e.name)).value_or(QStringList());
        if (manifest) {
            const QString target = statedLinks.value(entryPath(e));
            if (!lkLinkStaysInside(parts, target)) {
                ::close(gameFd);
                return no(QStringLiteral("a link leads out of the game"));
            }
            made.insert(int(i));
            links.append({parts, target.toUtf8(), e.mtime});
            continue;
        }
        const std::optional<QByteArray> target = installedLink(gameFd, *path);
        // The link's text is checked like file data: a target of "libz.so.1" needs an entry size
        // of 9 and the CRC-32 of those 9 bytes. A link that fails is left out of made.
        if (target && quint64(target->size()) == e.size &&
            quint32(crc32(0, reinterpret_cast<const Bytef*>(target->constData()),
                          uInt(target->size()))) == e.crc &&
            lkLinkStaysInside(parts, QString::fromUtf8(*target))) {
            made.insert(int(i));
            links.append({parts, *target, e.mtime});
        }
    }
    // Files that do not hold what the list says are fetched: planned again without them.
    LKFileList usable = *list;
    QHash<QString, struct stat> seen;
    LKDeltaPlan plan;
    // Every further round has removed at least one file from usable, so the loop ends. Removal
    // shifts the indices, which is why the plan is made anew: its reuse indices are valid only for
    // the list it was made from.
    for (bool again = true; again;) {
        again = false;
        plan =
            lkPlanDelta(entries, directory.archive.directoryOffset, usable, prefix, made, digests);
        QSet<QString> bad;
        for (const auto& [entry, index] : std::as_const(plan.reuse)) {
            // Asked before each file, since checking one may mean reading all of it; a hash
            // already under way is not interrupted.
            if (cancel && cancel->load()) {
                ::close(gameFd);
                return no(QStringLiteral("cancelled"));
            }
            const LKListedFile& file = usable.files[index];
            // Size and CRC-32 can agree while the contents differ, so the listed SHA-256 must also
            // be the one the manifest states for this entry.
            const bool stale =
                manifest && stated.value(entryPath(entries[entry])).sha256 != file.sha256;
            if (stale) {
                bad.insert(file.path);
                continue;
            }
            // One installed file may serve several entries, and stays checked through later
            // rounds, so it is hashed at most once.
            if (seen.contains(file.path))
                continue;
            if (const std::optional<struct stat> st = checkInstalled(gameFd, file))
                seen.insert(file.path, *st);
            else
                bad.insert(file.path);
        }
        if (!bad.isEmpty()) {
            qCInfo(lkLog) << "delta:" << bad.size() << "installed files changed; fetched instead";
            usable.files.removeIf([&](const LKListedFile& f) { return bad.contains(f.path); });
            again = true;
        }
    }
    ::close(gameFd);

    if (!lkDeltaWorthIt(plan.bytes, directory.archive.size))
        return no(QStringLiteral("%1 of %2 bytes would be fetched")
                      .arg(plan.bytes)
                      .arg(directory.archive.size));
    LKDeltaSetup setup;
    setup.manifest = manifest;
    setup.links = links;
    // Size, directory offset and tail stay those of the full archive although only fetched entries
    // are listed, because the entries' offsets still refer to it.
    setup.archive.size = directory.archive.size;
    setup.archive.directoryOffset = directory.archive.directoryOffset;
    setup.archive.tail = directory.archive.tail;
    for (int index : std::as_const(plan.fetch)) {
        setup.archive.entries.append(entries[index]);
        // Counts only what will take new space: fetched files at their unpacked size and, below,
        // reused files that need a copy.
        setup.unpackedBytes += qint64(entries[index].size);
    }
    for (const LKDeltaRange& range : std::as_const(plan.ranges))
        setup.ranges.append({range.from, range.to});
    setup.bytes = plan.bytes;
    for (const auto& [entry, index] : std::as_const(plan.reuse)) {
        const LKZipDirectoryEntry& e = entries[entry];
        LKReusedFile reused;
        reused.entry = entry;
        reused.parts = lkEntryComponents(QString::fromUtf8(e.name)).value_or(QStringList());
        reused.listed = usable.files[index];
        // Keeps the plain permission bits and makes the file readable and writable for its owner:
        // 0555 becomes 0755, 0444 becomes 0644.
        reused.mode = (e.mode & 0777) | 0600;
        reused.mtime = e.mtime;
        // Always present: the last planning round ended with no bad file, so each reused path has
        // its stat data in seen.
        const struct stat& st = seen[reused.listed.path];
        reused.inode = st.st_ino;
        reused.mtimeNs = mtimeNs(st);
        // A hard link shares its mode with the installed file, so a different mode needs a copy:
        // installed 0644 against a wanted 0755 cannot be linked without changing the game itself.
        reused.copy = (st.st_mode & 07777) != reused.mode;
        if (reused.copy)
            setup.unpackedBytes += reused.listed.size;
        setup.reused.append(reused);
    }
    for (const LKZipDirectoryEntry& e : entries)
        if (lkIsFolderEntry(e) && !e.link)
            setup.folders.append(e);
    return setup;
}

// Returns 0 or an errno value, with path naming the place that failed. What was staged before a
// failure stays there.
int lkStageReused(const QString& stagingDir, const LKDeltaSetup& setup, const LKLocation& where,
                  QString* path)
{
    const int root = lkOpenOwnFolder(stagingDir);
    if (root < 0) {
        *path = stagingDir;
        return errno;
    }
    LKStagingTree tree(root);
    for (const LKZipDirectoryEntry& e : setup.folders) {
        const QStringList parts =
            lkEntryComponents(QString::fromUtf8(e.name)).value_or(QStringList());
        if (parts.isEmpty())
            continue;
        // The owner's bits are added so that files can be created inside: 0555 becomes 0755.
        if (const int err = tree.makeFolder(parts, (e.mode & 0777) | 0700)) {
            *path = stagingDir + u'/' + parts.join(u'/');
            return err;
        }
    }
    for (const LKMadeLink& link : setup.links) {
        *path = stagingDir + u'/' + link.parts.join(u'/');
        if (const int err = tree.removeEntry(link.parts))
            return err;
        if (const int err = tree.makeLink(link.parts, link.target, link.mtime))
            return err;
    }
    const int gameFd = lkOpenOwnFolder(where.gameDir);
    if (gameFd < 0) {
        *path = where.gameDir;
        return errno;
    }
    int err = 0;
    for (const LKReusedFile& file : setup.reused) {
        *path = stagingDir + u'/' + file.parts.join(u'/');
        const int src = openBeneath(gameFd, file.listed.path);
        struct stat st;
        // Looks at the open descriptor, not the name, and the same descriptor is linked or copied
        // below; a file swapped in under that name afterwards is not picked up.
        if (src < 0 || ::fstat(src, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != file.inode ||
            mtimeNs(st) != file.mtimeNs || st.st_size != file.listed.size) {
            err = ESTALE; // changed since it was checked
            if (src >= 0)
                ::close(src);
            break;
        }
        const int parent = tree.parent(file.parts, true, &err);
        const QByteArray leaf = QFile::encodeName(file.parts.last());
        // The name must be free, as both linkat and O_EXCL refuse an existing one; finding nothing
        // to remove is fine.
        if (parent < 0 || (::unlinkat(parent, leaf.constData(), 0) != 0 && errno != ENOENT)) {
            err = parent < 0 ? err : errno;
            ::close(src);
            break;
        }
        // A link costs neither bytes nor time; it shares the installed file's inode, so it
        // is never written to.
        bool linked = false;
        if (!file.copy) {
            // Going through the descriptor's /proc entry links the very inode just checked. That
            // entry is itself a symbolic link, hence AT_SYMLINK_FOLLOW.
            const QByteArray self = "/proc/self/fd/" + QByteArray::number(src);
            linked = ::linkat(AT_FDCWD, self.constData(), parent, leaf.constData(),
                              AT_SYMLINK_FOLLOW) == 0;
        }
        // Also reached when linking fails, for example because staging lies on another file
        // system.
        if (!linked) {
            const int dst = ::openat(parent, leaf.constData(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (dst < 0) {
                err = errno;
                ::close(src);
                break;
            }
            loff_t in = 0;
            for (qint64 left = st.st_size; left > 0 && err == 0;) {
                const ssize_t n = ::copy_file_range(src, &in, dst, nullptr, size_t(left), 0);
                if (n < 0 && errno == EINTR)
                    continue;
                // Zero bytes with some still left means the source became shorter during the copy;
                // without an error here the loop would never end.
                if (n <= 0)
                    err = n < 0 ? errno : EIO;
                else
                    left -= n;
            }
            // Set after the last write, which would change the time again. fchmod gives the exact
            // mode regardless of the umask. Linked files skip this and keep the installed file's
            // time.
            const timespec times[2] = {{time_t(file.mtime), 0}, {time_t(file.mtime), 0}};
            if (err == 0 && (::fchmod(dst, file.mode) != 0 || ::futimens(dst, times) != 0))
                err = errno;
            ::close(dst);
        }
        ::close(src);
        if (err)
            break;
    }
    ::close(gameFd);
    return err;
}

// Call it once nothing more is added to or removed from the staged folders, since each such change
// renews a folder's modification time.
int lkFinishDeltaFolders(const QString& stagingDir, const LKDeltaSetup& setup)
{
    const int root = lkOpenOwnFolder(stagingDir);
    if (root < 0)
        return errno;
    LKStagingTree tree(root);
    for (const LKZipDirectoryEntry& e : setup.folders) {
        const QStringList parts =
            lkEntryComponents(QString::fromUtf8(e.name)).value_or(QStringList());
        if (!parts.isEmpty())
            if (const int err = tree.setFolderTime(parts, e.mtime))
                return err;
    }
    return 0;
}

// Checks just the files passed in; reused ones were compared with the manifest during setup.
// Without a manifest there is nothing to compare and the answer is true.
bool lkFetchedMatchManifest(const LKDeltaSetup& setup, const QList<LKListedFile>& fetched,
                            QString* why)
{
    if (!setup.manifest)
        return true;
    QHash<QString, QString> stated;
    for (const LKManifestFile& file : setup.manifest->files)
        stated.insert(file.path, file.sha256);
    for (const LKListedFile& file : fetched) {
        // Only the fetched digest is lowered, so the manifest's must already be in lower case to
        // match.
        if (stated.value(file.path) != file.sha256.toLower()) {
            *why = QStringLiteral("%1 does not have the manifest's SHA-256").arg(file.path);
            return false;
        }
    }
    return true;
}
