/*
 * Records what an installation wrote to the game folder as JSON and reads it back. Reports from
 * the unpacking go through lkListUnpacked, which adds stat data from the disk, so the files must
 * already lie under the folder it is given. Reading is all or nothing: one bad entry rejects the
 * whole list. Building and decoding share one path check, so a built list holds no path that
 * decoding would refuse.
 */
#include "install/filelist.h"

#include "install/location.h"
#include "platform/archive.h"
#include "platform/files.h"
#include "release/format.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString formatTag = QStringLiteral("boiskor-files/1");
// Far above any real game's list; a bigger file is not ours.
constexpr qint64 sizeLimit = 512LL * 1024 * 1024;

// The record's file name doesn't depend on the base folder, so any non-empty setting serves to
// derive it; "/" avoids looking up the default folder.
const QString& recordName()
{
    static const QString name = QFileInfo(lkLocation(QStringLiteral("/")).statePath).fileName();
    return name;
}

// Accepts only relative paths that cannot climb out of the game folder by name. The list and the
// record are refused at the top level only: ".launcher.json" fails, "data/.launcher.json" passes.
bool safePath(const QString& path)
{
    if (path.isEmpty() || path.startsWith(u'/') || path.contains(QChar(0)))
        return false;
    // Empty parts catch doubled and trailing slashes: "a//b" and "a/" both fail.
    for (const QStringView part : QStringView(path).split(u'/'))
        if (part.isEmpty() || part == u"." || part == u"..")
            return false;
    return path != lkFileListName && path != recordName();
}

// A whole number in range, never a fraction or a number rounded by a double.
std::optional<qint64> integer(const QJsonValue& value, qint64 min)
{
    if (!value.isDouble())
        return std::nullopt;
    // The smallest qint64 marks a failed conversion: 1.5 comes back as that default and is
    // refused. That value itself therefore can't be stored, which is why mtime starts one above
    // it.
    const qint64 n = value.toInteger(std::numeric_limits<qint64>::min());
    if (n == std::numeric_limits<qint64>::min() || n < min)
        return std::nullopt;
    return n;
}

std::optional<LKListedFile> decodeFile(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    LKListedFile file;
    file.path = o.value(QLatin1String("path")).toString();
    const QString crc = o.value(QLatin1String("crc32")).toString();
    file.sha256 = o.value(QLatin1String("sha256")).toString();
    const auto size = integer(o.value(QLatin1String("size")), 0);
    const auto mode = integer(o.value(QLatin1String("mode")), 0);
    const auto mtime =
        integer(o.value(QLatin1String("mtime")), std::numeric_limits<qint64>::min() + 1);
    const auto inode = integer(o.value(QLatin1String("inode")), 0);
    // A missing key needs no test of its own: it reads as an empty string or as no number, and
    // fails here. The mode may hold permission and special bits, but no file type.
    if (!safePath(file.path) || !lkIsLowerHex(crc, 8) || !lkIsLowerHex(file.sha256, 64) || !size ||
        !mode || *mode > 07777 || !mtime || !inode)
        return std::nullopt;
    file.size = *size;
    file.crc32 = crc.toUInt(nullptr, 16);
    file.mode = quint32(*mode);
    file.mtimeNs = *mtime;
    file.inode = quint64(*inode);
    return file;
}

} // namespace

QByteArray lkEncodeFileList(const LKFileList& list)
{
    // "format" and "uuid" first (the keys sort so), then one file per line.
    const QJsonObject head{{"format", formatTag}, {"uuid", list.uuid}};
    // Dropping the closing brace leaves the object open for the array, whose end also closes the
    // object. With no files the result is still valid JSON.
    QByteArray out = QJsonDocument(head).toJson(QJsonDocument::Compact).chopped(1) + ",\"files\":[";
    for (qsizetype i = 0; i < list.files.size(); ++i) {
        const LKListedFile& f = list.files[i];
        // Inodes above the signed range cannot be kept exactly; 0 never matches a real one.
        const qint64 inode =
            f.inode > quint64(std::numeric_limits<qint64>::max()) ? 0 : qint64(f.inode);
        // The checksum is padded because decoding wants exactly eight digits: 0x1a2b becomes
        // "00001a2b".
        const QJsonObject o{{"path", f.path},
                            {"size", f.size},
                            {"crc32", QStringLiteral("%1").arg(f.crc32, 8, 16, QLatin1Char('0'))},
                            {"sha256", f.sha256},
                            {"mode", qint64(f.mode)},
                            {"mtime", f.mtimeNs},
                            {"inode", inode}};
        out += (i ? ",\n" : "\n") + QJsonDocument(o).toJson(QJsonDocument::Compact);
    }
    return out + "\n]}\n";
}

std::optional<LKFileList> lkDecodeFileList(const QByteArray& text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue uuid = object.value(QLatin1String("uuid"));
    const QJsonValue files = object.value(QLatin1String("files"));
    // A different format tag makes the list unreadable as a whole, while an empty array of files
    // is accepted.
    if (object.value(QLatin1String("format")).toString() != formatTag || !uuid.isString() ||
        uuid.toString().isEmpty() || !files.isArray())
        return std::nullopt;
    LKFileList list{uuid.toString(), {}};
    for (const auto& value : files.toArray()) {
        std::optional<LKListedFile> file = decodeFile(value);
        if (!file)
            return std::nullopt;
        list.files.append(std::move(*file));
    }
    return list;
}

int lkWriteFileList(const QString& gameDir, const LKFileList& list)
{
    return lkWriteNewFile(gameDir + u'/' + lkFileListName, lkEncodeFileList(list));
}

std::optional<LKFileList> lkReadFileList(const QString& gameDir)
{
    // Failing to get the bytes and failing to decode them both end as nullopt, so callers can't
    // tell the two apart.
    const std::optional<QByteArray> bytes =
        lkReadOwnFile(gameDir + u'/' + lkFileListName, sizeLimit);
    if (!bytes)
        return std::nullopt;
    return lkDecodeFileList(*bytes);
}

LKFileList lkListUnpacked(const QList<LKExtractedFile>& unpacked, const QString& prefix,
                          const QString& gameDir, const QString& uuid)
{
    LKFileList list{uuid, {}};
    QHash<QString, qsizetype> at; // path → index in the list
    for (const LKExtractedFile& file : unpacked) {
        // The prefix is the stripped wrapper folder with its slash, or empty. With "Game/",
        // "Game/data/a" is listed as "data/a", and "__MACOSX/a" is left out.
        if (!file.path.startsWith(prefix))
            continue;
        const QString path = file.path.mid(prefix.size());
        if (!safePath(path))
            continue;
        struct stat st = {};
        const QByteArray native = QFile::encodeName(gameDir + u'/' + path);
        // lstat doesn't follow links, so a path that ended up as a link is skipped, as is a file
        // whose size differs from the reported one.
        if (::lstat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_size != file.size)
            continue;
        const LKListedFile listed{path,
                                  file.size,
                                  file.crc32,
                                  file.sha256,
                                  quint32(st.st_mode & 07777),
                                  qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                                  quint64(st.st_ino)};
        // A path unpacked twice keeps its first position but takes the later checksums, matching
        // the content left on the disk.
        if (const auto seen = at.constFind(path); seen != at.cend()) {
            list.files[*seen] = listed;
        } else {
            at.insert(path, list.files.size());
            list.files.append(listed);
        }
    }
    return list;
}
