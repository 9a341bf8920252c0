/*
 * Checks a detached Ed25519 signature through OpenSSL's EVP interface. The lengths are tested
 * first, then key and context are built, and a failure at any step gives the same false as a wrong
 * signature.
 */
#include "platform/signature.h"

#include <memory>
#include <openssl/evp.h>

namespace {

// Lets unique_ptr release the OpenSSL object on each return path, including the early ones.
struct FreeKey
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeContext
{
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

} // namespace

bool lkVerifyEd25519(const QByteArray& publicKey, const QByteArray& message,
                     const QByteArray& signature)
{
    if (publicKey.size() != 32 || signature.size() != 64)
        return false;
    const std::unique_ptr<EVP_PKEY, FreeKey> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.constData()),
        size_t(publicKey.size())));
    const std::unique_ptr<EVP_MD_CTX, FreeContext> context(EVP_MD_CTX_new());
    if (!key || !context)
        return false;
    // Ed25519 hashes internally: no digest is named, and only the one-shot call is allowed.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // A mismatch gives 0 and some errors a negative value, so the result is compared with 1
    // instead of being used as a truth value.
    return EVP_DigestVerify(context.get(),
                            reinterpret_cast<const unsigned char*>(signature.constData()),
                            size_t(signature.size()),
                            reinterpret_cast<const unsigned char*>(message.constData()),
                            size_t(message.size())) == 1;
}
