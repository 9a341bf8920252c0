/*
 * Inflates raw deflate data piece by piece behind one interface, with ISA-L for a stream read from
 * its start and zlib for one taken up between two blocks. The input is not copied, so it must stay
 * valid until it is used up or replaced. After inflate(), accessPoint() tells whether the stream
 * stands between blocks and how many bits before the end of the input given that point lies.
 * drain() collects the output still held once the input has run out.
 */
#include "install/remotezip/inflater.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

namespace {

class IsalInflater final : public LKInflater
{
public:
    IsalInflater() { isal_inflate_init(&m_state); }

    void setInput(const char* data, size_t size) override
    {
        m_state.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(data));
        m_state.avail_in = uint32_t(size);
    }
    // At the end, whole bytes read ahead into the bit buffer were not part of the stream.
    size_t inputLeft() const override
    {
        // With 19 bits left in the buffer, 19 / 8 gives 2 whole bytes back; the other 3 bits pad
        // the stream's last byte.
        return m_state.avail_in +
               (m_state.block_state == ISAL_BLOCK_FINISH ? m_state.read_in_length / 8 : 0);
    }

    Status inflate(char* out, size_t capacity, size_t* produced) override
    {
        m_state.next_out = reinterpret_cast<uint8_t*>(out);
        m_state.avail_out = uint32_t(capacity);
        const int r = isal_inflate(&m_state);
        *produced = capacity - m_state.avail_out;
        if (r < 0)
            return Status::bad;
        return m_state.block_state == ISAL_BLOCK_FINISH ? Status::end : Status::more;
    }

    // In the middle of reading a header, ISA-L keeps the header's bytes so far in its own
    // buffer and the bits before them in its bit buffer.
    bool accessPoint(quint64* bitsBack) const override
    {
        // Standing before a header is not enough: output decoded but not yet handed out would
        // leave the bytes written short of the point the input has reached.
        if (m_state.block_state != ISAL_BLOCK_HDR ||
            m_state.tmp_out_valid != m_state.tmp_out_processed ||
            m_state.copy_overflow_length != 0 || m_state.write_overflow_len != 0)
            return false;
        *bitsBack = quint64(m_state.avail_in) * 8 + quint64(m_state.tmp_in_size) * 8 +
                    quint64(m_state.read_in_length);
        return true;
    }

private:
    inflate_state m_state;
};

class ZlibInflater final : public LKInflater
{
public:
    // Negative window bits mean raw deflate without a zlib header, and 15 the full 32 KiB window.
    ZlibInflater() { m_ok = inflateInit2(&m_stream, -15) == Z_OK; }
    ~ZlibInflater() override { inflateEnd(&m_stream); }

    bool prime(int bits, int bitValue, const QByteArray& window)
    {
        // A block may start inside a byte; the bits of that byte still unread go in ahead of the
        // input.
        if (bits && inflatePrime(&m_stream, bits, bitValue) != Z_OK)
            return false;
        // The next block may refer back to output from before the stop, which this new stream
        // never produced.
        return window.isEmpty() ||
               inflateSetDictionary(&m_stream, reinterpret_cast<const Bytef*>(window.constData()),
                                    uInt(window.size())) == Z_OK;
    }

    void setInput(const char* data, size_t size) override
    {
        m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        m_stream.avail_in = uInt(size);
    }
    size_t inputLeft() const override { return m_stream.avail_in; }

    Status inflate(char* out, size_t capacity, size_t* produced) override
    {
        m_stream.next_out = reinterpret_cast<Bytef*>(out);
        m_stream.avail_out = uInt(capacity);
        // Z_BLOCK stops at the ends of blocks, where a checkpoint can be taken.
        const int r = m_ok ? ::inflate(&m_stream, Z_BLOCK) : Z_STREAM_ERROR;
        *produced = capacity - m_stream.avail_out;
        if (r == Z_STREAM_END)
            return Status::end;
        // Z_BUF_ERROR only means that no progress was possible without more input or room, so the
        // stream can go on.
        return r == Z_OK || r == Z_BUF_ERROR ? Status::more : Status::bad;
    }

    bool accessPoint(quint64* bitsBack) const override
    {
        // Bit 128 marks the end of a block, 64 the last block, after which there is nothing to go
        // on with. The low three bits count the unread bits of the last byte taken: 100 bytes left
        // and 3 such bits make 803.
        if (!(m_stream.data_type & 128) || (m_stream.data_type & 64))
            return false;
        *bitsBack = quint64(m_stream.avail_in) * 8 + quint64(m_stream.data_type & 7);
        return true;
    }

    bool m_ok = false;

private:
    z_stream m_stream = {};
};

} // namespace

std::unique_ptr<LKInflater> LKInflater::make()
{
    return std::make_unique<IsalInflater>();
}

std::unique_ptr<LKInflater> LKInflater::resume(int bits, int bitValue, const QByteArray& window)
{
    auto inflater = std::make_unique<ZlibInflater>();
    // A failure is not reported here: the first inflate() returns bad.
    if (!inflater->m_ok || !inflater->prime(bits, bitValue, window))
        inflater->m_ok = false;
    return inflater;
}

bool LKInflater::drain(char* out, size_t capacity,
                       const std::function<bool(const char*, size_t)>& sink)
{
    setInput(nullptr, 0);
    Status status;
    size_t produced = 0;
    // A round that yields nothing and is still not at the end means the compressed data was cut
    // short, and the result is false.
    do {
        status = inflate(out, capacity, &produced);
        if (status == Status::bad || (produced > 0 && !sink(out, produced)))
            return false;
    } while (status == Status::more && produced > 0);
    return status == Status::end;
}

quint32 lkFastCrc32(quint32 crc, const void* data, size_t size)
{
    // Takes and returns the finished CRC as zlib's crc32() does, so calls chain from 0.
    return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), size);
}
