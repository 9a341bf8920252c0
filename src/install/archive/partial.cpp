/*
 * Names the files of a build's download, stores and checks the record needed to resume it, and
 * deletes what is no longer wanted. The paths are built on lkDownloadName, and downloadName
 * recognises the same shapes when a folder is cleaned, so a change to the naming must be made in
 * both. A record that was read is only well formed; lkResumablePartial is what holds it against
 * the expected build and the length on disk.
 */
#include "install/archive/partial.h"

#include "platform/files.h"
#include "platform/log.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A record is a few short strings; anything longer is not one of ours.
constexpr qsizetype recordLimit = 64 * 1024;

} // namespace

QString lkDownloadName(const QString& uuid)
{
    // "ab-12" is kept as it is, while "a/b" becomes the 64 hex digits of its hash. Those fit the
    // same pattern, so downloadName recognises both kinds.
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

// Missing fields are no error here: the uuid and the validators come back empty and the size as
// -1. Whether the record fits a build is left to lkResumablePartial.
std::optional<LKResumeRecord> lkReadResumeRecord(const QString& partial)
{
    const std::optional<QByteArray> bytes = lkReadOwnFile(lkResumeRecordPath(partial), recordLimit);
    if (!bytes)
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(*bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject saved = document.object();
    LKResumeRecord record;
    record.uuid = saved.value(QStringLiteral("uuid")).toString();
    // With -1 no partial passes lkResumablePartial, since any length above zero exceeds it.
    record.sizeBytes = saved.value(QStringLiteral("sizeBytes")).toInteger(-1);
    record.etag = saved.value(QStringLiteral("etag")).toString().toLatin1();
    record.lastModified = saved.value(QStringLiteral("lastModified")).toString().toLatin1();
    // A validator goes into a request header: anything but printable ASCII could add headers
    // of its own, so such a record is not one of ours.
    for (const QByteArray& validator : {record.etag, record.lastModified}) {
        // A line feed (0x0a) lies below the range and a Latin-1 letter such as 0xe9 above it;
        // either voids the whole record. An empty validator passes.
        for (const char c : validator) {
            if (uchar(c) < 0x20 || uchar(c) > 0x7e)
                return std::nullopt;
        }
    }
    return record;
}

// Callers must heed the result: a partial without a record cannot be resumed, so the installer
// gives up keeping an archive when this fails.
bool lkWriteResumeRecord(const QString& partial, const LKResumeRecord& record)
{
    QJsonObject saved;
    saved.insert(QStringLiteral("uuid"), record.uuid);
    saved.insert(QStringLiteral("sizeBytes"), record.sizeBytes);
    saved.insert(QStringLiteral("etag"), QString::fromLatin1(record.etag));
    saved.insert(QStringLiteral("lastModified"), QString::fromLatin1(record.lastModified));
    const QString path = lkResumeRecordPath(partial);
    // A new file renamed over the name: a link planted there is replaced, never written through.
    const int e = lkWriteFileReplacing(path, QJsonDocument(saved).toJson(QJsonDocument::Compact));
    if (e == 0)
        return true;
    qCWarning(lkLog) << "download: cannot save" << path << "errno" << e;
    return false;
}

// For a build of 1000 bytes, a partial of 400 with an ETag is resumable and one of 400 without any
// validator is not. A length of 1000 passes without validators; 0 and 1001 never do.
std::optional<std::pair<qint64, LKResumeRecord>>
lkResumablePartial(const QString& partial, const QString& uuid, qint64 sizeBytes)
{
    const QFileInfo part(partial);
    // isFile() follows a link to its target, so the link itself has to be ruled out separately.
    if (!part.isFile() || part.isSymLink())
        return std::nullopt;
    const std::optional<LKResumeRecord> record = lkReadResumeRecord(partial);
    const qint64 length = part.size();
    // A whole archive needs no request, so no validator either.
    if (!record || record->uuid != uuid || record->sizeBytes != sizeBytes || length <= 0 ||
        length > sizeBytes ||
        (record->etag.isEmpty() && record->lastModified.isEmpty() && length != sizeBytes))
        return std::nullopt;
    return std::pair{length, *record};
}

namespace {

// The names the launcher gives its downloads (see lkDownloadName), and the temporary files
// of a resume record being replaced.
bool downloadName(const QString& name, const QString& prefix = {})
{
    // The optional groups are nested, so "b.zip", "b.zip.part" and "b.zip.part.json" match but
    // "b.zip.json" does not.
    static const QRegularExpression ours(QStringLiteral(
        "^(\\.)?[A-Za-z0-9_-]{1,64}\\.zip(\\.part(\\.json(\\.[0-9a-f]{12}\\.tmp)?)?)?$"));
    // The pattern alone would let ".b.zip" through; a leading dot and the ending ".tmp" must come
    // together or not at all.
    return name.startsWith(prefix) && ours.match(name).hasMatch() &&
           name.startsWith(u'.') == name.endsWith(QStringLiteral(".tmp"));
}

} // namespace

void lkRemovePartial(const QString& partial)
{
    const QFileInfo part(partial);
    const QString own = part.fileName();
    // For "b.zip.part" this picks the partial, "b.zip.part.json" and temporary files starting with
    // ".b.zip.part.". The partial's own name is taken without the pattern.
    lkRemoveOwnFiles(part.path(), [&](const QString& name) {
        return name == own || (downloadName(name) && name.startsWith(own + u'.')) ||
               (downloadName(name) && name.startsWith(u'.' + own + u'.'));
    });
    // Anything but a file or a link at the record's name (a folder, a FIFO) only blocks it.
    const QString recordPath = lkResumeRecordPath(partial);
    struct stat info;
    // lstat looks at the entry itself, so a link is seen as a link and left alone.
    if (::lstat(QFile::encodeName(recordPath).constData(), &info) == 0 && !S_ISREG(info.st_mode) &&
        !S_ISLNK(info.st_mode))
        lkRemoveItem(recordPath);
}

void lkRemovePartialRecord(const QString& partial)
{
    // The bytes stay, but lkResumablePartial refuses them until a new record is written.
    lkRemoveOwnFile(lkResumeRecordPath(partial));
}

void lkRemoveOtherPartials(const QString& folder, const QString& uuid)
{
    const QString own = QFileInfo(lkPartialPath(folder, uuid)).fileName();
    // Complete archives lack ".zip.part" and stay. A download name holds no dot, so keeping
    // "ab.zip.part" does not also keep "abc.zip.part".
    lkRemoveOwnFiles(folder, [&](const QString& name) {
        return downloadName(name) && name.contains(QStringLiteral(".zip.part")) &&
               !name.startsWith(own) && !name.startsWith(u'.' + own);
    });
}

void lkRemoveArchives(const QString& folder, const QString& prefix)
{
    // Only complete archives: partial downloads stay for resuming.
    const bool removed = lkRemoveOwnFiles(folder, [&](const QString& name) {
        // The ending leaves out partials, their records and temporary files, which the pattern
        // alone would accept.
        if (!downloadName(name, prefix) || !name.endsWith(QStringLiteral(".zip")))
            return false;
        qCInfo(lkLog) << "Removing the leftover archive" << name;
        return true;
    });
    if (!removed && lkIsLink(folder))
        qCWarning(lkLog) << "Not cleaning" << folder << "- it is a symbolic link";
}

std::optional<LKError> lkCheckDownloadNames(const QString& folder, const QString& uuid)
{
    const QString partial = lkPartialPath(folder, uuid);
    // The folder comes first, and the first link found is the one reported.
    for (const QString& path :
         {folder, partial, lkResumeRecordPath(partial), lkArchivePath(folder, uuid)}) {
        if (lkIsLink(path))
            return lkLinkRefused(path);
    }
    return std::nullopt;
}
