#include "release/manifest.h"

#include "release/format.h"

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

} // namespace

QByteArray lkEncodeManifest(const LKManifest& manifest)
{
    QJsonArray files;
    for (const LKManifestFile& file : manifest.files)
        files.append(
            QJsonObject{{"path", file.path},
                        {"size", file.size},
                        {"crc32", QStringLiteral("%1").arg(file.crc32, 8, 16, QLatin1Char('0'))},
                        {"sha256", file.sha256},
                        {"mode", qint64(file.mode)}});
    // QJsonObject sorts its keys; the format tag leads so a reader sees it first.
    const QJsonObject rest{{"build", manifest.build},
                           {"zipSha256", manifest.zipSha256},
                           {"zipSize", manifest.zipSize},
                           {"files", files}};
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
    if (object.value(QLatin1String("format")) != QJsonValue(lkManifestFormat) ||
        !build.isString() || build.toString().isEmpty() || !isHex(zipSha256, 64) || !zipSize ||
        !files.isArray())
        return std::nullopt;

    LKManifest manifest{build.toString(), zipSha256.toString(), *zipSize, {}};
    QSet<QString> seen;
    const QJsonArray array = files.toArray();
    manifest.files.reserve(array.size());
    for (const QJsonValue& value : array) {
        const QJsonObject o = value.toObject();
        const QJsonValue path = o.value(QLatin1String("path"));
        const QJsonValue crc = o.value(QLatin1String("crc32"));
        const QJsonValue sha = o.value(QLatin1String("sha256"));
        const auto size =
            integer(o.value(QLatin1String("size")), 0, std::numeric_limits<qint64>::max());
        const auto mode = integer(o.value(QLatin1String("mode")), 0, 07777);
        if (!value.isObject() || !safePath(path) || !isHex(crc, 8) || !isHex(sha, 64) || !size ||
            !mode || seen.contains(path.toString()))
            return std::nullopt;
        manifest.files.append({path.toString(), *size, crc.toString().toUInt(nullptr, 16),
                               sha.toString(), quint32(*mode)});
        seen.insert(manifest.files.constLast().path); // shared, not a copy per file
    }
    return manifest;
}
