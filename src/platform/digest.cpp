/*
 * Computes SHA-256 with OpenSSL's EVP functions, for data in memory and for files. File content
 * goes from updateFromFile through updateFromFd in blocks to update, which feeds the one context
 * the object owns; hex and digest both build on bytes. Read errors come back as an errno or an
 * LKError, while a failure of libcrypto ends the process.
 */
#include "platform/digest.h"

#include <QFile>
#include <QHashFunctions>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <vector>

namespace {

struct FileCloser
{
    int fd;
    ~FileCloser() { ::close(fd); } // a failure to close a file only read is of no interest
};

// Returns false so that a caller can report and leave in one statement; error may be null.
bool fail(LKError* error, int errnum, const QString& path)
{
    if (error)
        *error = lkPosixError(errnum, path);
    return false;
}

} // namespace

void LKSha256::Free::operator()(evp_md_ctx_st* context) const
{
    EVP_MD_CTX_free(context);
}

LKSha256::LKSha256() : m_context(EVP_MD_CTX_new())
{
    // Also catches a failed allocation of the context, as reset checks it for null.
    reset();
}

LKSha256::~LKSha256() = default;

// Allocation failures of libcrypto abort: a digest that silently skipped bytes would be
// recorded as if it were right.
void LKSha256::reset()
{
    if (!m_context || EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) != 1)
        qFatal("SHA-256 is not available");
}

void LKSha256::update(const char* data, qint64 size)
{
    // A size of zero or less is skipped, so data is not looked at then.
    if (size > 0 && EVP_DigestUpdate(m_context.get(), data, size_t(size)) != 1)
        qFatal("SHA-256 update failed");
}

bool LKSha256::updateFromFile(const QString& path, qint64 length, LKError* error)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(error, errno, path);
    FileCloser closer{fd};
    const int e = updateFromFd(fd, length);
    return e == 0 || fail(error, e, path);
}

int LKSha256::updateFromFd(int fd, qint64 length)
{
    constexpr size_t chunkSize = 1024 * 1024;

    std::vector<char> buffer(chunkSize);
    qint64 left = length;
    // With a negative length the loop runs to the end of the file; left still counts down but
    // decides nothing.
    while (length < 0 || left > 0) {
        // Asking for no more than is left keeps fd's offset right behind the wanted bytes: 1.5 MiB
        // is asked for as 1 MiB, then 512 KiB.
        const size_t want = length < 0 ? chunkSize : size_t(std::min<qint64>(left, chunkSize));
        const ssize_t got = ::read(fd, buffer.data(), want);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (got == 0)
            break;
        update(buffer.data(), got);
        left -= got;
    }
    return length >= 0 && left > 0 ? EIO : 0; // shorter than promised
}

QString LKSha256::hex() const
{
    return QString::fromLatin1(bytes().toHex());
}

QByteArray LKSha256::bytes() const
{
    // Finishing consumes a context, so finish a copy.
    std::unique_ptr<EVP_MD_CTX, Free> copy(EVP_MD_CTX_new());
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), m_context.get()) != 1)
        qFatal("SHA-256 copy failed");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(copy.get(), digest, &length) != 1)
        qFatal("SHA-256 final failed");
    return QByteArray(reinterpret_cast<const char*>(digest), int(length));
}

LKSha256Digest LKSha256::digest() const
{
    const QByteArray raw = bytes();
    LKSha256Digest digest;
    // Fits exactly: SHA-256 gives 32 bytes, the size of the array.
    std::copy(raw.cbegin(), raw.cend(), digest.m_bytes.begin());
    return digest;
}

std::optional<LKSha256Digest> LKSha256Digest::fromHex(QStringView hex)
{
    if (hex.size() != 64)
        return std::nullopt;
    const auto nibble = [](QChar c) {
        const char16_t u = c.unicode();
        // Capitals are refused, so a digest has a single accepted text and texts can be compared
        // directly.
        return u >= u'0' && u <= u'9'   ? int(u - u'0')
               : u >= u'a' && u <= u'f' ? int(u - u'a') + 10
                                        : -1;
    };
    LKSha256Digest digest;
    for (qsizetype i = 0; i < qsizetype(digest.m_bytes.size()); ++i) {
        const int high = nibble(hex[2 * i]);
        const int low = nibble(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // The pair "a7" gives 10 and 7, thus 10 × 16 + 7 = 167.
        digest.m_bytes[size_t(i)] = quint8(high << 4 | low);
    }
    return digest;
}

QString LKSha256Digest::toHex() const
{
    // fromRawData only borrows the array; toHex makes its own copy before the borrowed view ends.
    return QString::fromLatin1(
        QByteArray::fromRawData(reinterpret_cast<const char*>(m_bytes.data()), m_bytes.size())
            .toHex());
}

size_t qHash(const LKSha256Digest& digest, size_t seed) noexcept
{
    // Hashes the object's memory, which agrees with operator== as long as the byte array is the
    // only member and there is no padding.
    return qHashBits(&digest, sizeof digest, seed);
}

std::optional<QString> lkSha256File(const QString& path, LKError* error)
{
    LKSha256 digest;
    if (!digest.updateFromFile(path, -1, error))
        return std::nullopt;
    return digest.hex();
}
