#pragma once

#include "platform/error.h"

#include <QByteArray>
#include <QString>
#include <QStringView>
#include <array>
#include <memory>
#include <optional>

struct evp_md_ctx_st;

// A SHA-256 digest as its 32 bytes: a game of many files holds one per file, and as hex text
// each would cost five times as much. All zeros is no digest (as git's null id).
class LKSha256Digest
{
public:
    LKSha256Digest() = default;
    // Exactly 64 lower-case hexadecimal digits, the form every file of ours writes; nothing
    // otherwise.
    static std::optional<LKSha256Digest> fromHex(QStringView hex);
    // 64 lower-case hexadecimal digits (zeros for no digest).
    QString toHex() const;
    bool isNull() const { return m_bytes == std::array<quint8, 32>{}; }

    friend bool operator==(const LKSha256Digest&, const LKSha256Digest&) = default;

private:
    friend class LKSha256;
    std::array<quint8, 32> m_bytes{};
};

size_t qHash(const LKSha256Digest& digest, size_t seed = 0) noexcept;

// SHA-256 fed piece by piece, so bytes can be hashed as they arrive. Not copyable; one
// thread at a time.
class LKSha256
{
public:
    LKSha256();
    ~LKSha256();
    LKSha256(const LKSha256&) = delete;
    LKSha256& operator=(const LKSha256&) = delete;

    // Forgets everything fed so far.
    void reset();
    void update(const char* data, qint64 size);
    // Reads the first `length` bytes of the file into the digest (all of it when negative).
    // False with the error when the file cannot be read or is shorter.
    bool updateFromFile(const QString& path, qint64 length, LKError* error);
    // The same from fd's current offset on; fd stays the caller's. 0, or the errno (EIO when
    // the file is shorter).
    int updateFromFd(int fd, qint64 length);
    // 64 lower-case hexadecimal digits of what was fed; the digest can go on being fed.
    QString hex() const;
    // The same as 32 raw bytes.
    QByteArray bytes() const;
    LKSha256Digest digest() const;

private:
    struct Free
    {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> m_context;
};

// SHA-256 of a file's content as 64 lower-case hexadecimal digits. Reads in 1 MiB chunks,
// so memory use does not grow with the file.
std::optional<QString> lkSha256File(const QString& path, LKError* error);
