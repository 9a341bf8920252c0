#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// The signed statement about a release index, carried in a DSSE envelope served at the
// index's address with ".sig" appended.
inline const QByteArray lkIndexPayloadType = "application/vnd.boiskor.index+json";
inline const QString lkIndexStatementType = QStringLiteral("boiskor-index");
// Envelopes above this many bytes are refused unread.
inline constexpr qint64 lkEnvelopeBodyLimit = 65536;

struct LKIndexStatement
{
    qint64 version = 0;
    QString issued; // as written, UTC with Z
    QString expires;
    QDateTime issuedAt;
    QDateTime expiresAt;
    QString indexSha256; // 64 lower-case hexadecimal digits
    qint64 indexLength = 0;
};

// The first 16 lower-case hexadecimal digits of the SHA-256 of a raw 32-byte public key.
QString lkKeyId(const QByteArray& publicKey);

// DSSE's pre-authentication encoding, what the signature covers:
// "DSSEv1" SP len(type) SP type SP len(payload) SP payload, lengths in ASCII decimal.
QByteArray lkPreAuthEncoding(const QByteArray& payloadType, const QByteArray& payload);

// Standard base64 with its padding, nothing else; the decoded bytes, or nothing.
std::optional<QByteArray> lkStrictBase64(const QString& text);

// "yyyy-MM-ddTHH:mm:ssZ" as a UTC time; an invalid date or any other form gives nothing.
std::optional<QDateTime> lkUtcTime(const QString& text);

// The statement from its UTF-8 JSON: the type "boiskor-index", a version of at least 1,
// issued before expires, and the index's 64-digit digest and length. Nothing on any other
// shape.
std::optional<LKIndexStatement> lkDecodeIndexStatement(const QByteArray& payload);

// Parses a file of trusted keys: one key a line as standard base64 of the raw 32-byte public
// key; '#' starts a comment, blank lines are skipped. Nothing, with the 1-based number of the
// first bad line in `badLine`, when a line holds anything else.
std::optional<QList<QByteArray>> lkParseTrustedKeys(const QByteArray& text, int* badLine = nullptr);

struct LKEnvelopeCheck
{
    // Set only when a trusted key signed a well-formed statement.
    std::optional<LKIndexStatement> statement;
    QStringList keyIds; // the trusted keys whose signature verified, each once
    QString problem;    // why there is no statement, for the log
};

// Verifies an envelope against the trusted keys. A signature counts when its keyid names a
// trusted key and it verifies over the pre-authentication encoding; each trusted key counts
// once however often the envelope repeats it, and one is enough.
LKEnvelopeCheck lkVerifyIndexEnvelope(const QByteArray& envelope, const QList<QByteArray>& keys);
