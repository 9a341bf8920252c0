#pragma once

#include <QByteArray>
#include <QString>
#include <cstddef>

// SHA-256 whose running state can be saved and taken up again, so a resumed stream goes on
// hashing where it stopped. One thread at a time.
class LKResumableSha256
{
public:
    LKResumableSha256();
    void update(const char* data, size_t size);
    // The running state as opaque bytes, and back; restore() refuses bytes no state has.
    QByteArray state() const;
    bool restore(const QByteArray& state);
    // 64 lower-case hexadecimal digits of what was fed; the hash can go on being fed.
    QString hex() const;
    // How many bytes were fed.
    quint64 fed() const;

private:
    alignas(8) unsigned char m_context[112];
};
