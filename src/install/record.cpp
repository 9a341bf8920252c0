/*
 * Turns the record of the installed build into JSON text and back, and loads it from disk.
 * Encoding is done by hand because QJsonObject sorts its keys, which would lose the fixed order;
 * decoding uses Qt's parser and then checks each value's type. lkLoadInstalled joins decoding with
 * a check for the application.
 */
#include "install/record.h"

#include "platform/swap.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// A JSON string literal; the text stays UTF-8, only what JSON requires is escaped.
QByteArray jsonString(const QString& text)
{
    QByteArray out = "\"";
    for (const char c : text.toUtf8()) {
        // Working byte by byte is enough: the bytes of a multi-byte UTF-8 character are all 0x80
        // or above and match none of these cases.
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20)
                out += QByteArray("\\u00") +
                       QByteArray::number(static_cast<unsigned char>(c), 16).rightJustified(2, '0');
            else
                out += c;
        }
    }
    return out + '"';
}

} // namespace

QByteArray lkEncodeInstalled(const LKInstalled& record)
{
    QByteArray out =
        "{\"uuid\":" + jsonString(record.uuid) + ",\"buildTime\":" + jsonString(record.buildTime);
    if (record.sha256)
        out += ",\"sha256\":" + jsonString(*record.sha256);
    return out + '}';
}

std::optional<LKInstalled> lkDecodeInstalled(const QByteArray& text)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();

    const QJsonValue uuid = object.value(QLatin1String("uuid"));
    const QJsonValue buildTime = object.value(QLatin1String("buildTime"));
    if (!uuid.isString() || !buildTime.isString())
        return std::nullopt;

    LKInstalled record{uuid.toString(), buildTime.toString(), std::nullopt};
    const QJsonValue sha256 = object.value(QLatin1String("sha256"));
    // A null or absent value leaves sha256 unset, while a number, for example, rejects the whole
    // record.
    if (sha256.isString())
        record.sha256 = sha256.toString();
    else if (!sha256.isUndefined() && !sha256.isNull())
        return std::nullopt;
    return record;
}

std::optional<LKInstalled> lkLoadInstalled(const LKLocation& where)
{
    // Any entry counts, a dangling link included: something the player can be told about.
    if (lkEntryExists(where.appPath)) {
        QFile file(where.statePath);
        if (file.open(QIODevice::ReadOnly)) {
            if (std::optional<LKInstalled> record = lkDecodeInstalled(file.readAll()))
                return record;
        }
    }
    // Asked again because the application may have gone during the read; then nothing is installed
    // and no placeholder is returned.
    if (lkEntryExists(where.appPath))
        return LKInstalled{};
    return std::nullopt;
}
