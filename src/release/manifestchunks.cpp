/*
 * Describes the chunker as JSON and cuts the data of one stored archive entry into chunks, holding
 * the bytes it reads against a digest taken earlier.
 */
#include "release/manifestchunks.h"

#include "platform/archive.h"

#include <QFile>

QJsonObject lkChunkerJson()
{
    return {{"name", lkChunkerName},
            {"minimum", lkChunkMinimum},
            {"average", lkChunkAverage},
            {"maximum", lkChunkMaximum},
            {"digestBytes", lkChunkDigestBytes}};
}

std::optional<QList<LKChunk>> lkStoredEntryChunks(const QString& zip,
                                                  const LKZipDirectoryEntry& entry,
                                                  const QString& sha256, LKError* error)
{
    const auto damaged = [&] {
        *error = {lkArchiveErrorDomain, lkArchiveErrorDamaged,
                  QStringLiteral("Paczka zmieniła się podczas czytania („%1”).")
                      .arg(QString::fromUtf8(entry.name))};
        return std::nullopt;
    };
    QFile archive(zip);
    if (!archive.open(QIODevice::ReadOnly) || !archive.seek(qint64(entry.offset))) {
        *error = lkPosixError(EIO, zip);
        return std::nullopt;
    }
    // The data starts after the local header, whose name and extra field may differ in length
    // from the directory's.
    QByteArray header = archive.read(30);
    // The header's first 30 bytes hold the lengths of the name and the extra field. With a 10-byte
    // name and a 4-byte extra field the length is 44, so 14 more bytes are read and the data
    // starts at entry.offset + 44.
    const qsizetype length = lkLocalHeaderLength(header);
    header += archive.read(length - header.size());
    const std::optional<LKLocalHeader> local = lkParseLocalHeader(header);
    // Method 0 means stored: the archive's bytes are the file's own, so both sizes must agree.
    if (!local || local->method != 0 || entry.compressedSize != entry.size)
        return damaged();
    QString sha;
    auto chunks = lkChunkFile(zip, qint64(entry.offset) + length, qint64(entry.size), error, &sha);
    // When lkChunkFile gives nothing, its own error is kept.
    if (chunks && sha != sha256)
        return damaged();
    return chunks;
}
