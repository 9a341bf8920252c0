#include "install/place/filelist.h"

#include "install/place/location.h"
#include "install/place/stagingtree.h"
#include "platform/archive.h"
#include "platform/files.h"
#include "platform/jsonreader.h"
#include "release/format.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString formatTag = QStringLiteral("boiskor-files/1");
// Far above any real game's list; a bigger file is not ours.
constexpr qint64 sizeLimit = 512LL * 1024 * 1024;

const QString& recordName()
{
    static const QString name = QFileInfo(lkLocation(QStringLiteral("/")).statePath).fileName();
    return name;
}

bool safePath(const QString& path)
{
    if (path.isEmpty() || path.startsWith(u'/') || path.contains(QChar(0)))
        return false;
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
    const qint64 n = value.toInteger(std::numeric_limits<qint64>::min());
    if (n == std::numeric_limits<qint64>::min() || n < min)
        return std::nullopt;
    return n;
}

// One file's entry, read from json; its keys in the order of a listed file's members.
std::optional<LKListedFile> decodeFile(LKJsonReader& json)
{
    QJsonValue v[8];
    if (!json.readObject(
            {u"path", u"crc32", u"sha256", u"size", u"mode", u"mtime", u"inode", u"chunks"}, v))
        return std::nullopt;
    LKListedFile file;
    file.path = v[0].toString();
    const QString crc = v[1].toString();
    const std::optional<LKSha256Digest> sha256 = LKSha256Digest::fromHex(v[2].toString());
    const auto size = integer(v[3], 0);
    const auto mode = integer(v[4], 0);
    const auto mtime = integer(v[5], std::numeric_limits<qint64>::min() + 1);
    const auto inode = integer(v[6], 0);
    // Older lists have no chunks; a list whose chunks do not fit their file is not sound.
    const QJsonValue& chunks = v[7];
    std::optional<QList<LKChunk>> list;
    if (size && chunks.isString())
        list = lkDecodeChunks(chunks.toString().toLatin1(), *size);
    if ((!chunks.isUndefined() && !list) || !safePath(file.path) || !lkIsLowerHex(crc, 8) ||
        !sha256 || !size || !mode || *mode > 07777 || !mtime || !inode)
        return std::nullopt;
    file.sha256 = *sha256;
    file.size = *size;
    file.crc32 = crc.toUInt(nullptr, 16);
    file.mode = quint32(*mode);
    file.mtimeNs = *mtime;
    file.inode = quint64(*inode);
    file.chunks = list.value_or(QList<LKChunk>());
    return file;
}

} // namespace

namespace {

// A JSON string: quotes, backslashes and control characters escaped, the rest as UTF-8.
void appendString(QByteArray& out, const QString& text)
{
    out += '"';
    for (const char c : text.toUtf8()) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (uchar(c) < 0x20)
            out += "\\u00" + QByteArray::number(uchar(c), 16).rightJustified(2, '0');
        else
            out += c;
    }
    out += '"';
}

// Read entry by entry: a document of many files is several times their text.
std::optional<LKFileList> decode(QByteArrayView text)
{
    LKJsonReader json(text);
    QJsonValue format;
    QJsonValue uuid;
    std::optional<QList<LKListedFile>> files;
    if (!json.enterObject())
        return std::nullopt;
    QString key;
    while (json.nextMember(&key)) {
        if (key == u"files") {
            // The last of a key twice counts, as in any JSON object.
            files.emplace();
            // One file a line, each line over 100 bytes: room for all at once, as growing a
            // list of many files holds it twice.
            files->reserve(std::min(text.count('\n'), text.size() / 100));
            const bool sound = json.readArray([&] {
                std::optional<LKListedFile> file = decodeFile(json);
                if (file)
                    files->append(std::move(*file));
                return file.has_value();
            });
            if (!sound)
                files.reset();
        } else if (key == u"format") {
            format = json.value();
        } else if (key == u"uuid") {
            uuid = json.value();
        } else {
            json.skip();
        }
    }
    if (!json.atEnd() || format.toString() != formatTag || !uuid.isString() ||
        uuid.toString().isEmpty() || !files)
        return std::nullopt;
    return LKFileList{uuid.toString(), std::move(*files)};
}

} // namespace

QByteArray lkEncodeFileList(const LKFileList& list)
{
    // "format" and "uuid" first, then one file per line, its keys sorted as QJsonObject
    // sorts them. Written by hand: a JSON document per file costs more than the rest of an
    // installation of many small files.
    const QJsonObject head{{"format", formatTag}, {"uuid", list.uuid}};
    QByteArray out = QJsonDocument(head).toJson(QJsonDocument::Compact).chopped(1) + ",\"files\":[";
    out.reserve(out.size() + list.files.size() * 240 + 8);
    for (qsizetype i = 0; i < list.files.size(); ++i) {
        const LKListedFile& f = list.files[i];
        // Inodes above the signed range cannot be kept exactly; 0 never matches a real one.
        const qint64 inode =
            f.inode > quint64(std::numeric_limits<qint64>::max()) ? 0 : qint64(f.inode);
        out += i ? ",\n{" : "\n{";
        if (!f.chunks.isEmpty())
            out += "\"chunks\":\"" + lkEncodeChunks(f.chunks) + "\",";
        out += "\"crc32\":\"";
        out += QByteArray::number(f.crc32, 16).rightJustified(8, '0');
        out += "\",\"inode\":" + QByteArray::number(inode);
        out += ",\"mode\":" + QByteArray::number(f.mode);
        out += ",\"mtime\":" + QByteArray::number(f.mtimeNs);
        out += ",\"path\":";
        appendString(out, f.path);
        out += ",\"sha256\":";
        appendString(out, f.sha256.toHex());
        out += ",\"size\":" + QByteArray::number(f.size) + '}';
    }
    out += "\n]}\n";
    return out;
}

std::optional<LKFileList> lkDecodeFileList(const QByteArray& text)
{
    return decode(text);
}

int lkWriteFileList(const QString& gameDir, const LKFileList& list)
{
    return lkWriteNewFile(gameDir + u'/' + lkFileListName, lkEncodeFileList(list));
}

std::optional<LKFileList> lkReadFileList(const QString& gameDir)
{
    std::optional<QByteArray> bytes = lkReadOwnFile(gameDir + u'/' + lkFileListName, sizeLimit);
    if (!bytes)
        return std::nullopt;
    return decode(*bytes);
}

LKFileList lkListUnpacked(const QList<LKExtractedFile>& unpacked, const QString& prefix,
                          const QString& gameDir, const QString& uuid)
{
    LKFileList list{uuid, {}};
    list.files.reserve(unpacked.size());
    QHash<QString, qsizetype> at; // path → index in the list
    // Each file's folder is opened once (no link followed), not looked up again for each file.
    const int root = ::open(QFile::encodeName(gameDir).constData(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root < 0)
        return list;
    LKStagingTree game(root);
    for (const LKExtractedFile& file : unpacked) {
        if (!file.path.startsWith(prefix))
            continue;
        const QString path = file.path.mid(prefix.size());
        if (!safePath(path))
            continue;
        struct stat st = {};
        const QStringList parts = path.split(u'/');
        int err = 0;
        const int folder = game.parent(parts, false, &err);
        if (folder < 0 ||
            ::fstatat(folder, QFile::encodeName(parts.last()).constData(), &st,
                      AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_size != file.size)
            continue;
        const LKListedFile listed{
            path,          file.size,          file.crc32, file.sha256, quint32(st.st_mode & 07777),
            lkMtimeNs(st), quint64(st.st_ino), file.chunks};
        if (const auto seen = at.constFind(path); seen != at.cend()) {
            list.files[*seen] = listed;
        } else {
            at.insert(path, list.files.size());
            list.files.append(listed);
        }
    }
    return list;
}

qint64 lkMtimeNs(const struct stat& st)
{
    return qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

void lkTakeStatData(LKListedFile* file, const struct stat& st)
{
    file->mode = quint32(st.st_mode & 07777);
    file->mtimeNs = lkMtimeNs(st);
    file->inode = quint64(st.st_ino);
}
