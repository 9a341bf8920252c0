/*
 * Settles from a zip's central directory alone whether its entries can be streamed.
 * lkFetchRemoteDirectory() gives the parser a callback that fetches byte ranges on demand and
 * keeps them as one block reaching to the archive's end. What the parser makes of them goes to
 * lkJudgeZipDirectory(), which needs no network and returns at the first entry that rules
 * streaming out. Fetch failures are settled before any judging, and the validators of the answers
 * travel with the result. The archive is filled in for a ready result only, with its tail cut from
 * the bytes already held.
 */
#include "install/remotezip/remotedirectory.h"

#include "install/net/rangefetch.h"
#include "install/place/installerror.h"
#include "platform/archive.h"
#include "platform/log.h"

#include <QStringList>
#include <algorithm>
#include <limits>

namespace {

constexpr quint16 encrypted = 0x0001 | 0x0040; // traditional and strong encryption
constexpr quint16 dataDescriptor = 0x0008;

LKError refusal()
{
    return lkFail(QStringLiteral("Nie udało się rozpakować paczki z grą."));
}

// Sticks at the largest qint64 instead of overflowing, so a directory that lists absurd sizes
// gives a huge total, not a wrapped one.
qint64 addCapped(qint64 a, qint64 b)
{
    qint64 sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<qint64>::max() : sum;
}

} // namespace

LKRemoteDirectory lkJudgeZipDirectory(const LKZipDirectory& directory, quint64 archiveSize)
{
    LKRemoteDirectory result;
    const auto refuse = [&](const QString& why) {
        result.outcome = LKRemoteDirectory::Outcome::refused;
        result.error = refusal();
        result.why = why;
        return result;
    };
    const auto fallBack = [&](const QString& why) {
        result.outcome = LKRemoteDirectory::Outcome::fallback;
        result.why = why;
        return result;
    };
    // The count is handed on as an int, so more entries than an int can hold are refused as well.
    if (directory.offset > archiveSize ||
        directory.entries.size() > std::numeric_limits<int>::max())
        return refuse(QStringLiteral("the directory lies outside the archive"));

    // Every entry's extent, in the order of the archive's bytes.
    struct Extent
    {
        quint64 first;
        quint64 end; // at least: local header, name, data, descriptor
        qsizetype index;
    };
    QList<Extent> extents;
    qint64 unpacked = 0;
    for (qsizetype i = 0; i < directory.entries.size(); ++i) {
        const LKZipDirectoryEntry& entry = directory.entries.at(i);
        const QString name = QString::fromUtf8(entry.name);
        // The first failing check decides: an encrypted entry early in the directory gives a
        // fallback even when a later entry would have been refused.
        if (entry.flags & encrypted)
            return fallBack(QStringLiteral("\"%1\" is encrypted").arg(name));
        if (entry.method != 0 && entry.method != 8)
            return fallBack(QStringLiteral("\"%1\" uses method %2").arg(name).arg(entry.method));
        const std::optional<QStringList> parts = lkEntryComponents(name);
        if (!parts)
            return refuse(QStringLiteral("unsafe name \"%1\"").arg(name));
        // Files, folders and links only, as the extraction allows.
        const quint32 type = entry.mode & 0170000;
        // Type 0, a mode without type bits, passes too; devices, sockets and FIFOs do not.
        if (type != 0 && type != 0100000 && type != 0040000 && type != 0120000)
            return refuse(QStringLiteral("\"%1\" is of type %2").arg(name).arg(type, 0, 8));
        // A link's target is its data; one longer than a path cannot be one.
        if (entry.link && entry.size >= 4096)
            return refuse(QStringLiteral("link \"%1\" of %2 bytes").arg(name).arg(entry.size));
        // Stored data is the content itself, so two differing sizes contradict each other.
        if (entry.method == 0 && entry.compressedSize != entry.size)
            return refuse(QStringLiteral("stored \"%1\" with two sizes").arg(name));
        quint64 end = 0;
        const quint64 descriptor = (entry.flags & dataDescriptor) ? 12 : 0;
        // The smallest room the entry can take: a local extra field and a descriptor's optional
        // signature are not counted. At offset 100 with a 5-byte name, a descriptor and 1000 bytes
        // of data, end is 100 + 30 + 5 + 12 + 1000 = 1147. The checked additions keep a huge
        // compressedSize from wrapping round to a small end that would pass.
        if (__builtin_add_overflow(entry.offset, 30 + quint64(entry.name.size()) + descriptor,
                                   &end) ||
            __builtin_add_overflow(end, entry.compressedSize, &end) || end > directory.offset)
            return refuse(QStringLiteral("\"%1\" lies outside the data area").arg(name));
        extents << Extent{entry.offset, end, i};
        if (!entry.folder && !entry.link)
            unpacked = addCapped(unpacked, qint64(entry.size));
    }
    // Once sorted by start, comparing neighbours is enough. Each extent is at least 30 bytes long,
    // so two entries at one offset collide too; 0–1000 followed by 900–1500 is refused, followed
    // by 1000–1500 it passes.
    std::sort(extents.begin(), extents.end(),
              [](const Extent& a, const Extent& b) { return a.first < b.first; });
    for (qsizetype i = 1; i < extents.size(); ++i) {
        if (extents.at(i).first < extents.at(i - 1).end)
            return refuse(
                QStringLiteral("\"%1\" overlaps \"%2\"")
                    .arg(QString::fromUtf8(directory.entries.at(extents.at(i).index).name),
                         QString::fromUtf8(directory.entries.at(extents.at(i - 1).index).name)));
    }
    result.outcome = LKRemoteDirectory::Outcome::ready;
    // Taken in the directory's order; the sorted extents served the overlap check only.
    result.archive.entries = directory.entries;
    result.archive.size = archiveSize;
    result.archive.directoryOffset = directory.offset;
    result.unpackedBytes = unpacked;
    result.entries = int(directory.entries.size());
    return result;
}

LKRemoteDirectory lkFetchRemoteDirectory(const QUrl& url, qint64 sizeBytes,
                                         const LKDownloadTimings& timings,
                                         const std::atomic_bool* cancel,
                                         const LKRetryNotice& onRetry)
{
    LKRemoteDirectory result;
    // The end record of a zip alone takes 22 bytes. The outcome stays at its default, fallback.
    if (sizeBytes < 22) {
        result.why = QStringLiteral("no archive of %1 bytes holds a directory").arg(sizeBytes);
        return result;
    }
    const quint64 total = quint64(sizeBytes);
    LKRangeFetch fetch(url, total, timings, cancel);
    fetch.onRetry = onRetry;
    // The archive's bytes from `start` to its end, as far as they were fetched.
    QByteArray held;
    // Nothing is held yet. From here on held.size() is total - start, which the arithmetic in
    // `read` relies on.
    quint64 start = total;
    LKRangeFetch::Got got = LKRangeFetch::Got::bytes;
    const auto read = [&](quint64 offset, quint64 size) -> std::optional<QByteArray> {
        // Compared by subtraction, since offset + size could wrap.
        if (offset > total || size > total - offset)
            return std::nullopt;
        if (offset < start) {
            // The sum is the distance from offset to the archive's end, so the limit counts
            // everything that would then be held, not just the bytes asked for.
            if (start - offset + quint64(held.size()) > lkRemoteDirectoryLimit) {
                got = LKRangeFetch::Got::fallback;
                fetch.why =
                    QStringLiteral("a directory of more than %1 bytes").arg(lkRemoteDirectoryLimit);
                return std::nullopt;
            }
            QByteArray before;
            // Fetches only the gap below what is held, with an inclusive end. With 1000 bytes in
            // total, reading 100 at 900 fetches 900–999; reading 50 at 700 then fetches 700–899,
            // more than asked, so that held stays without gaps.
            got = fetch.fetch(offset, start - 1, &before);
            if (got != LKRangeFetch::Got::bytes)
                return std::nullopt;
            held.prepend(before);
            start = offset;
        }
        return held.mid(qsizetype(offset - start), qsizetype(size));
    };
    const std::optional<LKZipDirectory> directory = lkParseZipDirectory(total, read);
    result.etag = fetch.etag;
    result.lastModified = fetch.lastModified;
    // Looked at before `directory`, because the parser sees only an empty answer from `read`; the
    // cause is kept in got and fetch.
    if (got == LKRangeFetch::Got::failed) {
        result.outcome = LKRemoteDirectory::Outcome::failed;
        result.error = fetch.error;
        return result;
    }
    if (got == LKRangeFetch::Got::fallback) {
        result.why = fetch.why;
        return result;
    }
    if (!directory) {
        result.why = QStringLiteral("no readable central directory");
        return result;
    }
    LKRemoteDirectory judged = lkJudgeZipDirectory(*directory, total);
    // The judge starts from a fresh result, so the validators have to be carried over.
    judged.etag = result.etag;
    judged.lastModified = result.lastModified;
    if (judged.outcome == LKRemoteDirectory::Outcome::ready) {
        // The parser read the directory through `read`, so everything from it on is held.
        judged.archive.tail = held.mid(qsizetype(directory->offset - start));
    }
    return judged;
}
