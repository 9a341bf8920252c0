#include "platform/digest.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <unistd.h>
#include <vector>

namespace {

struct DigestContextFree
{
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

struct FileCloser
{
    int fd;
    ~FileCloser() { ::close(fd); } // a failure to close a file only read is of no interest
};

std::optional<QString> fail(LKError* error, int errnum, const QString& path)
{
    if (error)
        *error = lkPosixError(errnum, path);
    return std::nullopt;
}

} // namespace

std::optional<QString> lkSha256File(const QString& path, LKError* error)
{
    constexpr size_t chunkSize = 1024 * 1024;

    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(error, errno, path);
    FileCloser closer{fd};

    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return fail(error, ENOMEM, {});

    std::vector<unsigned char> buffer(chunkSize);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail(error, errno, path);
        }
        if (got == 0)
            break;
        if (EVP_DigestUpdate(context.get(), buffer.data(), size_t(got)) != 1)
            return fail(error, ENOMEM, {});
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        return fail(error, ENOMEM, {});
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
}
