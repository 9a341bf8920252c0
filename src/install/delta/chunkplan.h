#pragma once

#include "platform/chunker.h"
#include "platform/digest.h"
#include "platform/zipdirectory.h"

#include <QHash>
#include <QList>
#include <QString>
#include <optional>

// An installed file whose chunks a new big file may take, as its list states them and as a
// check of its stat data saw it then: it is read only while it is still so.
struct LKChunkSource
{
    QString path; // listed, '/'-separated, in the game folder
    qint64 size = 0;
    quint64 inode = 0;
    qint64 mtimeNs = 0;
    QList<LKChunk> chunks;
};

// A run of the new file's bytes: copied from a source from sourceAt on, or fetched from the
// entry's data in the new archive (source -1).
struct LKChunkPiece
{
    qint64 at = 0; // in the new file
    qint64 length = 0;
    int source = -1; // in the sources the plan was made with
    qint64 sourceAt = 0;

    friend bool operator==(const LKChunkPiece&, const LKChunkPiece&) = default;
};

// A big stored file of the new archive put together from the chunks the installed game has
// and the ranges of its data that it lacks.
struct LKAssembly
{
    int entry = -1;        // in the new archive's directory
    QString path;          // in staging: the archive's name, '/'-separated
    LKSha256Digest sha256; // the manifest's: the file is taken only with it
    QList<LKChunk> chunks; // the manifest's, the placed list's too
    QList<LKChunkPiece> pieces;
    quint64 bytes = 0; // fetched: the pieces' and the local header's request
};

// The bytes asked for to read an entry's local header: its fixed part, its name and room for
// an extra field (a longer one costs one more request).
quint64 lkLocalHeaderRequest(const LKZipDirectoryEntry& entry);

// The pieces of a new file of these chunks: each chunk whose digest (and length) one of the
// sources has, at any offset, is copied from there, the others fetched; neighbouring pieces
// joined, copied runs shorter than lkDeltaMergeGap between two fetched ones fetched through.
QList<LKChunkPiece> lkPlanChunkPieces(const QList<LKChunk>& chunks,
                                      const QList<LKChunkSource>& sources);

// Takes out of fetch the entries worth assembling and plans them: stored, of
// lkChunkedFileMinimum or more, with their chunks and SHA-256 in stated (by entry index, as a
// manifest states them; chunks adding up to the entry's size), some of the chunks at hand in
// the sources, fewer bytes to fetch than the entry's. The others stay in fetch, fetched whole.
QList<LKAssembly>
lkPlanAssemblies(const QList<LKZipDirectoryEntry>& entries, QList<int>* fetch,
                 const QHash<int, std::pair<QList<LKChunk>, LKSha256Digest>>& stated,
                 const QList<LKChunkSource>& sources);
