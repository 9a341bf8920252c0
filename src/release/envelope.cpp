/*
 * Turns a signed envelope into a checked statement about a release index. The envelope's payload
 * is decoded from base64, wrapped in the pre-authentication encoding and tested against the
 * trusted keys; only then is the payload read as a statement. Text is held to one exact form at
 * each step, and a failure comes back as an empty optional or a problem text. Nothing here reads
 * the clock or the index itself, so expiry and the digest's match are left to the caller.
 */
#include "release/envelope.h"

#include "platform/digest.h"
#include "platform/signature.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QVariant>

namespace {

// The anchored pattern has to cover the whole text; without it, a valid piece inside a longer
// string would pass.
bool matches(const QString& pattern, const QString& text)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(text).hasMatch();
}

std::optional<QJsonObject> jsonObject(const QByteArray& text)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// An integer written as one; Qt keeps those as 64-bit integers, fractions as doubles.
std::optional<qint64> integer(const QJsonValue& value)
{
    // A missing field or a quoted number such as "3" is no double and gives nothing, so callers
    // need one test for both.
    if (!value.isDouble() || value.toVariant().userType() != QMetaType::LongLong)
        return std::nullopt;
    return value.toInteger();
}

} // namespace

QString lkKeyId(const QByteArray& publicKey)
{
    LKSha256 digest;
    digest.update(publicKey.constData(), publicKey.size());
    // Sixteen digits are 8 of the digest's 32 bytes: enough to choose which keys to try, while the
    // signature check decides.
    return digest.hex().left(16);
}

QByteArray lkPreAuthEncoding(const QByteArray& payloadType, const QByteArray& payload)
{
    // The type "ab" with the payload "xyz" gives "DSSEv1 2 ab 3 xyz". The byte counts fix where
    // each part ends, so bytes cannot move between type and payload under the same signature.
    return "DSSEv1 " + QByteArray::number(payloadType.size()) + ' ' + payloadType + ' ' +
           QByteArray::number(payload.size()) + ' ' + payload;
}

std::optional<QByteArray> lkStrictBase64(const QString& text)
{
    // Empty text matches too and decodes to no bytes, so callers that need a certain length test
    // it themselves.
    if (!matches(QStringLiteral("([A-Za-z0-9+/]{4})*([A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?"),
                 text))
        return std::nullopt;
    // The pattern admits only ASCII, so toLatin1 loses nothing. "QQ==" and "QR==" both decode to
    // the byte 0x41, but encoding that again gives "QQ==", so the second is refused.
    const QByteArray decoded = QByteArray::fromBase64(text.toLatin1());
    // Padding bits that are not zero would let two texts name the same bytes.
    if (decoded.toBase64() != text.toLatin1())
        return std::nullopt;
    return decoded;
}

std::optional<QDateTime> lkUtcTime(const QString& text)
{
    if (!matches(QStringLiteral("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z"), text))
        return std::nullopt;
    // The pattern checks digits only; a month of 13 gets past it and is caught here. The first 19
    // characters are everything before the Z.
    QDateTime time = QDateTime::fromString(text.left(19), QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    if (!time.isValid())
        return std::nullopt;
    time.setTimeSpec(Qt::UTC);
    return time;
}

std::optional<LKIndexStatement> lkDecodeIndexStatement(const QByteArray& payload)
{
    const auto root = jsonObject(payload);
    if (!root || root->value(QStringLiteral("type")).toString() != lkIndexStatementType)
        return std::nullopt;
    LKIndexStatement statement;
    const auto version = integer(root->value(QStringLiteral("version")));
    const QJsonValue issued = root->value(QStringLiteral("issued"));
    const QJsonValue expires = root->value(QStringLiteral("expires"));
    // If "index" is missing or no object, this is an empty object, and the digest and length tests
    // below then fail.
    const QJsonObject index = root->value(QStringLiteral("index")).toObject();
    const QJsonValue digest = index.value(QStringLiteral("sha256"));
    const auto length = integer(index.value(QStringLiteral("length")));
    if (!version || *version < 1 || !issued.isString() || !expires.isString() ||
        !digest.isString() || !matches(QStringLiteral("[0-9a-f]{64}"), digest.toString()) ||
        !length || *length < 0)
        return std::nullopt;
    const auto issuedAt = lkUtcTime(issued.toString());
    const auto expiresAt = lkUtcTime(expires.toString());
    // Equal times are refused as well: the statement must be valid for some span.
    if (!issuedAt || !expiresAt || *expiresAt <= *issuedAt)
        return std::nullopt;
    statement.version = *version;
    statement.issued = issued.toString();
    statement.expires = expires.toString();
    statement.issuedAt = *issuedAt;
    statement.expiresAt = *expiresAt;
    statement.indexSha256 = digest.toString();
    statement.indexLength = *length;
    return statement;
}

std::optional<QList<QByteArray>> lkParseTrustedKeys(const QByteArray& text, int* badLine)
{
    // Text with only comments and blank lines gives an empty list, which is not the same as
    // nothing: lkFetchIndex takes an empty list as no signature check.
    QList<QByteArray> keys;
    const QList<QByteArray> lines = text.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (const qsizetype hash = line.indexOf('#'); hash >= 0)
            line.truncate(hash);
        // Trimming also removes the carriage return of a file with Windows line ends, which the
        // strict base64 pattern would refuse.
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        const auto key = lkStrictBase64(QString::fromLatin1(line));
        if (!key || key->size() != 32) {
            if (badLine)
                *badLine = int(i + 1);
            return std::nullopt;
        }
        // Decoded bytes are compared, so a key repeated with another comment is still found and
        // kept once.
        if (!keys.contains(*key))
            keys.append(*key);
    }
    return keys;
}

LKEnvelopeCheck lkVerifyIndexEnvelope(const QByteArray& envelope, const QList<QByteArray>& keys)
{
    LKEnvelopeCheck check;
    const auto root = jsonObject(envelope);
    if (!root) {
        check.problem = QStringLiteral("the envelope is not a JSON object");
        return check;
    }
    const QJsonValue type = root->value(QStringLiteral("payloadType"));
    const QJsonValue payloadText = root->value(QStringLiteral("payload"));
    const QJsonValue signatures = root->value(QStringLiteral("signatures"));
    if (type.toString() != QString::fromLatin1(lkIndexPayloadType) || !payloadText.isString() ||
        !signatures.isArray()) {
        check.problem = QStringLiteral("the envelope lacks the index payload type, the payload "
                                       "or its signatures");
        return check;
    }
    const auto payload = lkStrictBase64(payloadText.toString());
    if (!payload) {
        check.problem = QStringLiteral("the payload is not standard base64");
        return check;
    }
    // The signature covers the decoded payload, not its base64 text.
    const QByteArray signedBytes = lkPreAuthEncoding(lkIndexPayloadType, *payload);

    // Pairs in a list, not a map by id: should two keys share a shortened id, both are tried.
    QList<std::pair<QString, QByteArray>> trusted;
    for (const QByteArray& key : keys)
        trusted.append({lkKeyId(key), key});
    QList<QByteArray> verified;
    for (const auto& entry : signatures.toArray()) {
        const QString keyId = entry.toObject().value(QStringLiteral("keyid")).toString();
        const auto signature =
            lkStrictBase64(entry.toObject().value(QStringLiteral("sig")).toString());
        // A malformed signature is passed over, not fatal, so another entry in the envelope can
        // still verify.
        if (!signature || signature->size() != 64)
            continue;
        for (const auto& [id, key] : trusted) {
            // A key that already counted is not tried again, so repeats cost nothing.
            if (id != keyId || verified.contains(key))
                continue;
            if (lkVerifyEd25519(key, signedBytes, *signature)) {
                verified.append(key);
                check.keyIds.append(id);
            }
        }
    }
    if (verified.isEmpty()) {
        check.problem = QStringLiteral("no trusted key signed the envelope");
        return check;
    }
    // Reached only with a verified signature. If decoding fails, keyIds stays filled while the
    // statement is empty, so callers must test the statement and not keyIds.
    check.statement = lkDecodeIndexStatement(*payload);
    if (!check.statement)
        check.problem = QStringLiteral("the signed statement is not a valid index statement");
    return check;
}
