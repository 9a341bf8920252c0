/*
 * Stores a checkpoint as a fixed mark, a QDataStream payload and a SHA-256 over both, and gives it
 * back whole or not at all. Saving and loading name the fields in the same order under the same
 * stream version, so a change to one side needs the same change in the other.
 */
#include "install/remotezip/filecheckpoint.h"

#include "platform/files.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QFile>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char magic[8] = {'L', 'K', 'R', 'P', 'C', 'K', '0', '1'};
constexpr int digestBytes = 32;
constexpr qint64 largest = 1024 * 1024;

} // namespace

int lkSaveFileCheckpoint(const QString& path, const LKFileCheckpoint& c)
{
    QByteArray payload;
    QDataStream out(&payload, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_4);
    out << c.uuid << c.validator << c.archiveSize << c.path << c.sha256 << qint32(c.at.index)
        << c.at.resumeAt << c.at.compressedLeft << c.at.written << c.at.crc << c.at.fileHashState
        << c.at.bits << c.at.bitValue << c.at.window;
    // The digest covers the mark as well as the payload.
    const QByteArray body = QByteArray(magic, sizeof magic) + payload;
    return lkWriteFileReplacing(
        path, body + QCryptographicHash::hash(body, QCryptographicHash::Sha256), true);
}

std::optional<LKFileCheckpoint> lkLoadFileCheckpoint(const QString& path)
{
    const std::optional<QByteArray> read = lkReadOwnFile(path, largest);
    if (!read)
        return std::nullopt;
    const QByteArray& bytes = *read;
    // At least 8 + 32 = 40 bytes, so that chopped() and right() below split off a full digest.
    if (bytes.size() < qsizetype(sizeof magic) + digestBytes ||
        !bytes.startsWith(QByteArray(magic, sizeof magic)))
        return std::nullopt;
    const QByteArray body = bytes.chopped(digestBytes);
    if (QCryptographicHash::hash(body, QCryptographicHash::Sha256) != bytes.right(digestBytes))
        return std::nullopt;
    QDataStream in(body.mid(sizeof magic));
    in.setVersion(QDataStream::Qt_6_4);
    LKFileCheckpoint c;
    qint32 index = -1;
    in >> c.uuid >> c.validator >> c.archiveSize >> c.path >> c.sha256 >> index >> c.at.resumeAt >>
        c.at.compressedLeft >> c.at.written >> c.at.crc >> c.at.fileHashState >> c.at.bits >>
        c.at.bitValue >> c.at.window;
    // Bytes left over mean another layout just as too few do, even when the digest fits.
    if (in.status() != QDataStream::Ok || !in.atEnd())
        return std::nullopt;
    c.at.index = index;
    return c;
}
