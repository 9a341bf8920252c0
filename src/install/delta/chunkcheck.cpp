/*
 * Checks a run of chunks of an open file against their SHA-256 digests and folds their CRC-32s
 * into one. The threads draw chunk numbers from a shared counter and write only the slots of the
 * number they drew, so the vectors need no lock. Afterwards one pass in chunk order finds the
 * first bad chunk or puts the CRC together. An empty range reads nothing and comes back good with
 * CRC 0.
 */
#include "install/delta/chunkcheck.h"

#include "install/remotezip/inflater.h"
#include "platform/digest.h"
#include "platform/jobrunner.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace {

enum class Seen : char { good, differs, unread };

} // namespace

LKChunkCheck lkCheckChunks(int fd, qint64 offset, const QList<LKChunk>& chunks, qsizetype first,
                           qsizetype end)
{
    const qsizetype count = std::max<qsizetype>(end - first, 0);
    std::vector<qint64> starts(static_cast<size_t>(count));
    for (qsizetype i = 0, at = offset; i < count; at += chunks[first + i].length, ++i)
        starts[size_t(i)] = at;
    std::vector<quint32> crcs(static_cast<size_t>(count));
    std::vector<Seen> seen(size_t(count), Seen::good);
    std::vector<int> errors(static_cast<size_t>(count));
    std::atomic<qsizetype> next{0};
    // Numbers are drawn in rising order and a drawn chunk is always finished, so each chunk before
    // a bad one has its verdict and the scan below reports the true first.
    std::atomic_bool stop{false};
    lkRunOnThreads(count, [&] {
        std::unique_ptr<char[]> buffer = std::make_unique<char[]>(size_t(lkChunkMaximum));
        for (qsizetype i;
             !stop.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < count;) {
            const LKChunk& chunk = chunks[first + i];
            // The buffer holds lkChunkMaximum bytes, so a length outside that must not reach
            // pread.
            if (chunk.length < 0 || chunk.length > lkChunkMaximum) {
                seen[size_t(i)] = Seen::differs;
                stop = true;
                continue;
            }
            qint64 got = 0;
            while (got < chunk.length) {
                const ssize_t n = ::pread(fd, buffer.get() + got, size_t(chunk.length - got),
                                          starts[size_t(i)] + got);
                if (n < 0 && errno == EINTR)
                    continue;
                // The end of the file leaves the error at 0; only a failed read sets an errno.
                if (n <= 0) {
                    errors[size_t(i)] = n < 0 ? errno : 0;
                    break;
                }
                got += n;
            }
            LKSha256 sha;
            sha.update(buffer.get(), got);
            if (got != chunk.length || std::memcmp(sha.bytes().constData(), chunk.digest.data(),
                                                   lkChunkDigestBytes) != 0) {
                seen[size_t(i)] = got == chunk.length ? Seen::differs : Seen::unread;
                stop = true;
                continue;
            }
            crcs[size_t(i)] = lkFastCrc32(0, buffer.get(), size_t(got));
        }
    });
    LKChunkCheck check;
    for (qsizetype i = 0; i < count; ++i) {
        if (seen[size_t(i)] != Seen::good) {
            check.bad = first + i;
            check.error = errors[size_t(i)];
            return check;
        }
        // Joining two CRCs needs the length of the second part, and the parts in file order.
        check.crc =
            quint32(crc32_combine(check.crc, crcs[size_t(i)], z_off_t(chunks[first + i].length)));
    }
    return check;
}
