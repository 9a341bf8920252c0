#include "install/remotezip/resumablesha256.h"
#include "install/stream/streamjournal.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <cstddef>
#include <cstring>
#include <openssl/sha.h>

namespace {

QByteArray data()
{
    QByteArray out(10000, Qt::Uninitialized);
    for (qsizetype i = 0; i < out.size(); ++i)
        out[i] = char((i * 131 + i / 7) & 0xff);
    return out;
}

QString sha256(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A journal record as LKStreamJournal frames it: length, type and payload, their SHA-256.
QByteArray record(char type, const QByteArray& payload)
{
    const QByteArray body = type + payload;
    const auto length = quint32(body.size() + 32);
    return QByteArray(reinterpret_cast<const char*>(&length), 4) + body +
           QCryptographicHash::hash(body, QCryptographicHash::Sha256);
}

// A journal as launchers wrote it before the files' chunks were kept in it.
QByteArray olderJournal(const QByteArray& identity, const QByteArray& hashState,
                        const QList<LKListedFile>& files)
{
    QByteArray start;
    QDataStream out(&start, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_4);
    out << identity;
    QByteArray progress;
    QDataStream outProgress(&progress, QIODevice::WriteOnly);
    outProgress.setVersion(QDataStream::Qt_6_4);
    outProgress << qint32(files.size()) << hashState << qint64(files.size());
    for (const LKListedFile& f : files)
        outProgress << f.path << f.size << f.crc32 << f.sha256.toHex() << f.mode << f.mtimeNs
                    << f.inode;
    return "LKSTRM01" + record(1, start) + record(2, progress);
}

// Each file's fields on a line, its chunks in their compact form.
QStringList described(const QList<LKListedFile>& files)
{
    QStringList lines;
    for (const LKListedFile& f : files)
        lines << QStringLiteral("%1 %2 %3 %4 %5 %6 %7 chunks %8")
                     .arg(f.path)
                     .arg(f.size)
                     .arg(f.crc32)
                     .arg(f.sha256.toHex())
                     .arg(f.mode)
                     .arg(f.mtimeNs)
                     .arg(f.inode)
                     .arg(QString::fromLatin1(lkEncodeChunks(f.chunks)));
    return lines;
}

} // namespace

// The SHA-256 of an entry or an archive is kept in the journal mid-way and continued by the
// next pass: its state, saved and restored at any byte, must give the one-pass digest.
class TestStreamJournal : public QObject
{
    Q_OBJECT
private slots:
    void shaResumes_data();
    void shaResumes();
    void shaRefusesState_data();
    void shaRefusesState();
    void keepsFiles_data();
    void keepsFiles();
};

void TestStreamJournal::shaResumes_data()
{
    QTest::addColumn<qsizetype>("split");
    QTest::newRow("nothing before") << qsizetype(0);
    QTest::newRow("one byte") << qsizetype(1);
    QTest::newRow("inside the first block") << qsizetype(55);
    QTest::newRow("one short of a block") << qsizetype(63);
    QTest::newRow("one block") << qsizetype(64);
    QTest::newRow("a block and a byte") << qsizetype(65);
    QTest::newRow("many blocks and a piece") << qsizetype(64 * 100 + 17);
    QTest::newRow("all but one") << qsizetype(9999);
    QTest::newRow("everything before") << qsizetype(10000);
}

void TestStreamJournal::shaResumes()
{
    QFETCH(qsizetype, split);
    const QByteArray bytes = data();
    LKResumableSha256 first;
    first.update(bytes.constData(), size_t(split));
    QCOMPARE(first.hex(), sha256(bytes.left(split)));

    LKResumableSha256 second;
    second.update("other bytes", 11); // overwritten by the restore
    QVERIFY(second.restore(first.state()));
    second.update(bytes.constData() + split, size_t(bytes.size() - split));
    QCOMPARE(second.hex(), sha256(bytes));
    // The digest mid-way did not end the first one.
    first.update(bytes.constData() + split, size_t(bytes.size() - split));
    QCOMPARE(first.hex(), sha256(bytes));
}

void TestStreamJournal::shaRefusesState_data()
{
    QTest::addColumn<QByteArray>("state");
    LKResumableSha256 sha;
    sha.update("0123456789", 10);
    const QByteArray good = sha.state();
    const auto with = [&](size_t offset, unsigned int value) {
        QByteArray changed = good;
        std::memcpy(changed.data() + offset, &value, sizeof value);
        return changed;
    };
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("a byte short") << good.chopped(1);
    QTest::newRow("a byte more") << good + '\0';
    QTest::newRow("count not in whole bytes") << with(offsetof(SHA256_CTX, Nl), 81);
    QTest::newRow("block fill against the count") << with(offsetof(SHA256_CTX, num), 11);
    QTest::newRow("block fill past a block") << with(offsetof(SHA256_CTX, num), 64);
    QTest::newRow("digest length of SHA-224") << with(offsetof(SHA256_CTX, md_len), 28);
}

void TestStreamJournal::shaRefusesState()
{
    QFETCH(QByteArray, state);
    LKResumableSha256 sha;
    sha.update("abc", 3);
    const QString before = sha.hex();
    QVERIFY(!sha.restore(state));
    QCOMPARE(sha.hex(), before); // untouched by what it refused
}

void TestStreamJournal::keepsFiles_data()
{
    QTest::addColumn<QString>("written"); // by this journal, or as an older one did
    QTest::addColumn<qint64>("chunked");  // the bytes the big file's chunks add up to
    QTest::addColumn<bool>("taken");
    const qint64 size = 3 * lkChunkMaximum + 7;
    QTest::newRow("a big file's chunks") << "now" << size << true;
    QTest::newRow("an older journal, without chunks") << "older" << size << true;
    QTest::newRow("chunks short of their file") << "now" << size - 1 << false;
}

// The files done come back from the journal as they were recorded, a big one's chunks with
// them, so a resumed stream lists them as a whole one does; a journal of an older launcher
// still resumes, its files without chunks.
void TestStreamJournal::keepsFiles()
{
    QFETCH(QString, written);
    QFETCH(qint64, chunked);
    QFETCH(bool, taken);
    const qint64 size = 3 * lkChunkMaximum + 7;
    const QList<LKChunk> chunks = {{lkChunkMaximum, {1}},
                                   {lkChunkMaximum, {2}},
                                   {lkChunkMaximum, {3}},
                                   {7 + chunked - size, {4}}};
    QList<LKListedFile> files = {
        {"pack/level.pak", size, 0x1234, *LKSha256Digest::fromHex(QString(64, u'a')), 0644, 17, 42,
         chunks},
        {"readme.txt", 6, 0x5678, *LKSha256Digest::fromHex(QString(64, u'b')), 0600, 18, 43},
    };
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("staging.journal");
    const QByteArray identity = "archive";
    if (written == "older") {
        QFile file(path);
        const QByteArray bytes = olderJournal(identity, "state", files);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
        files[0].chunks.clear();
    } else {
        LKStreamJournal journal;
        QCOMPARE(journal.create(path, identity), 0);
        QCOMPARE(journal.append(int(files.size()), "state", files), 0);
        QCOMPARE(journal.flush(), 0);
    }
    const std::optional<LKJournalState> state = LKStreamJournal::read(path, identity);
    QCOMPARE(state.has_value(), taken);
    if (!taken)
        return;
    QCOMPARE(state->done, 2);
    QCOMPARE(state->hashState, QByteArray("state"));
    QCOMPARE(described(state->files), described(files));
    QCOMPARE(state->files, files); // and nothing the lines leave out
}

QTEST_GUILESS_MAIN(TestStreamJournal)
#include "tst_streamjournal.moc"
