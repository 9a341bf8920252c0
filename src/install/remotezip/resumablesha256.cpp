/*
 * Runs SHA-256 through OpenSSL's low-level calls on a context kept as plain bytes inside the
 * object. state() copies those bytes out and restore() checks them before taking them in, so a
 * saved state fits only builds with the same context layout and byte order.
 */
#include "install/remotezip/resumablesha256.h"

// The low-level interface is the only one whose state can be copied out and back.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <cstring>
#include <openssl/sha.h>

// m_context has this fixed size; a larger context would be written past its end.
static_assert(sizeof(SHA256_CTX) == 112);

namespace {

SHA256_CTX* context(unsigned char* bytes)
{
    return reinterpret_cast<SHA256_CTX*>(bytes);
}

const SHA256_CTX* context(const unsigned char* bytes)
{
    return reinterpret_cast<const SHA256_CTX*>(bytes);
}

} // namespace

LKResumableSha256::LKResumableSha256()
{
    SHA256_Init(context(m_context));
}

void LKResumableSha256::update(const char* data, size_t size)
{
    if (size > 0)
        SHA256_Update(context(m_context), data, size);
}

QByteArray LKResumableSha256::state() const
{
    return QByteArray(reinterpret_cast<const char*>(m_context), sizeof m_context);
}

bool LKResumableSha256::restore(const QByteArray& state)
{
    // Checked in a copy, so a refused state leaves the running hash as it was.
    SHA256_CTX candidate;
    if (state.size() != qsizetype(sizeof candidate))
        return false;
    std::memcpy(&candidate, state.constData(), sizeof candidate);
    // Nl counts bits, num the bytes waiting in an unfinished block: after 100 bytes Nl is 800 and
    // num 100 % 64 = 36.
    if (candidate.num >= SHA256_CBLOCK || candidate.md_len != SHA256_DIGEST_LENGTH ||
        candidate.Nl % 8 != 0 || (candidate.Nl / 8) % SHA256_CBLOCK != candidate.num)
        return false;
    std::memcpy(m_context, &candidate, sizeof candidate);
    return true;
}

quint64 LKResumableSha256::fed() const
{
    const SHA256_CTX* c = context(m_context);
    return ((quint64(c->Nh) << 32) | c->Nl) / 8;
}

QString LKResumableSha256::hex() const
{
    // SHA256_Final pads and ends the context it is given, hence the copy.
    SHA256_CTX copy = *context(m_context);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_Final(digest, &copy);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest), sizeof digest).toHex());
}
