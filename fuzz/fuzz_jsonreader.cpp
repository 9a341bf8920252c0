#include "platform/jsonreader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Qt decodes a backslash before a byte that is not ASCII into characters of its own making;
// the reader refuses such a text instead, and only there may the two differ.
bool hasNonAsciiEscape(const QByteArray& text)
{
    for (qsizetype i = 0; i + 1 < text.size(); ++i)
        if (text[i] == '\\' && (static_cast<unsigned char>(text[i + 1]) & 0x80))
            return true;
    return false;
}

} // namespace

// The reader must read exactly what QJsonDocument reads: the manifest and the file list went
// over to it, and a text the two read differently would change what an update trusts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    const bool qtRead = error.error == QJsonParseError::NoError;

    LKJsonReader reader(text);
    const QJsonValue value = reader.value();
    const bool read = !reader.failed() && reader.atEnd();

    if (read && !qtRead) {
        std::fprintf(stderr, "the reader took a text QJsonDocument refuses\n");
        std::abort();
    }
    if (!read && qtRead && !hasNonAsciiEscape(text)) {
        std::fprintf(stderr, "the reader refused a text QJsonDocument reads\n");
        std::abort();
    }
    if (read) {
        const QJsonValue expected =
            document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
        if (value != expected) {
            std::fprintf(stderr, "the reader read another value than QJsonDocument\n");
            std::abort();
        }
    }
    return 0;
}
