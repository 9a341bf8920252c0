/*
 * Creates, loads and saves Ed25519 signing keys through OpenSSL, and builds the JSON that a
 * release index is signed with. An index is first reduced to a statement holding its SHA-256 and
 * length. lkSignedEnvelope then signs the pre-authentication encoding of that statement and wraps
 * the statement, keyid and signature in an envelope. A key object owns its OpenSSL handle from
 * generate or fromPem until its destructor, and failures come back as null pointers, empty arrays
 * or false.
 */
#include "signer.h"

#include "platform/digest.h"
#include "release/envelope.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

namespace {

struct FreeBio
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct FreeContext
{
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The zone is converted first because the appended Z is plain text: 14:30:00 at UTC+2 becomes
// 12:30:00Z. Fractions of a second are dropped.
QByteArray utc(const QDateTime& time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toLatin1() + 'Z';
}

} // namespace

std::unique_ptr<LKSigningKey> LKSigningKey::generate()
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    return key ? std::unique_ptr<LKSigningKey>(new LKSigningKey(key)) : nullptr;
}

std::unique_ptr<LKSigningKey> LKSigningKey::fromPem(const QByteArray& pem)
{
    // The BIO reads pem's bytes in place without copying them, so pem must stay alive until
    // parsing ends.
    const std::unique_ptr<BIO, FreeBio> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    // No passphrase callback: an encrypted key fails instead of prompting.
    EVP_PKEY* key =
        bio ? PEM_read_bio_PrivateKey(
                  bio.get(), nullptr, [](char*, int, int, void*) { return -1; }, nullptr)
            : nullptr;
    // The PEM reader accepts other key types too, such as RSA. Those are freed here, so an
    // LKSigningKey from this function holds an Ed25519 key.
    if (key && EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    return key ? std::unique_ptr<LKSigningKey>(new LKSigningKey(key)) : nullptr;
}

LKSigningKey::~LKSigningKey()
{
    EVP_PKEY_free(m_key);
}

QByteArray LKSigningKey::publicKey() const
{
    QByteArray raw(32, '\0');
    size_t length = size_t(raw.size());
    if (EVP_PKEY_get_raw_public_key(m_key, reinterpret_cast<unsigned char*>(raw.data()), &length) !=
            1 ||
        length != 32)
        return {};
    return raw;
}

QByteArray LKSigningKey::sign(const QByteArray& message) const
{
    const std::unique_ptr<EVP_MD_CTX, FreeContext> context(EVP_MD_CTX_new());
    QByteArray signature(64, '\0');
    size_t length = size_t(signature.size());
    // Ed25519 hashes internally, so no digest is named and the whole message goes through the
    // one-shot EVP_DigestSign; the update calls do not support it.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, m_key) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.constData()),
                       size_t(message.size())) != 1 ||
        length != 64)
        return {};
    return signature;
}

bool LKSigningKey::writePem(const QString& path, QString* error) const
{
    const std::unique_ptr<BIO, FreeBio> bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), m_key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        *error = QStringLiteral("cannot encode the key");
        return false;
    }
    // data points into the BIO's own buffer and is valid only while bio lives.
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // Made private from the start, never widened later.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // A write may take only part of the data, so each pass continues at data + done. An
    // interrupted call is retried; another error leaves done short of size.
    long done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size_t(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    const bool ok = done == size && ::fsync(fd) == 0;
    // Wipes the plain-text key before bio releases the buffer, whether or not the write succeeded.
    OPENSSL_cleanse(data, size_t(size));
    // close comes first in the condition so that the descriptor is closed on both paths. O_EXCL
    // guarantees that the file removed on failure is one this call created.
    if (::close(fd) != 0 || !ok) {
        ::unlink(QFile::encodeName(path).constData());
        *error = QStringLiteral("%1: cannot write the key").arg(path);
        return false;
    }
    return true;
}

QByteArray lkPublicKeyLine(const QByteArray& publicKey)
{
    return publicKey.toBase64() + "  # keyid " + lkKeyId(publicKey).toLatin1();
}

QByteArray lkIndexStatementJson(qint64 version, const QDateTime& issued, const QDateTime& expires,
                                const QByteArray& index)
{
    // The statement binds the exact index bytes: reformatting the index changes the hash even if
    // its JSON means the same. For the two bytes {} the length field is 2.
    LKSha256 digest;
    digest.update(index.constData(), index.size());
    return R"({"type":")" + lkIndexStatementType.toLatin1() + R"(","version":)" +
           QByteArray::number(version) + R"(,"issued":")" + utc(issued) + R"(","expires":")" +
           utc(expires) + R"(","index":{"sha256":")" + digest.hex().toLatin1() + R"(","length":)" +
           QByteArray::number(index.size()) + "}}";
}

QByteArray lkEnvelopeJson(const QByteArray& statement,
                          const QList<std::pair<QString, QByteArray>>& signatures)
{
    QByteArray json = R"({"payloadType":")" + lkIndexPayloadType + R"(","payload":")" +
                      statement.toBase64() + R"(","signatures":[)";
    for (qsizetype i = 0; i < signatures.size(); ++i) {
        if (i)
            json += ',';
        json += R"({"keyid":")" + signatures[i].first.toLatin1() + R"(","sig":")" +
                signatures[i].second.toBase64() + R"("})";
    }
    return json + "]}";
}

QByteArray lkSignedEnvelope(const LKSigningKey& key, const QByteArray& statement)
{
    // The signature covers the payload type together with the statement, while the envelope
    // carries the statement itself. A verifier has to rebuild the same encoding from both.
    const QByteArray signature = key.sign(lkPreAuthEncoding(lkIndexPayloadType, statement));
    return lkEnvelopeJson(statement, {{lkKeyId(key.publicKey()), signature}});
}
