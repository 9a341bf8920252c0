/*
 * Decides which bytes of a big stored file are copied from installed files and which are fetched
 * from the new archive. lkPlanAssemblies picks the entries that qualify, has lkPlanChunkPieces
 * match their chunks by digest against the sources, and moves an entry out of the fetch list only
 * when that saves bytes. Pieces name their source by its index, so the sources must keep their
 * order as long as the plan is used.
 */
#include "install/delta/chunkplan.h"

#include "install/delta/deltaplan.h"
#include "platform/archive.h"

namespace {

QByteArray key(const LKChunk& chunk)
{
    return QByteArray(reinterpret_cast<const char*>(chunk.digest.data()), lkChunkDigestBytes);
}

// Joins neighbours of the same kind that go on where the last one ends (in the source too).
void append(QList<LKChunkPiece>* pieces, const LKChunkPiece& piece)
{
    if (!pieces->isEmpty()) {
        LKChunkPiece& last = pieces->last();
        // Fetched pieces have source -1 and need only touch in the new file; copied ones must also
        // touch in the same source, or one copy could not cover both.
        if (last.source == piece.source && last.at + last.length == piece.at &&
            (piece.source < 0 || last.sourceAt + last.length == piece.sourceAt)) {
            last.length += piece.length;
            return;
        }
    }
    pieces->append(piece);
}

} // namespace

quint64 lkLocalHeaderRequest(const LKZipDirectoryEntry& entry)
{
    // 30 bytes is the fixed part of a ZIP local header. A name of 20 bytes gives 30 + 20 + 256 =
    // 306.
    return 30 + quint64(entry.name.size()) + 256;
}

QList<LKChunkPiece> lkPlanChunkPieces(const QList<LKChunk>& chunks,
                                      const QList<LKChunkSource>& sources)
{
    // Where each digest is at hand: a source, an offset in it and the chunk's length there.
    struct Place
    {
        int source;
        qint64 at;
        qint64 length;
    };
    QHash<QByteArray, Place> have;
    for (qsizetype s = 0; s < sources.size(); ++s) {
        qint64 at = 0;
        for (const LKChunk& chunk : sources[s].chunks) {
            have.insert(key(chunk), {int(s), at, chunk.length}); // a later copy is as good
            at += chunk.length;
        }
    }
    QList<LKChunkPiece> first;
    qint64 at = 0;
    for (const LKChunk& chunk : chunks) {
        const auto found = have.constFind(key(chunk));
        // The same digest of another length is another chunk: fetched.
        const bool copied = found != have.constEnd() && found->length == chunk.length &&
                            found->at + chunk.length <= sources[found->source].size;
        append(&first, copied ? LKChunkPiece{at, chunk.length, found->source, found->at}
                              : LKChunkPiece{at, chunk.length});
        at += chunk.length;
    }
    // Short copied runs between two fetched pieces: one request costs more than their bytes.
    QList<LKChunkPiece> pieces;
    // Only a copied run right after a fetched piece is looked at as a whole; it may be several
    // pieces, from different sources or offsets. With 1 MiB fetched, 64 and 128 KiB copied and 1
    // MiB fetched, the run is 192 KiB, under the 256 KiB gap, so all four become one fetched
    // piece.
    for (qsizetype i = 0; i < first.size();) {
        if (first[i].source < 0 || pieces.isEmpty() || pieces.last().source >= 0) {
            append(&pieces, first[i++]);
            continue;
        }
        qsizetype end = i;
        qint64 copied = 0;
        while (end < first.size() && first[end].source >= 0)
            copied += first[end++].length;
        // A run at the end of the file has no fetched piece after it, so it stays copied however
        // short it is.
        const bool through = end < first.size() && quint64(copied) < lkDeltaMergeGap;
        for (; i < end; ++i)
            append(&pieces, through ? LKChunkPiece{first[i].at, first[i].length} : first[i]);
    }
    return pieces;
}

QList<LKAssembly>
lkPlanAssemblies(const QList<LKZipDirectoryEntry>& entries, QList<int>* fetch,
                 const QHash<int, std::pair<QList<LKChunk>, LKSha256Digest>>& stated,
                 const QList<LKChunkSource>& sources)
{
    QList<LKAssembly> assemblies;
    if (sources.isEmpty())
        return assemblies;
    // The predicate does the planning too: true means the assembly was recorded and the index
    // leaves fetch, so an entry is never in both.
    fetch->removeIf([&](int index) {
        const LKZipDirectoryEntry& e = entries[index];
        const auto found = stated.constFind(index);
        // Stored data is the file's own bytes, so an offset in the file is the same offset in the
        // entry's data; a compressed entry has no such match.
        if (e.method != 0 || e.compressedSize != e.size || e.link ||
            e.size < quint64(lkChunkedFileMinimum) || found == stated.constEnd())
            return false;
        const QList<LKChunk>& chunks = found->first;
        quint64 total = 0;
        for (const LKChunk& chunk : chunks)
            total += quint64(chunk.length);
        // Chunks that add up to another size would leave pieces that do not cover the file
        // exactly.
        if (chunks.isEmpty() || total != e.size)
            return false;
        LKAssembly assembly;
        assembly.entry = index;
        assembly.path =
            lkEntryComponents(QString::fromUtf8(e.name)).value_or(QStringList()).join(u'/');
        assembly.sha256 = found->second;
        assembly.chunks = chunks;
        assembly.pieces = lkPlanChunkPieces(chunks, sources);
        bool copies = false;
        // The header's request counts as a cost, so a tiny saving may not be enough: 100 bytes
        // copied do not pay for a request of 306.
        assembly.bytes = lkLocalHeaderRequest(e);
        for (const LKChunkPiece& piece : std::as_const(assembly.pieces)) {
            copies = copies || piece.source >= 0;
            assembly.bytes += piece.source < 0 ? quint64(piece.length) : 0;
        }
        if (!copies || assembly.path.isEmpty() || assembly.bytes >= e.size)
            return false;
        assemblies.append(std::move(assembly));
        return true;
    });
    return assemblies;
}
