// Times the entry-by-entry installation alone: a zip on disk fed to LKEntryStream as a
// transfer would, then the sync the placing does. Usage: boiskor-bench-stream <zip> <staging>
#include "install/remotezip/remotedirectory.h"
#include "install/stream/entrystream.h"
#include "platform/disk.h"
#include "platform/files.h"

#include <QElapsedTimer>
#include <QFile>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

double cpuSeconds()
{
    // Covers all threads of the process since it started, so only the difference between two calls
    // measures a stretch of work.
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <zip> <staging>\n", argv[0]);
        return 2;
    }
    QFile zip(QString::fromLocal8Bit(argv[1]));
    if (!zip.open(QIODevice::ReadOnly))
        return 1;
    const quint64 size = quint64(zip.size());
    // The parser asks for the byte ranges it wants, and the lambda serves them from the file as a
    // server would.
    const auto directory =
        lkParseZipDirectory(size, [&](quint64 offset, quint64 n) -> std::optional<QByteArray> {
            zip.seek(qint64(offset));
            return zip.read(qint64(n));
        });
    if (!directory)
        return 1;
    LKRemoteDirectory judged = lkJudgeZipDirectory(*directory, size);
    if (judged.outcome != LKRemoteDirectory::Outcome::ready)
        return 1;
    // Everything from the central directory to the end of the file is handed over as the tail,
    // because the feeding loop stops where the directory begins.
    zip.seek(qint64(judged.archive.directoryOffset));
    judged.archive.tail = zip.readAll();
    const QString staging = QString::fromLocal8Bit(argv[2]);
    // A staging folder or journal left by an earlier run must go, as the loop below feeds from
    // offset 0 and does not ask where to resume.
    lkRemoveItem(staging);
    lkRemoveItem(staging + QStringLiteral(".journal"));
    ::sync();

    // The archive's bytes in the page cache first, so the disk's reading is not timed.
    const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    std::vector<char> buffer(256 * 1024);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    // Both clocks start after the warming read and before open(), so preparing the stream is part
    // of the result.
    const double cpu = cpuSeconds();
    QElapsedTimer timer;
    timer.start();
    LKEntryStream stream(judged.archive, staging, staging + QStringLiteral(".journal"));
    LKError error;
    if (!stream.open(&error))
        return 1;
    ::lseek(fd, 0, SEEK_SET);
    // Only the entries are fed. With the directory at 40000 the pieces are 16384, 16384 and 7232
    // bytes; the min keeps the last one from running into the directory.
    quint64 left = judged.archive.directoryOffset;
    while (left > 0) {
        const ssize_t n = ::read(fd, buffer.data(), std::min<quint64>(left, 16 * 1024));
        if (n <= 0 || !stream.feed(buffer.data(), size_t(n)))
            return 1;
        left -= quint64(n);
    }
    if (!stream.finish())
        return 1;
    // Taken before the sync, when written data may still sit in memory. The synced figure includes
    // this one, and their difference is the sync alone.
    const qint64 staged = timer.elapsed();
    lkSyncFileSystem(staging);
    const qint64 synced = timer.elapsed();
    std::printf("staged %.2f s, synced %.2f s (sync %.2f s), cpu %.2f s\n", staged / 1000.0,
                synced / 1000.0, (synced - staged) / 1000.0, cpuSeconds() - cpu);
    // Cleaning up comes after the last reading, so it is not timed.
    lkRemoveItem(staging);
    lkRemoveItem(staging + QStringLiteral(".journal"));
    return 0;
}
