#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <functional>
#include <memory>

// Raw deflate (zip's method 8), fed piece by piece. ISA-L inflates about 2.7 times as fast
// as zlib here; zlib alone can be primed at a bit offset, which continuing an entry from a
// checkpoint needs.
class LKInflater
{
public:
    enum class Status { more, end, bad };

    virtual ~LKInflater() = default;
    // The next compressed bytes; the previous ones must all have been used.
    virtual void setInput(const char* data, size_t size) = 0;
    virtual size_t inputLeft() const = 0;
    // Inflates into out; `more` when it needs input or room, `end` at the stream's end.
    virtual Status inflate(char* out, size_t capacity, size_t* produced) = 0;
    // Whether the inflater stands right before a block header with every output handed out:
    // a point the stream can be continued from. *bitsBack: the input bits given but not used
    // before that header.
    virtual bool accessPoint(quint64* bitsBack) const = 0;
    // After the last input: runs on until the stream's end, which zlib reports only on a
    // further call after the last block. Each output goes to sink; false when the stream is
    // bad or shorter than that, or sink refused.
    bool drain(char* out, size_t capacity, const std::function<bool(const char*, size_t)>& sink);

    // The fastest inflater, starting a stream.
    static std::unique_ptr<LKInflater> make();
    // zlib's, continuing a stream at a byte boundary plus `bits` (0–7) of `bitValue`, with
    // the last output (at most 32 KiB) as the dictionary.
    static std::unique_ptr<LKInflater> resume(int bits, int bitValue, const QByteArray& window);
};

// CRC-32 as zip uses it, continued from crc (0 to start); ISA-L's, with carry-less multiply.
quint32 lkFastCrc32(quint32 crc, const void* data, size_t size);
