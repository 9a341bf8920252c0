#include "release/manifestchunks.h"

#include "platform/archive.h"
#include "platform/chunker.h"
#include "release/manifest.h"

#include <QFile>

QJsonObject lkChunkerJson()
{
    return {{"name", lkChunkerName},
            {"minimum", lkChunkMinimum},
            {"average", lkChunkAverage},
            {"maximum", lkChunkMaximum},
            {"digestBytes", lkChunkDigestBytes}};
}

bool lkChunkStoredEntry(const QString& zip, const LKZipDirectoryEntry& entry, LKManifestFile* file,
                        LKError* error)
{
    const auto damaged = [&] {
        *error = {lkArchiveErrorDomain, lkArchiveErrorDamaged,
                  QStringLiteral("Paczka zmieniła się podczas czytania („%1”).").arg(file->path)};
        return false;
    };
    QFile archive(zip);
    if (!archive.open(QIODevice::ReadOnly) || !archive.seek(qint64(entry.offset))) {
        *error = lkPosixError(EIO, zip);
        return false;
    }
    // The data starts after the local header, whose name and extra field may differ in length
    // from the directory's.
    QByteArray header = archive.read(30);
    const qsizetype length = lkLocalHeaderLength(header);
    header += archive.read(length - header.size());
    const std::optional<LKLocalHeader> local = lkParseLocalHeader(header);
    if (!local || local->method != 0 || entry.compressedSize != entry.size)
        return damaged();
    QString sha;
    const auto chunks =
        lkChunkFile(zip, qint64(entry.offset) + length, qint64(entry.size), error, &sha);
    if (!chunks)
        return false;
    if (sha != file->sha256)
        return damaged();
    file->chunks = *chunks;
    return true;
}
