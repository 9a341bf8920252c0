/*
 * Turns a manifest into JSON text and back, compares one with a zip's directory, and builds one
 * from a zip. The reader gathers the members in whatever order they come and judges them after the
 * object has ended, so a caller gets a whole manifest or nothing. The builder relies on the other
 * three functions: it fills the lists, encodes them, reads the text back and matches the result
 * against the same directory. Zip names are split by lkEntryComponents and joined with "/" before
 * they are looked up as manifest paths. No state outlives a call.
 */
#include "release/manifest.h"

#include "platform/archive.h"
#include "platform/digest.h"
#include "platform/jsonreader.h"
#include "release/format.h"
#include "release/manifestchunks.h"

#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <algorithm>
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
    // split keeps empty parts, so "a//b" and "a/" fail here. Whole components are compared, so a
    // name such as "..a" passes.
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
    // Above 2^53 neighbouring integers share one double, so larger values are refused here even
    // where max would allow them. 1.5 fails the floor test, while 1.0 passes as 1.
    if (d != std::floor(d) || d < double(min) || d > 9007199254740992.0)
        return std::nullopt;
    // The fallback is the lowest 64-bit value, so a number that cannot be converted fails the min
    // test below; the callers here pass a min of 0.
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
    // The limit counts UTF-8 bytes, not characters: 3,000 letters "ą" take 6,000 bytes and are
    // refused.
    const QByteArray target = value.toString().toUtf8();
    return !target.isEmpty() && target.size() < 4096 && !target.contains('\0');
}

// A manifest has lists for the first three kinds only; an entry of kind other can be neither
// stated nor matched.
enum class Kind { file, folder, link, other };

// What the installation makes of an entry: a link first, then a folder by its name or type.
Kind kindOf(const LKZipDirectoryEntry& e)
{
    if (e.link)
        return Kind::link;
    // The high bits of a Unix mode hold the type: 0100644 & 0170000 is 0100000, a file. An entry
    // without type bits counts as a file too, while a device or socket becomes other.
    const quint32 type = e.mode & 0170000;
    if (e.folder || type == 0040000)
        return Kind::folder;
    return type == 0100000 || type == 0 ? Kind::file : Kind::other;
}

// Padded to eight lower-case digits, the form lkReadManifest demands: 0x1a becomes "0000001a".
QString crcText(quint32 crc)
{
    return QStringLiteral("%1").arg(crc, 8, 16, QLatin1Char('0'));
}

} // namespace

QByteArray lkEncodeManifest(const LKManifest& manifest)
{
    QJsonArray files;
    for (const LKManifestFile& file : manifest.files) {
        // The mode is widened because QJsonValue has no constructor for an unsigned 32-bit number
        // and the choice among the others would be ambiguous.
        QJsonObject o{{"path", file.path},
                      {"size", file.size},
                      {"crc32", crcText(file.crc32)},
                      {"sha256", file.sha256.toHex()},
                      {"mode", qint64(file.mode)}};
        // Without chunks the key is left out altogether; the reader takes a missing key as a file
        // without chunks, but tries to decode one that is present.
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
    // mid(1) drops the opening brace of the compact object, since the text before it already
    // supplies one: {"build":…} becomes {"format":"…","build":…}. The tag is inserted unescaped,
    // so lkManifestFormat must hold no quote or backslash.
    return "{\"format\":\"" + lkManifestFormat.toUtf8() + "\"," +
           QJsonDocument(rest).toJson(QJsonDocument::Compact).mid(1) + '\n';
}

std::optional<LKManifest> lkReadManifest(const QByteArray& text)
{
    // Read entry by entry: a document of a build of many files is several times its text.
    LKJsonReader json(text);
    // A default QJsonValue is null, so a build, digest or size that never comes fails the checks
    // after the loop just as one of a wrong type does.
    QJsonValue format;
    QJsonValue chunker;
    QJsonValue build;
    QJsonValue zipSha256;
    QJsonValue zipSize;
    // An optional tells a list that is missing or failed to read, which refuses the manifest, from
    // one that is merely empty.
    std::optional<QList<LKManifestFile>> files;
    std::optional<QList<LKManifestFolder>> folders;
    std::optional<QList<LKManifestLink>> links;
    // Each entry's values; with "path" and "mode" first, as every entry has them.
    QJsonValue v[6];
    // The chunks each big file states, decoded once the format is known (it may come last).
    QList<std::pair<qsizetype, QJsonValue>> chunks;
    // The path and mode every entry has; nothing when either is wrong.
    const auto common = [&]() -> std::optional<std::pair<QString, quint32>> {
        // The upper bound admits the permission, set-id and sticky bits but no file type: 0644
        // passes and 0100644 does not.
        const auto mode = integer(v[1], 0, 07777);
        if (!safePath(v[0]) || !mode)
            return std::nullopt;
        return std::pair(v[0].toString(), quint32(*mode));
    };
    // The last of a key twice counts, as in any JSON object.
    const auto list = [&](auto& into, qsizetype room, auto take) {
        // The list must exist before reading starts, because the callbacks append to it. A failed
        // read removes it again, which the check after the loop takes as a refusal.
        into.emplace().reserve(room);
        if (!json.readArray(take))
            into.reset();
    };
    if (!json.enterObject())
        return std::nullopt;
    QString key;
    while (json.nextMember(&key)) {
        if (key == u"files") {
            chunks.clear(); // a later "files" replaces the earlier list, chunks and all
            // Room for all at once (one "sha256" a file, each over 100 bytes), as growing a
            // list of many files holds it twice.
            const qsizetype room = std::min(text.count("\"sha256\":"), text.size() / 100);
            // The count fits the reservation to the files stated, and the size caps it whatever
            // the count says: a text of 1,000,000 bytes reserves at most 10,000 entries.
            list(files, room, [&] {
                const auto entry =
                    json.readObject({u"path", u"mode", u"crc32", u"sha256", u"size", u"chunks"}, v)
                        ? common()
                        : std::nullopt;
                const auto size = integer(v[4], 0, std::numeric_limits<qint64>::max());
                const auto sha256 = LKSha256Digest::fromHex(v[3].toString());
                if (!entry || !isHex(v[2], 8) || !sha256 || !size)
                    return false;
                // The size before the append is the index this file is about to get. Appending
                // first would tie the chunks to the following file.
                if (!v[5].isUndefined())
                    chunks.append({files->size(), v[5]});
                // isHex has already assured eight hexadecimal digits, so the conversion can
                // neither fail nor overflow 32 bits.
                files->append({entry->first, *size, v[2].toString().toUInt(nullptr, 16), *sha256,
                               entry->second});
                return true;
            });
        } else if (key == u"folders") {
            list(folders, 0, [&] {
                const auto entry = json.readObject({u"path", u"mode"}, v) ? common() : std::nullopt;
                if (!entry)
                    return false;
                folders->append({entry->first, entry->second});
                return true;
            });
        } else if (key == u"links") {
            list(links, 0, [&] {
                const auto entry =
                    json.readObject({u"path", u"mode", u"target"}, v) ? common() : std::nullopt;
                // The slots of v follow the names passed to readObject, so v[2] is the target
                // here, though it is the CRC-32 for a file.
                if (!entry || !safeTarget(v[2]))
                    return false;
                links->append({entry->first, v[2].toString(), entry->second});
                return true;
            });
        } else if (key == u"format") {
            format = json.value();
        } else if (key == u"chunker") {
            chunker = json.value();
        } else if (key == u"build") {
            build = json.value();
        } else if (key == u"zipSha256") {
            zipSha256 = json.value();
        } else if (key == u"zipSize") {
            zipSize = json.value();
        } else {
            json.skip();
        }
    }
    const auto size = integer(zipSize, 0, std::numeric_limits<qint64>::max());
    const bool chunked = format == QJsonValue(lkManifestFormat);
    // Everything gathered by the loop is judged here, once the format is known. The current format
    // must also state the very chunker lkEncodeManifest writes; for the older one the chunker
    // member is not looked at.
    if (!json.atEnd() || (!chunked && format != QJsonValue(lkManifestFormatWithoutChunks)) ||
        (chunked && chunker != lkChunkerJson()) || !build.isString() ||
        build.toString().isEmpty() || !isHex(zipSha256, 64) || !size || !files || !folders ||
        !links)
        return std::nullopt;
    // The older form has no chunks: what it states beside its fields is passed over.
    if (chunked) {
        for (const auto& [index, value] : std::as_const(chunks)) {
            if (index >= files->size())
                return std::nullopt;
            LKManifestFile& file = (*files)[index];
            // A value that is not a string, or does not decode for the file's size, refuses the
            // whole manifest and not just this file's chunks.
            const auto list = value.isString()
                                  ? lkDecodeChunks(value.toString().toLatin1(), file.size)
                                  : std::nullopt;
            if (!list)
                return std::nullopt;
            file.chunks = *list;
        }
    }

    // No path twice, within a list or across them.
    QSet<QString> seen;
    seen.reserve(files->size() + folders->size() + links->size());
    // QSet's insert does not say whether the value was new, so the size before and after tells.
    // The comparison is exact: "a" as both file and folder is refused, "a" beside "A" is not.
    const auto once = [&](const QString& path) {
        const qsizetype before = seen.size();
        seen.insert(path);
        return seen.size() > before;
    };
    for (const LKManifestFile& file : std::as_const(*files))
        if (!once(file.path))
            return std::nullopt;
    for (const LKManifestFolder& folder : std::as_const(*folders))
        if (!once(folder.path))
            return std::nullopt;
    for (const LKManifestLink& link : std::as_const(*links))
        if (!once(link.path))
            return std::nullopt;
    return LKManifest{build.toString(),  zipSha256.toString(), *size,
                      std::move(*files), std::move(*folders),  std::move(*links)};
}

// Indexes the manifest by path, then ticks off the archive's entries against it, and last looks
// for paths left unticked. It stops at the first difference, writing the reason to why, which must
// not be null; on success why is left as it was.
bool lkDirectoryMatchesManifest(const QList<LKZipDirectoryEntry>& entries,
                                const LKManifest& manifest, QString* why)
{
    // Where a path is stated: index counts within the manifest list that kind selects.
    struct Stated
    {
        Kind kind;
        qsizetype index;
        bool served = false; // a flag, not a set of the names: a build may have many files
    };
    QHash<QString, Stated> stated;
    stated.reserve(manifest.files.size() + manifest.folders.size() + manifest.links.size());
    // insert replaces an equal key, so a path stated twice would lose its first statement.
    // Manifests from lkReadManifest have no such paths.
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
    qsizetype served = 0;
    for (const LKZipDirectoryEntry& e : entries) {
        const QString name = QString::fromUtf8(e.name);
        const std::optional<QStringList> parts = lkEntryComponents(name);
        if (!parts)
            return no(QStringLiteral("the archive names \"%1\"").arg(name));
        // "./" is the folder the archive is unpacked into, not an entry of the tree.
        if (parts->isEmpty())
            continue;
        const QString path = parts->join(u'/');
        const auto it = stated.find(path);
        const Kind kind = kindOf(e);
        if (it == stated.end())
            return no(QStringLiteral("\"%1\" is not in the manifest").arg(path));
        if (it->served)
            return no(QStringLiteral("\"%1\" comes twice in the archive").arg(path));
        it->served = true;
        ++served;
        // No path is stated as Kind::other, so such an entry ends here and its case in the switch
        // below is there for completeness.
        if (it->kind != kind)
            return no(QStringLiteral("\"%1\" is of another type than the manifest's").arg(path));
        // The type bits were judged through kind and the manifest holds none, so 0100644 is
        // compared as 0644.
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
            // The manifest states no size or CRC-32 for a folder, so the entry's own values are
            // taken and the comparison below passes.
            size = e.size;
            crc = e.crc;
            break;
        case Kind::link: {
            const LKManifestLink& link = manifest.links[it->index];
            // A zip keeps a link's target as the entry's data, so the expected size and CRC-32
            // come from its UTF-8 bytes: "lib/a.so" must have 8 bytes. A changed target thus shows
            // without reading the data.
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
    // Repeats have already returned, so served counts distinct paths and equal totals mean nothing
    // is lacking. The search runs just to name a missing path; QHash has no fixed order, so with
    // several missing it may name whichever comes first.
    if (served != stated.size()) {
        for (auto it = stated.cbegin(); it != stated.cend(); ++it)
            if (!it->served)
                return no(QStringLiteral("the archive lacks \"%1\"").arg(it.key()));
    }
    return true;
}

// The SHA-256 digests and link targets come from reading the contents, the sizes, CRC-32s and
// modes from the directory, and the path joins them. The zip is opened repeatedly, so it must stay
// unchanged during the call. Both error and deflated may be null.
std::optional<LKManifest> lkManifestOfZip(const QString& zip, const QString& build, LKError* error,
                                          QStringList* deflated)
{
    LKError ignored;
    LKError& failure = error ? *error : ignored;
    QHash<QString, QString> targets;
    const auto files = lkDigestZip(zip, &failure, &targets);
    // A step runs only if the one before succeeded, so the single test of entries covers all
    // three, and files and zipSha256 can be dereferenced after it.
    const auto zipSha256 = files ? lkSha256File(zip, &failure) : std::nullopt;
    const auto entries = zipSha256 ? lkReadZipDirectory(zip) : std::nullopt;
    if (!entries)
        return std::nullopt;
    QHash<QString, LKSha256Digest> digests;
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
            // value() would return a default digest for an unknown path, so the lookup is tested
            // first.
            if (!digests.contains(path))
                return cannot(path);
            manifest.files.append({path, qint64(e.size), e.crc, digests.value(path), mode});
            // Method 0 is a stored entry, whose bytes lie in the archive just as in the file;
            // chunks are computed for those alone. A big file packed by another method is still
            // stated, without chunks, and reported if the caller asked.
            if (e.size >= quint64(lkChunkedFileMinimum) && e.method != 0 && deflated)
                deflated->append(path);
            if (e.size >= quint64(lkChunkedFileMinimum) && e.method == 0) {
                const auto chunks =
                    lkStoredEntryChunks(zip, e, digests.value(path).toHex(), &failure);
                if (!chunks)
                    return std::nullopt;
                // last() is the file appended above, so the append has to come before this.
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
    // Reading back comes first: it refuses repeated paths, which the directory match needs to be
    // unique. If it fails, why is still empty and the message names the zip instead.
    if (lkReadManifest(lkEncodeManifest(manifest)) != manifest ||
        !lkDirectoryMatchesManifest(*entries, manifest, &why))
        return cannot(why.isEmpty() ? zip : why);
    return manifest;
}
