#include "release/manifest.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Besides the sanitizers: a manifest that reads must read back the same after it is encoded,
// and its chunk lists must cover each file exactly, or a plan built on them would put bytes
// outside the file or leave a hole in it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::optional<LKManifest> manifest = lkReadManifest(text);
    if (!manifest)
        return 0;
    for (const LKManifestFile& file : manifest->files) {
        if (file.chunks.isEmpty())
            continue;
        qint64 total = 0;
        for (const LKChunk& chunk : file.chunks) {
            if (chunk.length <= 0 || chunk.length > lkChunkMaximum) {
                std::fprintf(stderr, "a chunk of %lld bytes in %s\n",
                             static_cast<long long>(chunk.length), qPrintable(file.path));
                std::abort();
            }
            total += chunk.length;
        }
        if (total != file.size) {
            std::fprintf(stderr, "the chunks of %s add up to %lld, not %lld\n",
                         qPrintable(file.path), static_cast<long long>(total),
                         static_cast<long long>(file.size));
            std::abort();
        }
    }
    const QByteArray written = lkEncodeManifest(*manifest);
    const std::optional<LKManifest> again = lkReadManifest(written);
    if (!again || *again != *manifest) {
        std::fprintf(stderr, "the manifest does not survive being written back:\n%s\n",
                     written.constData());
        std::abort();
    }
    return 0;
}
