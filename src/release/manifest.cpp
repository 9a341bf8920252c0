#include "release/manifest.h"

#include "platform/archive.h"
#include "platform/digest.h"
#include "release/format.h"
#include "release/manifestchunks.h"

#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <cmath>
#include <limits>

namespace {

bool isHex(const QJsonValue& value, qsizetype length)
{
    return value.isString() && lkIsLowerHex(value.toString(), length);
}

// Relative, without empty, "." or ".." components, backslashes or control characters.
bool safePath(const QJsonValue& value)
{
    if (!value.isString())
        return false;
    const QString path = value.toString();
    if (path.isEmpty() || path.startsWith(u'/'))
        return false;
    for (const QChar c : path)
        if (c.unicode() < 0x20 || c == u'\\' || c.unicode() == 0x7f)
            return false;
    for (const QStringView part : QStringView(path).split(u'/'))
        if (part.isEmpty() || part == u"." || part == u"..")
            return false;
    return true;
}

// A whole number from min up, never a fraction or a double beyond exact integers.
std::optional<qint64> integer(const QJsonValue& value, qint64 min, qint64 max)
{
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    if (d != std::floor(d) || d < double(min) || d > 9007199254740992.0)
        return std::nullopt;
    const qint64 n = value.toInteger(std::numeric_limits<qint64>::min());
    if (n < min || n > max)
        return std::nullopt;
    return n;
}

// A link's target: a name of at most PATH_MAX - 1 bytes, without NUL.
bool safeTarget(const QJsonValue& value)
{
    if (!value.isString())
        return false;
    const QByteArray target = value.toString().toUtf8();
    return !target.isEmpty() && target.size() < 4096 && !target.contains('\0');
}

enum class Kind { file, folder, link, other };

// What the installation makes of an entry: a link first, then a folder by its name or type.
Kind kindOf(const LKZipDirectoryEntry& e)
{
    if (e.link)
        return Kind::link;
    const quint32 type = e.mode & 0170000;
    if (e.folder || type == 0040000)
        return Kind::folder;
    return type == 0100000 || type == 0 ? Kind::file : Kind::other;
}

QString crcText(quint32 crc)
{
    return QStringLiteral("%1").arg(crc, 8, 16, QLatin1Char('0'));
}

} // namespace

QByteArray lkEncodeManifest(const LKManifest& manifest)
{
    QJsonArray files;
    for (const LKManifestFile& file : manifest.files) {
        QJsonObject o{{"path", file.path},
                      {"size", file.size},
                      {"crc32", crcText(file.crc32)},
                      {"sha256", file.sha256},
                      {"mode", qint64(file.mode)}};
        if (!file.chunks.isEmpty())
            o.insert("chunks", QString::fromLatin1(lkEncodeChunks(file.chunks)));
        files.append(o);
    }
    QJsonArray folders;
    for (const LKManifestFolder& folder : manifest.folders)
        folders.append(QJsonObject{{"path", folder.path}, {"mode", qint64(folder.mode)}});
    QJsonArray links;
    for (const LKManifestLink& link : manifest.links)
        links.append(
            QJsonObject{{"path", link.path}, {"target", link.target}, {"mode", qint64(link.mode)}});
    // QJsonObject sorts its keys; the format tag leads so a reader sees it first.
    const QJsonObject rest{{"build", manifest.build},
                           {"zipSha256", manifest.zipSha256},
                           {"zipSize", manifest.zipSize},
                           {"chunker", lkChunkerJson()},
                           {"files", files},
                           {"folders", folders},
                           {"links", links}};
    return "{\"format\":\"" + lkManifestFormat.toUtf8() + "\"," +
           QJsonDocument(rest).toJson(QJsonDocument::Compact).mid(1) + '\n';
}

std::optional<LKManifest> lkReadManifest(const QByteArray& text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue build = object.value(QLatin1String("build"));
    const QJsonValue zipSha256 = object.value(QLatin1String("zipSha256"));
    const auto zipSize =
        integer(object.value(QLatin1String("zipSize")), 0, std::numeric_limits<qint64>::max());
    const QJsonValue files = object.value(QLatin1String("files"));
    const QJsonValue folders = object.value(QLatin1String("folders"));
    const QJsonValue links = object.value(QLatin1String("links"));
    const QJsonValue format = object.value(QLatin1String("format"));
    const bool chunked = format == QJsonValue(lkManifestFormat);
    if ((!chunked && format != QJsonValue(lkManifestFormatWithoutChunks)) ||
        (chunked && object.value(QLatin1String("chunker")) != lkChunkerJson()) ||
        !build.isString() || build.toString().isEmpty() || !isHex(zipSha256, 64) || !zipSize ||
        !files.isArray() || !folders.isArray() || !links.isArray())
        return std::nullopt;

    LKManifest manifest{build.toString(), zipSha256.toString(), *zipSize, {}, {}, {}};
    QSet<QString> seen;
    // The path and mode every entry has; nothing when either is wrong or the path came before.
    const auto common = [&](const QJsonValue& value) -> std::optional<std::pair<QString, quint32>> {
        const QJsonObject o = value.toObject();
        const QJsonValue path = o.value(QLatin1String("path"));
        const auto mode = integer(o.value(QLatin1String("mode")), 0, 07777);
        if (!value.isObject() || !safePath(path) || !mode || seen.contains(path.toString()))
            return std::nullopt;
        seen.insert(path.toString());
        return std::pair(path.toString(), quint32(*mode));
    };
    for (const auto& value : files.toArray()) {
        const auto entry = common(value);
        const QJsonObject o = value.toObject();
        const QJsonValue crc = o.value(QLatin1String("crc32"));
        const QJsonValue sha = o.value(QLatin1String("sha256"));
        const auto size =
            integer(o.value(QLatin1String("size")), 0, std::numeric_limits<qint64>::max());
        if (!entry || !isHex(crc, 8) || !isHex(sha, 64) || !size)
            return std::nullopt;
        manifest.files.append({entry->first, *size, crc.toString().toUInt(nullptr, 16),
                               sha.toString(), entry->second});
        const QJsonValue chunks = o.value(QLatin1String("chunks"));
        if (chunked && !chunks.isUndefined()) {
            const auto list = chunks.isString()
                                  ? lkDecodeChunks(chunks.toString().toLatin1(), *size)
                                  : std::nullopt;
            if (!list)
                return std::nullopt;
            manifest.files.last().chunks = *list;
        }
    }
    for (const auto& value : folders.toArray()) {
        const auto entry = common(value);
        if (!entry)
            return std::nullopt;
        manifest.folders.append({entry->first, entry->second});
    }
    for (const auto& value : links.toArray()) {
        const auto entry = common(value);
        const QJsonValue target = value.toObject().value(QLatin1String("target"));
        if (!entry || !safeTarget(target))
            return std::nullopt;
        manifest.links.append({entry->first, target.toString(), entry->second});
    }
    return manifest;
}

bool lkDirectoryMatchesManifest(const QList<LKZipDirectoryEntry>& entries,
                                const LKManifest& manifest, QString* why)
{
    struct Stated
    {
        Kind kind;
        qsizetype index;
    };
    QHash<QString, Stated> stated;
    stated.reserve(manifest.files.size() + manifest.folders.size() + manifest.links.size());
    for (qsizetype i = 0; i < manifest.files.size(); ++i)
        stated.insert(manifest.files[i].path, {Kind::file, i});
    for (qsizetype i = 0; i < manifest.folders.size(); ++i)
        stated.insert(manifest.folders[i].path, {Kind::folder, i});
    for (qsizetype i = 0; i < manifest.links.size(); ++i)
        stated.insert(manifest.links[i].path, {Kind::link, i});

    const auto no = [&](const QString& reason) {
        *why = reason;
        return false;
    };
    QSet<QString> served;
    served.reserve(entries.size());
    for (const LKZipDirectoryEntry& e : entries) {
        const QString name = QString::fromUtf8(e.name);
        const std::optional<QStringList> parts = lkEntryComponents(name);
        if (!parts)
            return no(QStringLiteral("the archive names \"%1\"").arg(name));
        // "./" is the folder the archive is unpacked into, not an entry of the tree.
        if (parts->isEmpty())
            continue;
        const QString path = parts->join(u'/');
        if (served.contains(path))
            return no(QStringLiteral("\"%1\" comes twice in the archive").arg(path));
        served.insert(path);
        const auto it = stated.constFind(path);
        const Kind kind = kindOf(e);
        if (it == stated.constEnd())
            return no(QStringLiteral("\"%1\" is not in the manifest").arg(path));
        if (it->kind != kind)
            return no(QStringLiteral("\"%1\" is of another type than the manifest's").arg(path));
        const quint32 mode = e.mode & 07777;
        quint64 size = 0;
        quint32 crc = 0;
        quint32 statedMode = 0;
        switch (kind) {
        case Kind::file: {
            const LKManifestFile& file = manifest.files[it->index];
            size = quint64(file.size);
            crc = file.crc32;
            statedMode = file.mode;
            break;
        }
        case Kind::folder:
            statedMode = manifest.folders[it->index].mode;
            size = e.size;
            crc = e.crc;
            break;
        case Kind::link: {
            const LKManifestLink& link = manifest.links[it->index];
            const QByteArray target = link.target.toUtf8();
            size = quint64(target.size());
            crc = lkCrc32(0, target.constData(), size_t(target.size()));
            statedMode = link.mode;
            break;
        }
        case Kind::other:
            break;
        }
        if (mode != statedMode)
            return no(QStringLiteral("\"%1\" has mode %2, the manifest %3")
                          .arg(path)
                          .arg(mode, 4, 8, QLatin1Char('0'))
                          .arg(statedMode, 4, 8, QLatin1Char('0')));
        if (e.size != size || e.crc != crc)
            return no(QStringLiteral("\"%1\" has %2 bytes and CRC-32 %3, the manifest %4 and %5")
                          .arg(path)
                          .arg(e.size)
                          .arg(crcText(e.crc))
                          .arg(size)
                          .arg(crcText(crc)));
    }
    if (served.size() != stated.size()) {
        for (auto it = stated.cbegin(); it != stated.cend(); ++it)
            if (!served.contains(it.key()))
                return no(QStringLiteral("the archive lacks \"%1\"").arg(it.key()));
    }
    return true;
}

std::optional<LKManifest> lkManifestOfZip(const QString& zip, const QString& build, LKError* error,
                                          QStringList* deflated)
{
    LKError ignored;
    LKError& failure = error ? *error : ignored;
    QHash<QString, QString> targets;
    const auto files = lkDigestZip(zip, &failure, &targets);
    const auto zipSha256 = files ? lkSha256File(zip, &failure) : std::nullopt;
    const auto entries = zipSha256 ? lkReadZipDirectory(zip) : std::nullopt;
    if (!entries)
        return std::nullopt;
    QHash<QString, QString> digests;
    for (const LKExtractedFile& file : *files)
        digests.insert(file.path, file.sha256);
    const auto cannot = [&](const QString& path) {
        failure = {
            lkArchiveErrorDomain, lkArchiveErrorUnsafeEntry,
            QStringLiteral("Paczka zawiera wpis, którego manifest nie opisze („%1”).").arg(path)};
        return std::nullopt;
    };
    LKManifest manifest{build, *zipSha256, QFileInfo(zip).size(), {}, {}, {}};
    for (const LKZipDirectoryEntry& e : *entries) {
        const QString name = QString::fromUtf8(e.name);
        const std::optional<QStringList> parts = lkEntryComponents(name);
        if (!parts)
            return cannot(name);
        if (parts->isEmpty())
            continue;
        const QString path = parts->join(u'/');
        const quint32 mode = e.mode & 07777;
        switch (kindOf(e)) {
        case Kind::file:
            if (!digests.contains(path))
                return cannot(path);
            manifest.files.append({path, qint64(e.size), e.crc, digests.value(path), mode});
            if (e.size >= quint64(lkChunkedFileMinimum) && e.method != 0 && deflated)
                deflated->append(path);
            if (e.size >= quint64(lkChunkedFileMinimum) && e.method == 0) {
                const auto chunks = lkStoredEntryChunks(zip, e, digests.value(path), &failure);
                if (!chunks)
                    return std::nullopt;
                manifest.files.last().chunks = *chunks;
            }
            break;
        case Kind::folder:
            manifest.folders.append({path, mode});
            break;
        case Kind::link:
            if (!targets.contains(path))
                return cannot(path);
            manifest.links.append({path, targets.value(path), mode});
            break;
        case Kind::other:
            return cannot(path);
        }
    }
    // What the launcher would refuse, or would not find equal to the directory, is never
    // stated.
    QString why;
    if (lkReadManifest(lkEncodeManifest(manifest)) != manifest ||
        !lkDirectoryMatchesManifest(*entries, manifest, &why))
        return cannot(why.isEmpty() ? zip : why);
    return manifest;
}
