#pragma once

#include <QByteArray>
#include <QtGlobal>

// Where the entry being written can be continued, as zlib's zran example keeps an access
// point: the compressed bytes go on at `resumeAt`, after `bits` bits of `bitValue` (the rest of
// the byte before it), with the last output as the inflater's dictionary.
struct LKEntryCheckpoint
{
    int index = 0;               // the entry, in offset order
    quint64 resumeAt = 0;        // in the archive
    quint64 compressedLeft = 0;  // of the entry's data from there
    quint64 written = 0;         // the staging file's length
    quint32 crc = 0;             // of the written bytes
    QByteArray fileHashState;    // their SHA-256
    QByteArray archiveHashState; // the archive's SHA-256 up to resumeAt
    qint32 bits = 0;             // deflate only
    qint32 bitValue = 0;
    QByteArray window; // the last 32 KiB written (deflate only)
};
