/*
 * Turns the record of an installed build into a single line of JSON and back, and loads it for a
 * location. The text is put together by hand but read with Qt's parser, so jsonString must escape
 * whatever that parser would refuse or change. lkLoadInstalled ties the record to the application:
 * without the application there is no installation, whatever the record says.
 */
#include "install/place/record.h"

#include "platform/files.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

QByteArray escaped(char16_t c)
{
    return "\\u" + QByteArray::number(c, 16).rightJustified(4, '0');
}

// A JSON string literal; the text stays UTF-8, only what JSON requires is escaped. A lone
// surrogate has no UTF-8 form, so it is escaped too and reads back as the same string.
QByteArray jsonString(const QString& text)
{
    QByteArray out = "\"";
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        // Both halves of a pair are converted together, since neither has a UTF-8 form alone; the
        // extra step skips the second half.
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            out += QStringView(text).mid(i, 2).toUtf8();
            ++i;
            continue;
        }
        switch (c) {
        case u'"':
            out += "\\\"";
            break;
        case u'\\':
            out += "\\\\";
            break;
        case u'\n':
            out += "\\n";
            break;
        case u'\r':
            out += "\\r";
            break;
        case u'\t':
            out += "\\t";
            break;
        case u'\b':
            out += "\\b";
            break;
        case u'\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20 || QChar::isSurrogate(c))
                out += escaped(c);
            else
                out += QStringView(text).mid(i, 1).toUtf8();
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

// The uuid and buildTime must be strings, though empty ones pass. A missing or null sha256 means
// no digest, while another type, such as a number, rejects the whole record. Unknown keys are
// ignored.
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
    if (sha256.isString())
        record.sha256 = sha256.toString();
    else if (!sha256.isUndefined() && !sha256.isNull())
        return std::nullopt;
    return record;
}

// Three outcomes: nullopt without the application, the decoded record, or an empty LKInstalled
// when the application is there but its record cannot be read or decoded.
std::optional<LKInstalled> lkLoadInstalled(const LKLocation& where)
{
    // Any entry counts, a dangling link included: something the player can be told about.
    if (lkEntryExists(where.appPath)) {
        if (const std::optional<QByteArray> text = lkReadOwnFile(where.statePath, lkLargestRecord))
            if (std::optional<LKInstalled> record = lkDecodeInstalled(*text))
                return record;
    }
    // Asked again, as the application may have gone while the record was being read; then nothing
    // counts as installed.
    if (lkEntryExists(where.appPath))
        return LKInstalled{};
    return std::nullopt;
}
