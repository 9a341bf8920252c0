#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <memory>
#include <utility>

struct evp_pkey_st;

// An Ed25519 private key held in memory only while signing. Not copyable.
class LKSigningKey
{
public:
    // A new random key.
    static std::unique_ptr<LKSigningKey> generate();
    // From PKCS#8 PEM text; nothing when it holds no Ed25519 private key.
    static std::unique_ptr<LKSigningKey> fromPem(const QByteArray& pem);
    ~LKSigningKey();
    LKSigningKey(const LKSigningKey&) = delete;
    LKSigningKey& operator=(const LKSigningKey&) = delete;

    // The raw 32-byte public key.
    QByteArray publicKey() const;
    // The 64-byte Ed25519 signature of message.
    QByteArray sign(const QByteArray& message) const;
    // Writes the key as unencrypted PKCS#8 PEM into a new file of mode 0600; an existing file
    // is never replaced.
    bool writePem(const QString& path, QString* error) const;

private:
    explicit LKSigningKey(evp_pkey_st* key) : m_key(key) {}
    evp_pkey_st* m_key;
};

// The public key as a line of a trusted-keys file, with its keyid as a comment.
QByteArray lkPublicKeyLine(const QByteArray& publicKey);

// The statement about an index's bytes, compact JSON in the documented key order.
QByteArray lkIndexStatementJson(qint64 version, const QDateTime& issued, const QDateTime& expires,
                                const QByteArray& index);

// An envelope around the statement with the given signatures (keyid, raw signature).
QByteArray lkEnvelopeJson(const QByteArray& statement,
                          const QList<std::pair<QString, QByteArray>>& signatures);
// An envelope around the statement signed by the key.
QByteArray lkSignedEnvelope(const LKSigningKey& key, const QByteArray& statement);
