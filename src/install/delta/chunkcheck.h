#pragma once

#include "platform/chunker.h"

#include <QList>

// What a file's bytes said against the chunks they should be.
struct LKChunkCheck
{
    qsizetype bad = -1; // the first chunk whose bytes differ from its digest, or are missing
    int error = 0;      // the errno of a read that failed
    quint32 crc = 0;    // of all the chunks' bytes, when each matched
    bool ok() const { return bad < 0 && error == 0; }
};

// Reads chunks [first, end) of chunks from fd, the first at offset (fd's file offset stays),
// and checks each against its digest, on all cores at once; their CRC-32 is put together from
// each chunk's, so no pass over the bytes runs in order.
LKChunkCheck lkCheckChunks(int fd, qint64 offset, const QList<LKChunk>& chunks, qsizetype first,
                           qsizetype end);
