#pragma once

#include "platform/error.h"

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

struct evp_md_ctx_st;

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
