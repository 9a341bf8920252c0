// The chunker's speed over noise in memory, fed as the writing thread feeds it (1 MiB
// blocks): the boundaries alone, then with each chunk's SHA-256. Usage: boiskor-bench-chunk
// [MiB]
#include "platform/chunker.h"

#include <QElapsedTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

int main(int argc, char** argv)
{
    // Without an argument the run uses 512 MiB.
    const qint64 mib = argc > 1 ? std::atoll(argv[1]) : 512;
    std::vector<char> data(size_t(mib) * 1024 * 1024);
    // The fixed seed gives the same bytes on every run, so the cut count and the mean are
    // comparable between builds.
    std::mt19937_64 random(7);
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
        const quint64 v = random();
        std::memcpy(data.data() + i, &v, 8);
    }
    constexpr qint64 block = 1024 * 1024;
    // Decimal megabytes per second, though the size is given in MiB: 512 MiB is 536.9 MB, so half
    // a second prints as 1074 MB/s.
    const auto rate = [&](qint64 ns) { return double(data.size()) / 1e6 / (double(ns) / 1e9); };

    for (int round = 0; round < 3; ++round) {
        QElapsedTimer timer;
        timer.start();
        // Kept across the blocks of a round, since a chunk may begin in one block and end in a
        // later one.
        LKChunkBoundaries boundaries;
        qint64 cuts = 0;
        for (qint64 at = 0; at < qint64(data.size()); at += block) {
            const char* p = data.data() + at;
            qint64 left = std::min<qint64>(block, qint64(data.size()) - at);
            // A result of zero or more is the number of bytes up to the cut, and the rest of the
            // block is offered again from there; a negative one means the block ran out without a
            // cut.
            for (qint64 cut; (cut = boundaries.next(p, left)) >= 0; p += cut, left -= cut)
                ++cuts;
        }
        const qint64 plain = timer.nsecsElapsed();

        timer.restart();
        LKChunker chunker;
        for (qint64 at = 0; at < qint64(data.size()); at += block)
            chunker.feed(data.data() + at, std::min<qint64>(block, qint64(data.size()) - at));
        // Called before the clock is read, so the work of closing the last chunk counts too.
        const qsizetype chunks = chunker.finish().size();
        const qint64 digested = timer.nsecsElapsed();
        // The bytes after the last cut form one more chunk, hence cuts + 1 in the mean.
        std::printf("%lld MiB: boundaries %.0f MB/s (%lld cuts, mean %.1f KiB), with SHA-256 "
                    "%.0f MB/s (%lld chunks)\n",
                    static_cast<long long>(mib), rate(plain), static_cast<long long>(cuts),
                    double(data.size()) / double(cuts + 1) / 1024.0, rate(digested),
                    static_cast<long long>(chunks));
    }
    return 0;
}
