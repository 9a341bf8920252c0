#include "install/delta/deltasetup.h"

#include "install/delta/deltaplan.h"
#include "install/place/record.h"
#include "install/place/stagingtree.h"
#include "install/remotezip/entrywriter.h"
#include "platform/archive.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/log.h"

#include <QFile>
#include <QHash>
#include <QSet>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

LKSha256Digest sha256Of(int fd)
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
            return sha.digest();
        sha.update(buffer.get(), n);
        at += n;
    }
}

// Whether the installed file still holds what the list says: its stat data unchanged, or
// else (unless statOnly) its bytes. What it looked like then, for taking it later only if
// still so. A file whose stat data match costs one call: `game` keeps the last folder open.
std::optional<struct stat> checkInstalled(LKStagingTree& game, const LKListedFile& file,
                                          bool statOnly = false)
{
    const QStringList parts = file.path.split(u'/');
    int err = 0;
    const int folder = game.parent(parts, false, &err);
    if (folder < 0)
        return std::nullopt;
    const QByteArray leaf = QFile::encodeName(parts.last());
    struct stat st;
    if (::fstatat(folder, leaf.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_size != file.size)
        return std::nullopt;
    if (file.inode != 0 && st.st_ino == file.inode && lkMtimeNs(st) == file.mtimeNs)
        return st;
    if (statOnly)
        return std::nullopt;
    const int fd = ::openat(folder, leaf.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    const bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == file.size &&
                      sha256Of(fd) == file.sha256;
    ::close(fd);
    return same ? std::optional(st) : std::nullopt;
}

// The installed game's link at the path, when it is one: its target.
std::optional<QByteArray> installedLink(LKStagingTree& game, const QString& path)
{
    const QStringList parts = path.split(u'/');
    int err = 0;
    const int folder = game.parent(parts, false, &err);
    if (folder < 0)
        return std::nullopt;
    char target[4096];
    const ssize_t n =
        ::readlinkat(folder, QFile::encodeName(parts.last()).constData(), target, sizeof target);
    if (n < 0 || size_t(n) == sizeof target)
        return std::nullopt;
    return QByteArray(target, n);
}

QString entryPath(const LKZipDirectoryEntry& e)
{
    return lkEntryComponents(QString::fromUtf8(e.name)).value_or(QStringList()).join(u'/');
}

// Takes the big stored entries to fetch that can be assembled out of the plan (its ranges and
// bytes then the rest's); the installed files with chunks whose stat data match the list are
// the sources, never read here.
QList<LKAssembly> planAssemblies(const QList<LKZipDirectoryEntry>& entries, quint64 directoryOffset,
                                 const QList<LKManifestFile>& stated, const LKFileList& usable,
                                 LKStagingTree& game, LKDeltaPlan* plan,
                                 QList<LKChunkSource>* sources)
{
    QHash<QString, int> big; // path → entry
    for (int index : std::as_const(plan->fetch))
        if (entries[index].method == 0 && entries[index].size >= quint64(lkChunkedFileMinimum))
            big.insert(entryPath(entries[index]), index);
    if (big.isEmpty())
        return {};
    QHash<int, std::pair<QList<LKChunk>, LKSha256Digest>> chunks;
    for (const LKManifestFile& file : stated)
        if (const int index = big.value(file.path, -1); index >= 0 && !file.chunks.isEmpty())
            chunks.insert(index, {file.chunks, file.sha256});
    for (const LKListedFile& file : usable.files) {
        if (file.chunks.isEmpty())
            continue;
        if (const std::optional<struct stat> st = checkInstalled(game, file, true))
            sources->append(
                {file.path, file.size, quint64(st->st_ino), lkMtimeNs(*st), file.chunks});
    }
    QList<LKAssembly> assemblies = lkPlanAssemblies(entries, &plan->fetch, chunks, *sources);
    if (assemblies.isEmpty())
        return {};
    plan->ranges = lkRangesFor(entries, directoryOffset, plan->fetch);
    plan->bytes = 0;
    for (const LKDeltaRange& range : std::as_const(plan->ranges))
        plan->bytes += range.to - range.from;
    return assemblies;
}

} // namespace

std::optional<LKDeltaSetup> lkSetUpDelta(const LKRemoteDirectory& directory, const LKBuild& build,
                                         const LKLocation& where, std::optional<LKFileList> list,
                                         const std::optional<LKManifest>& manifest,
                                         const std::atomic_bool* cancel, QString* why)
{
    const auto no = [&](const QString& reason) {
        *why = reason;
        return std::nullopt;
    };
    if (!list)
        return no(QStringLiteral("the installed game has no list of its files"));
    const std::optional<LKInstalled> installed = lkLoadInstalled(where);
    if (!installed || installed->uuid != list->uuid)
        return no(QStringLiteral("the list is not the installed build's"));
    if (build.sha256 && !manifest)
        return no(QStringLiteral("a digest is published but no manifest"));

    const QList<LKZipDirectoryEntry>& entries = directory.archive.entries;
    {
        // The names' hashes, sorted, and only names of one hash compared: a set of the names
        // themselves would be large with many files.
        std::vector<std::pair<size_t, int>> hashes;
        hashes.reserve(size_t(entries.size()));
        for (qsizetype i = 0; i < entries.size(); ++i)
            hashes.emplace_back(qHash(entryPath(entries[i])), int(i));
        std::sort(hashes.begin(), hashes.end());
        for (size_t first = 0, end = 0; first < hashes.size(); first = end) {
            for (end = first + 1; end < hashes.size() && hashes[end].first == hashes[first].first;)
                ++end;
            for (size_t a = first; a + 1 < end; ++a)
                for (size_t b = a + 1; b < end; ++b)
                    if (entryPath(entries[hashes[a].second]) ==
                        entryPath(entries[hashes[b].second]))
                        return no(QStringLiteral("a name comes twice in the archive"));
        }
    }
    // Only the signed tree, whole: anything else is the whole archive's, whose digest decides.
    QString mismatch;
    if (manifest && !lkDirectoryMatchesManifest(entries, *manifest, &mismatch))
        return no(QStringLiteral("the manifest does not match the archive: ") + mismatch);
    QHash<QString, QString> statedLinks;
    // By entry: for files taken from another path, and for telling a listed file the manifest
    // does not state.
    QList<LKSha256Digest> digests;
    // By entry, its file in the manifest (or -1), whose path is the entry's: the reused
    // files share those strings rather than hold one more each.
    QList<qsizetype> statedAt;
    if (manifest) {
        QHash<QString, qsizetype> stated; // gone before the plan: with many files it is large
        stated.reserve(manifest->files.size());
        for (qsizetype i = 0; i < manifest->files.size(); ++i)
            stated.insert(manifest->files[i].path, i);
        for (const LKManifestLink& link : manifest->links)
            statedLinks.insert(link.path, link.target);
        digests.reserve(entries.size());
        statedAt.reserve(entries.size());
        for (const LKZipDirectoryEntry& e : entries) {
            const qsizetype at = stated.value(entryPath(e), -1);
            digests.append(at < 0 ? LKSha256Digest() : manifest->files[at].sha256);
            statedAt.append(at);
        }
    }

    const QString prefix = lkZipWrapperPrefix(entries);
    const int gameFd = lkOpenOwnFolder(where.gameDir);
    if (gameFd < 0)
        return no(QStringLiteral("the game folder cannot be opened"));
    // The game's folders are opened without following a link on the way: a player's link
    // inside the game folder leads nowhere we read.
    LKStagingTree game(gameFd);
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
            if (!lkLinkStaysInside(parts, target))
                return no(QStringLiteral("a link leads out of the game"));
            made.insert(int(i));
            links.append({parts, target.toUtf8(), e.mtime});
            continue;
        }
        const std::optional<QByteArray> target = installedLink(game, *path);
        if (target && quint64(target->size()) == e.size &&
            quint32(crc32(0, reinterpret_cast<const Bytef*>(target->constData()),
                          uInt(target->size()))) == e.crc &&
            lkLinkStaysInside(parts, QString::fromUtf8(*target))) {
            made.insert(int(i));
            links.append({parts, *target, e.mtime});
        }
    }
    // Files that do not hold what the list says are fetched: planned again without them.
    LKFileList usable = std::move(*list);
    // What the check saw of each file of the usable list, by its index: its inode, time and
    // mode.
    struct Seen
    {
        quint64 inode = 0;
        qint64 mtimeNs = 0;
        quint32 mode = 0;
        bool checked = false;
    };
    std::vector<Seen> seen(size_t(usable.files.size()));
    LKDeltaPlan plan;
    for (bool again = true; again;) {
        again = false;
        plan =
            lkPlanDelta(entries, directory.archive.directoryOffset, usable, prefix, made, digests);
        QSet<QString> bad;
        for (const auto& [entry, index] : std::as_const(plan.reuse)) {
            if (cancel && cancel->load())
                return no(QStringLiteral("cancelled"));
            LKListedFile& file = usable.files[index];
            if (manifest && digests[entry] != file.sha256) {
                bad.insert(file.path);
                continue;
            }
            Seen& saw = seen[size_t(index)];
            if (saw.checked)
                continue;
            if (const std::optional<struct stat> st = checkInstalled(game, file))
                saw = {quint64(st->st_ino), lkMtimeNs(*st), st->st_mode, true};
            else
                bad.insert(file.path);
        }
        if (!bad.isEmpty()) {
            qCInfo(lkLog) << "delta:" << bad.size() << "installed files changed; fetched instead";
            qsizetype kept = 0;
            for (qsizetype i = 0; i < usable.files.size(); ++i)
                if (!bad.contains(usable.files[i].path))
                    seen[size_t(kept++)] = seen[size_t(i)];
            seen.resize(size_t(kept));
            usable.files.removeIf([&](const LKListedFile& f) { return bad.contains(f.path); });
            again = true;
        }
    }

    // Changed big stored files from the chunks the installed files still have: stated by the
    // manifest only, as the whole file is checked against its digest.
    QList<LKChunkSource> sources;
    QList<LKAssembly> assemblies;
    if (manifest)
        assemblies = planAssemblies(entries, directory.archive.directoryOffset, manifest->files,
                                    usable, game, &plan, &sources);
    for (const LKAssembly& assembly : std::as_const(assemblies))
        plan.bytes += assembly.bytes;
    if (!lkDeltaWorthIt(plan.bytes, directory.archive.size))
        return no(QStringLiteral("%1 of %2 bytes would be fetched")
                      .arg(plan.bytes)
                      .arg(directory.archive.size));
    digests = {}; // the plan is made: with many files the setup below is the peak
    LKDeltaSetup setup;
    setup.manifest = manifest;
    setup.links = links;
    setup.archive.size = directory.archive.size;
    setup.archive.directoryOffset = directory.archive.directoryOffset;
    setup.archive.tail = directory.archive.tail;
    for (int index : std::as_const(plan.fetch)) {
        setup.archive.entries.append(entries[index]);
        setup.unpackedBytes += qint64(entries[index].size);
    }
    for (const LKDeltaRange& range : std::as_const(plan.ranges))
        setup.ranges.append({range.from, range.to});
    setup.bytes = plan.bytes;
    setup.reused.reserve(plan.reuse.size());
    for (const auto& [entry, index] : std::as_const(plan.reuse)) {
        const LKZipDirectoryEntry& e = entries[entry];
        LKReusedFile reused;
        reused.entry = entry;
        const qsizetype at = statedAt.value(entry, -1);
        reused.path = at < 0 ? entryPath(e) : manifest->files[at].path;
        reused.listed = usable.files.at(index);
        // A list written before chunks were kept: the manifest's are the same file's.
        if (at >= 0 && reused.listed.chunks.isEmpty() &&
            manifest->files[at].sha256 == reused.listed.sha256)
            reused.listed.chunks = manifest->files[at].chunks;
        reused.mode = (e.mode & 0777) | 0600;
        reused.mtime = e.mtime;
        const Seen st = seen[size_t(index)];
        reused.inode = st.inode;
        reused.mtimeNs = st.mtimeNs;
        reused.copy = (st.mode & 07777) != reused.mode;
        if (reused.copy)
            setup.unpackedBytes += reused.listed.size;
        setup.reused.append(reused);
    }
    for (const LKZipDirectoryEntry& e : entries)
        if (lkIsFolderEntry(e) && !e.link)
            setup.folders.append(e);
    for (const LKAssembly& assembly : std::as_const(assemblies))
        setup.unpackedBytes += qint64(entries[assembly.entry].size);
    setup.assemblies = std::move(assemblies);
    setup.sources = std::move(sources);
    return setup;
}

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
    LKStagingTree game(gameFd);
    int err = 0;
    for (const LKReusedFile& file : setup.reused) {
        *path = stagingDir + u'/' + file.path;
        const QStringList parts = file.path.split(u'/');
        const QStringList from = file.listed.path.split(u'/');
        const int source = game.parent(from, false, &err);
        const QByteArray sourceLeaf = QFile::encodeName(from.last());
        const int parent = source < 0 ? -1 : tree.parent(parts, true, &err);
        if (parent < 0) {
            err = source < 0 ? ESTALE : err;
            break;
        }
        const QByteArray leaf = QFile::encodeName(parts.last());
        // Still the file that was checked: the same inode, size and time.
        const auto unchanged = [&](int folder, const QByteArray& name) {
            struct stat st;
            return ::fstatat(folder, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                   S_ISREG(st.st_mode) && st.st_ino == file.inode &&
                   lkMtimeNs(st) == file.mtimeNs && st.st_size == file.listed.size;
        };
        // A link costs neither bytes nor time; it shares the installed file's inode, so it
        // is never written to. It links the name, not what the check saw: the new name must
        // show that same inode, or it goes again.
        if (!file.copy) {
            bool linked =
                ::linkat(source, sourceLeaf.constData(), parent, leaf.constData(), 0) == 0;
            if (!linked && errno == EEXIST) // what a stream taken up staged before
                linked = ::unlinkat(parent, leaf.constData(), 0) == 0 &&
                         ::linkat(source, sourceLeaf.constData(), parent, leaf.constData(), 0) == 0;
            if (linked && unchanged(parent, leaf))
                continue;
            if (linked) {
                ::unlinkat(parent, leaf.constData(), 0);
                err = ESTALE; // changed since it was checked
                break;
            }
        }
        const int src = ::openat(source, sourceLeaf.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (src < 0 || ::fstat(src, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != file.inode ||
            lkMtimeNs(st) != file.mtimeNs || st.st_size != file.listed.size) {
            err = ESTALE; // changed since it was checked
            if (src >= 0)
                ::close(src);
            break;
        }
        if (::unlinkat(parent, leaf.constData(), 0) != 0 && errno != ENOENT) {
            err = errno;
            ::close(src);
            break;
        }
        // A copy where no link can be made or the mode differs.
        const int dst = ::openat(parent, leaf.constData(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (dst < 0) {
            err = errno;
            ::close(src);
            break;
        }
        err = lkCopyFileData(src, dst, st.st_size);
        const timespec times[2] = {{time_t(file.mtime), 0}, {time_t(file.mtime), 0}};
        if (err == 0 && (::fchmod(dst, file.mode) != 0 || ::futimens(dst, times) != 0))
            err = errno;
        ::close(dst);
        ::close(src);
        if (err)
            break;
    }
    return err;
}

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

bool lkFetchedMatchManifest(const LKDeltaSetup& setup, const QList<LKListedFile>& fetched,
                            QString* why)
{
    if (!setup.manifest)
        return true;
    QHash<QString, LKSha256Digest> stated;
    for (const LKManifestFile& file : setup.manifest->files)
        stated.insert(file.path, file.sha256);
    for (const LKListedFile& file : fetched) {
        if (stated.value(file.path) != file.sha256 || file.sha256.isNull()) {
            *why = QStringLiteral("%1 does not have the manifest's SHA-256").arg(file.path);
            return false;
        }
    }
    return true;
}
