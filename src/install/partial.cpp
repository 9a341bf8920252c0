/*
 * Names the files of a download, stores what is needed to continue an interrupted one, and clears
 * away leftovers. A partial archive and the JSON record beside it form a pair: lkResumablePartial
 * offers the partial only when the record fits the requested uuid and size. Both names derive from
 * the uuid through lkDownloadName, so a later run finds the pair again with no other state than
 * the files.
 */
#include "install/partial.h"

#include "platform/log.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A record is a few short strings; anything longer is not one of ours.
constexpr qsizetype recordLimit = 64 * 1024;

// The record's bytes, read only from a regular file: a FIFO would block, a link could point
// anywhere.
std::optional<QByteArray> readRegularFile(const QString& path)
{
    // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps the open from waiting on a FIFO. The type is
    // checked on the descriptor afterwards, so the file examined is the file read.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat status = {};
    std::optional<QByteArray> bytes;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        QByteArray read(recordLimit, Qt::Uninitialized);
        qsizetype total = 0;
        ssize_t got = 0;
        // One read may return less than asked, so it repeats until the end (0), an error (-1) or a
        // full buffer. A longer file is cut at 65536 bytes.
        while (total < recordLimit &&
               (got = ::read(fd, read.data() + total, recordLimit - total)) > 0)
            total += got;
        // A read error discards what came before it; an empty file gives empty bytes, which then
        // fail as JSON.
        if (got >= 0) {
            read.truncate(total);
            bytes = read;
        }
    }
    ::close(fd);
    return bytes;
}

} // namespace

QString lkDownloadName(const QString& uuid)
{
    // The result becomes a file name: "../x" fails the pattern and turns into the 64 hex digits of
    // its SHA-256, so its slash cannot lead out of the folder.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    if (plain.match(uuid).hasMatch())
        return uuid;
    return QString::fromLatin1(
        QCryptographicHash::hash(uuid.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString lkArchivePath(const QString& folder, const QString& uuid)
{
    return QDir(folder).filePath(lkDownloadName(uuid) + QStringLiteral(".zip"));
}

QString lkPartialPath(const QString& folder, const QString& uuid)
{
    return QDir(folder).filePath(lkDownloadName(uuid) + QStringLiteral(".zip.part"));
}

QString lkResumeRecordPath(const QString& partial)
{
    return partial + QStringLiteral(".json");
}

std::optional<LKResumeRecord> lkReadResumeRecord(const QString& partial)
{
    const std::optional<QByteArray> bytes = readRegularFile(lkResumeRecordPath(partial));
    if (!bytes)
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(*bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject saved = document.object();
    LKResumeRecord record;
    record.uuid = saved.value(QStringLiteral("uuid")).toString();
    // A missing size becomes -1, which lkResumablePartial cannot accept, since a length above 0
    // exceeds it.
    record.sizeBytes = saved.value(QStringLiteral("sizeBytes")).toInteger(-1);
    record.etag = saved.value(QStringLiteral("etag")).toString().toLatin1();
    record.lastModified = saved.value(QStringLiteral("lastModified")).toString().toLatin1();
    return record;
}

bool lkWriteResumeRecord(const QString& partial, const LKResumeRecord& record)
{
    QJsonObject saved;
    saved.insert(QStringLiteral("uuid"), record.uuid);
    saved.insert(QStringLiteral("sizeBytes"), record.sizeBytes);
    saved.insert(QStringLiteral("etag"), QString::fromLatin1(record.etag));
    saved.insert(QStringLiteral("lastModified"), QString::fromLatin1(record.lastModified));
    const QByteArray bytes = QJsonDocument(saved).toJson(QJsonDocument::Compact);
    const QString path = lkResumeRecordPath(partial);
    // Not QSaveFile: it writes through a link found at the name. rename() replaces the link.
    QTemporaryFile file(path + QStringLiteral(".XXXXXX"));
    // The bytes are synced before the rename, so a crash does not leave a half-written record
    // under the final name. The temporary stands in the same folder because rename() cannot cross
    // file systems.
    if (file.open() && file.write(bytes) == bytes.size() && file.flush() &&
        ::fsync(file.handle()) == 0 &&
        ::rename(QFile::encodeName(file.fileName()).constData(),
                 QFile::encodeName(path).constData()) == 0) {
        // The temporary's old name is gone after the rename and must not be removed later. On
        // failure auto-removal stays on and clears the temporary.
        file.setAutoRemove(false);
        return true;
    }
    qCWarning(lkLog) << "download: cannot save" << path << file.errorString() << errno;
    return false;
}

std::optional<std::pair<qint64, LKResumeRecord>>
lkResumablePartial(const QString& partial, const QString& uuid, qint64 sizeBytes)
{
    const QFileInfo part(partial);
    if (!part.isFile() || part.isSymLink())
        return std::nullopt;
    const std::optional<LKResumeRecord> record = lkReadResumeRecord(partial);
    const qint64 length = part.size();
    // With sizeBytes 1000, lengths 400 and 1000 pass, 0 and 1001 do not. Without an etag or a
    // modification date nothing could tell whether the server still has the same file.
    if (!record || record->uuid != uuid || record->sizeBytes != sizeBytes || length <= 0 ||
        length > sizeBytes || (record->etag.isEmpty() && record->lastModified.isEmpty()))
        return std::nullopt;
    return std::pair{length, *record};
}

void lkRemovePartial(const QString& partial)
{
    // The partial goes first: a record left alone by an interruption is not resumable.
    QFile::remove(partial);
    QFile::remove(lkResumeRecordPath(partial));
}

void lkRemoveOtherPartials(const QString& folder, const QString& uuid)
{
    // The partial's own name starts the record's too.
    const QString own = QFileInfo(lkPartialPath(folder, uuid)).fileName();
    const QDir dir(folder);
    // The trailing star also catches records and the temporaries of lkWriteResumeRecord, such as
    // "a.zip.part.json.Xy12Zq".
    const QStringList names =
        dir.entryList({QStringLiteral("*.zip.part*")}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        if (!name.startsWith(own))
            QFile::remove(dir.filePath(name));
    }
}

void lkRemoveArchives(const QString& folder, const QString& prefix)
{
    // "*.zip" never matches "….zip.part", so partial downloads stay.
    const QDir dir(folder);
    // An empty prefix matches all the folder's .zip files.
    const QStringList names =
        dir.entryList({prefix + QStringLiteral("*.zip")}, QDir::Files | QDir::Hidden);
    for (const QString& name : names) {
        qCInfo(lkLog) << "Removing the leftover archive" << name;
        QFile::remove(dir.filePath(name));
    }
}
