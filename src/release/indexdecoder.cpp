#include "release/indexdecoder.h"

#include "release/format.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QVariant>

namespace {

// Qt's parser turns 1.0, 1e3 and even -9223372036854775809 into integers, so number tokens
// are screened on the raw text first. Only plain integer literals within the signed 64-bit
// range reach Qt as numbers. Every other number becomes `false`, which no field of the
// index accepts: such a value fails wherever the format looks at it and is ignored under
// unknown keys. sizeBytes written as 1.0 or 1e3 is therefore refused.
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Length of a number token by the JSON grammar starting at `from`, or -1 when malformed.
// Sets `integer` when it has neither a fraction nor an exponent.
qsizetype numberToken(const QByteArray& text, qsizetype from, bool* integer)
{
    qsizetype i = from;
    const qsizetype n = text.size();
    auto digits = [&] {
        const qsizetype start = i;
        while (i < n && isDigit(text[i]))
            ++i;
        return i - start;
    };
    if (i < n && text[i] == '-')
        ++i;
    if (i < n && text[i] == '0')
        ++i;
    else if (digits() == 0)
        return -1;
    *integer = true;
    if (i < n && text[i] == '.') {
        ++i;
        if (digits() == 0)
            return -1;
        *integer = false;
    }
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-'))
            ++i;
        if (digits() == 0)
            return -1;
        *integer = false;
    }
    // "01" or "1.2.3" are not one number; leave nothing for Qt to reinterpret.
    if (i < n && (isDigit(text[i]) || text[i] == '.' || text[i] == 'e' || text[i] == 'E' ||
                  text[i] == '+' || text[i] == '-'))
        return -1;
    return i - from;
}

std::optional<QByteArray> screenNumbers(const QByteArray& text)
{
    QByteArray out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        const char c = text[i];
        if (c == '"') {
            // Copy the string as it stands; a broken one is left for the parser to refuse.
            qsizetype j = i + 1;
            while (j < n && text[j] != '"')
                j += text[j] == '\\' ? 2 : 1;
            j = qMin(j + 1, n);
            out.append(text.constData() + i, j - i);
            i = j;
        } else if (c == '-' || isDigit(c)) {
            bool integer = false;
            const qsizetype length = numberToken(text, i, &integer);
            if (length < 0)
                return std::nullopt;
            const QByteArray token = text.mid(i, length);
            bool inRange = false;
            if (integer)
                token.toLongLong(&inRange);
            out.append(integer && inRange ? token : QByteArrayLiteral("false"));
            i += length;
        } else {
            out.append(c);
            ++i;
        }
    }
    return out;
}

std::optional<QString> text(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

// After screening every number left is an exact 64-bit integer.
std::optional<qint64> integer(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble() || value.toVariant().userType() != QMetaType::LongLong)
        return std::nullopt;
    return value.toInteger();
}

// Missing or null: absent (true with `out` reset); an array: filled; anything else: false.
bool optionalArray(const QJsonObject& object, const QString& key, std::optional<QJsonArray>* out)
{
    const QJsonValue value = object.value(key);
    out->reset();
    if (value.isUndefined() || value.isNull())
        return true;
    if (!value.isArray())
        return false;
    *out = value.toArray();
    return true;
}

bool stringList(const QJsonObject& object, const QString& key, std::optional<QStringList>* out)
{
    std::optional<QJsonArray> array;
    if (!optionalArray(object, key, &array))
        return false;
    out->reset();
    if (!array)
        return true;
    QStringList list;
    list.reserve(array->size());
    for (const auto& element : *array) {
        if (!element.isString())
            return false;
        list.append(element.toString());
    }
    *out = list;
    return true;
}

std::optional<LKBuild> build(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const auto platform = text(object, QStringLiteral("platform"));
    const auto uuid = text(object, QStringLiteral("uuid"));
    const auto buildTime = text(object, QStringLiteral("buildTime"));
    const auto filename = text(object, QStringLiteral("filename"));
    const auto sizeBytes = integer(object, QStringLiteral("sizeBytes"));
    if (!platform || !uuid || !buildTime || !filename || !sizeBytes)
        return std::nullopt;
    LKBuild result{*platform, *uuid, *buildTime, *filename, *sizeBytes, std::nullopt};
    // Optional, but when present only the exact form: null or upper case is a mistake that
    // would otherwise switch the check off or fail every download.
    if (object.contains(QStringLiteral("sha256"))) {
        const auto digest = text(object, QStringLiteral("sha256"));
        if (!digest || !lkIsLowerHex(*digest, 64))
            return std::nullopt;
        result.sha256 = *digest;
    }
    // A manifest named wrongly is left out rather than the build: without it an update
    // downloads the whole archive, which is always safe.
    static const QRegularExpression plainName(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-][A-Za-z0-9._-]{0,199}")));
    const auto manifest = text(object, QStringLiteral("manifest"));
    const auto manifestDigest = text(object, QStringLiteral("manifestSha256"));
    if (manifest && manifestDigest && plainName.match(*manifest).hasMatch() &&
        lkIsLowerHex(*manifestDigest, 64)) {
        result.manifest = *manifest;
        result.manifestSha256 = *manifestDigest;
    }
    return result;
}

std::optional<LKChangelogDay> day(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const auto date = text(object, QStringLiteral("date"));
    const auto title = text(object, QStringLiteral("title"));
    LKChangelogDay result;
    if (!date || !title || !stringList(object, QStringLiteral("items"), &result.items) ||
        !stringList(object, QStringLiteral("fixes"), &result.fixes))
        return std::nullopt;
    result.date = *date;
    result.title = *title;
    return result;
}

bool changelog(const QJsonObject& object, const QString& key,
               std::optional<QList<LKChangelogDay>>* out)
{
    std::optional<QJsonArray> array;
    if (!optionalArray(object, key, &array))
        return false;
    out->reset();
    if (!array)
        return true;
    QList<LKChangelogDay> days;
    days.reserve(array->size());
    for (const auto& element : *array) {
        const auto decoded = day(element);
        if (!decoded)
            return false;
        days.append(*decoded);
    }
    *out = days;
    return true;
}

} // namespace

// Of two equal keys in one object, Qt's parser keeps the last.
std::optional<LKIndex> lkDecodeIndex(const QByteArray& body)
{
    const std::optional<QByteArray> screened = screenNumbers(body);
    if (!screened)
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(*screened, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject root = document.object();

    const QJsonValue builds = root.value(QStringLiteral("builds"));
    if (!builds.isArray())
        return std::nullopt;
    LKIndex index;
    const QJsonArray buildArray = builds.toArray();
    index.builds.reserve(buildArray.size());
    for (const auto& element : buildArray) {
        const auto decoded = build(element);
        if (!decoded)
            return std::nullopt;
        index.builds.append(*decoded);
    }
    if (!changelog(root, QStringLiteral("changelog"), &index.changelog) ||
        !changelog(root, QStringLiteral("vitaChangelog"), &index.vitaChangelog))
        return std::nullopt;
    return index;
}
