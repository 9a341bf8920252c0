#include "install/remotezip/inflater.h"

#include <QTest>
#include <zlib.h>

namespace {

const qsizetype windowBytes = 32 * 1024;

// Text of words picked at random: compressible, with back references across blocks.
QByteArray words(qsizetype size)
{
    static const char* vocabulary[] = {"boisko ", "bramka ", "gracz ", "mecz\n",  "liga ",
                                       "sędzia ", "gol! ",   "piłka ", "trener ", "0:1 "};
    QByteArray out;
    quint32 x = 12345;
    while (out.size() < size) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out += vocabulary[x % 10];
    }
    return out.left(size);
}

// Raw deflate of pieces of plain, each block ended with Z_BLOCK: the next header starts at
// whatever bit the block ended on, not at a byte.
QByteArray deflateInBlocks(const QByteArray& plain)
{
    z_stream z = {};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    QByteArray out(int(deflateBound(&z, uLong(plain.size())) + 64 * 1024), '\0');
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    qsizetype at = 0;
    for (int i = 0; at < plain.size(); ++i) {
        const qsizetype piece = std::min<qsizetype>(700 + (i * 7919) % 2500, plain.size() - at);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.constData() + at));
        z.avail_in = uInt(piece);
        at += piece;
        if (deflate(&z, at < plain.size() ? Z_BLOCK : Z_FINISH) == Z_STREAM_ERROR)
            return {};
    }
    out.resize(qsizetype(z.total_out));
    deflateEnd(&z);
    return out;
}

// Where a stream can be continued: the bit its next block header starts at, and the output
// handed out before it.
struct AccessPoint
{
    quint64 bit = 0;
    qsizetype produced = 0;
};

// Feeds the stream a byte at a time and keeps every access point the inflater reports.
QList<AccessPoint> accessPoints(LKInflater& inflater, const QByteArray& compressed,
                                qsizetype* produced)
{
    QList<AccessPoint> points;
    QByteArray out(64 * 1024, '\0');
    *produced = 0;
    for (qsizetype i = 0; i < compressed.size(); ++i) {
        inflater.setInput(compressed.constData() + i, 1);
        LKInflater::Status status;
        do {
            size_t made = 0;
            status = inflater.inflate(out.data(), size_t(out.size()), &made);
            if (status == LKInflater::Status::bad)
                return {};
            *produced += qsizetype(made);
            quint64 bitsBack = 0;
            if (status == LKInflater::Status::more && inflater.accessPoint(&bitsBack)) {
                const quint64 bit = quint64(i + 1) * 8 - bitsBack;
                if (points.isEmpty() || points.last().bit != bit)
                    points.append({bit, *produced});
            }
        } while (status == LKInflater::Status::more && inflater.inputLeft() > 0);
        if (status == LKInflater::Status::end)
            break;
    }
    return points;
}

} // namespace

// An entry is continued from a checkpoint by a fresh inflater primed with the bits before the
// next block header and the last 32 KiB of output; a block may end at any bit of a byte.
class TestInflater : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void resumesAtEachBit_data();
    void resumesAtEachBit();

private:
    QByteArray m_plain;
    QByteArray m_compressed;
};

void TestInflater::initTestCase()
{
    m_plain = words(400 * 1024);
    m_compressed = deflateInBlocks(m_plain);
    QVERIFY(!m_compressed.isEmpty());
}

void TestInflater::resumesAtEachBit_data()
{
    QTest::addColumn<bool>("zlibFirst"); // the first pass through zlib's inflater, not ISA-L's
    QTest::addColumn<int>("bit");        // where in its byte the header resumed at starts
    for (const bool zlibFirst : {false, true})
        for (int bit = 0; bit < 8; ++bit)
            QTest::addRow("%s, bit %d", zlibFirst ? "zlib" : "isa-l", bit) << zlibFirst << bit;
}

void TestInflater::resumesAtEachBit()
{
    QFETCH(bool, zlibFirst);
    QFETCH(int, bit);
    const auto first = zlibFirst ? LKInflater::resume(0, 0, {}) : LKInflater::make();
    qsizetype produced = 0;
    const QList<AccessPoint> points = accessPoints(*first, m_compressed, &produced);
    QCOMPARE(produced, m_plain.size());

    // The first point past the first window whose header starts at this bit.
    const auto point = std::find_if(points.cbegin(), points.cend(), [&](const AccessPoint& p) {
        return p.bit % 8 == quint64(bit) && p.produced > windowBytes;
    });
    QStringList seen;
    for (const AccessPoint& p : points)
        seen << QString::number(p.bit % 8);
    QVERIFY2(point != points.cend(), qPrintable(QStringLiteral("headers at bits %1 of %2 points")
                                                    .arg(seen.join(u' ').left(300))
                                                    .arg(points.size())));

    const qsizetype byte = qsizetype(point->bit / 8);
    const int bits = bit ? 8 - bit : 0;
    const int bitValue = bit ? quint8(m_compressed[byte]) >> bit : 0;
    const auto resumed =
        LKInflater::resume(bits, bitValue, m_plain.left(point->produced).right(windowBytes));
    QByteArray rest;
    QByteArray out(16 * 1024, '\0');
    const qsizetype from = bit ? byte + 1 : byte;
    for (qsizetype at = from; at < m_compressed.size(); at += 4096) {
        const QByteArray piece = m_compressed.mid(at, 4096);
        resumed->setInput(piece.constData(), size_t(piece.size()));
        LKInflater::Status status;
        do {
            size_t made = 0;
            status = resumed->inflate(out.data(), size_t(out.size()), &made);
            QVERIFY2(status != LKInflater::Status::bad,
                     qPrintable(QStringLiteral("bad stream %1 bytes after byte %2, bit %3")
                                    .arg(at - from)
                                    .arg(byte)
                                    .arg(bit)));
            rest += out.left(qsizetype(made));
        } while (status == LKInflater::Status::more && resumed->inputLeft() > 0);
    }
    QVERIFY(resumed->drain(out.data(), size_t(out.size()), [&](const char* data, size_t size) {
        rest.append(data, qsizetype(size));
        return true;
    }));
    const QByteArray expected = m_plain.mid(point->produced);
    qsizetype differs = 0;
    while (differs < std::min(rest.size(), expected.size()) && rest[differs] == expected[differs])
        ++differs;
    QVERIFY2(rest == expected, qPrintable(QStringLiteral("%1 bytes after output %2, expected %3; "
                                                         "first difference at %4: \"%5\"")
                                              .arg(rest.size())
                                              .arg(point->produced)
                                              .arg(expected.size())
                                              .arg(differs)
                                              .arg(QString::fromUtf8(rest.mid(differs, 40)))));
}

QTEST_GUILESS_MAIN(TestInflater)
#include "tst_inflater.moc"
