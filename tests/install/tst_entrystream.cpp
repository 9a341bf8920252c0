#include "install/place/installerror.h"
#include "install/stream/entrystream.h"
#include "install/stream/streamjournal.h"
#include "platform/archive.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/zipdirectory.h"
#include "release/manifest.h"
#include "testtree.h"
#include "testzip.h"
#include "tmpfs.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// An archive as the stream gets it: its bytes and its judged central directory.
struct Archive
{
    // The whole file, central directory included; the tests feed only the part before
    // stream.directoryOffset.
    QByteArray bytes;
    // Tests may change this after loading, so that the directory disagrees with the bytes while
    // the file stays as it is.
    LKStreamArchive stream;
    // For lkExtractZip and lkSha256File, which read the file itself. After hostile() renames the
    // archive, nothing is left under this path.
    QString path;
};

Archive load(const QString& path)
{
    // Failures end the whole process through qFatal, because QVERIFY returns without a value and
    // so cannot be used in a function that returns one.
    Archive a;
    a.path = path;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(path));
    a.bytes = file.readAll();
    quint64 offset = 0;
    const std::optional<QList<LKZipDirectoryEntry>> entries = lkReadZipDirectory(path, &offset);
    if (!entries)
        qFatal("cannot read the directory of %s", qPrintable(path));
    a.stream.entries = *entries;
    a.stream.size = quint64(a.bytes.size());
    a.stream.directoryOffset = offset;
    // The stream is fed only up to the directory, so it gets the rest here. With a file of 1000
    // bytes and a directory at 900, tail holds the last 100 bytes, and feeding 0 to 900 completes
    // the digest of the file.
    a.stream.tail = a.bytes.mid(qsizetype(offset));
    return a;
}

Archive writeRaw(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    // load() opens the file again by its path, so buffered bytes have to reach it first.
    file.close();
    return load(path);
}

// Type, permission bits and modification time of everything below dir (folders without
// the time), links with their targets as written.
QMap<QString, QString> statTree(const QString& dir)
{
    QMap<QString, QString> result;
    // QDirIterator does not enter links to folders unless told to, so a link shows up once, as
    // itself. QDir::System is what makes it list links whose target does not exist.
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st;
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            qFatal("cannot stat %s", qPrintable(path));
        char target[4096] = {};
        // st_mode holds the type as well as the permissions, so a plain 0644 file reads "100644"
        // followed by its time in seconds. readlink() writes no closing zero, hence the length it
        // returns is passed along.
        result[QDir(dir).relativeFilePath(path)] =
            S_ISLNK(st.st_mode)
                ? QStringLiteral("link to ") +
                      QString::fromUtf8(target, ::readlink(QFile::encodeName(path).constData(),
                                                           target, sizeof target))
            : S_ISDIR(st.st_mode)
                ? QString::number(st.st_mode, 8) // folders without an entry get the time of day
                : QString::number(st.st_mode, 8) + u' ' + QString::number(st.st_mtim.tv_sec);
    }
    return result;
}

QString sha256Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Feeds bytes [from, to) in pieces of `piece`; false as soon as the stream refuses.
bool feedRange(LKEntryStream& stream, const QByteArray& bytes, qsizetype from, qsizetype to,
               qsizetype piece)
{
    // The last piece is whatever remains: 0 to 10 in pieces of 4 gives 4, 4 and 2 bytes. An empty
    // range feeds nothing and counts as success.
    for (qsizetype at = from; at < to; at += piece) {
        if (!stream.feed(bytes.constData() + at, size_t(std::min(piece, to - at))))
            return false;
    }
    return true;
}

QByteArray compressible(qsizetype size, quint32 seed)
{
    // Words picked by a fixed sequence: deflate finds real matches and real literals.
    static const char* words[] = {"boisko", "bramka",  "gracz ", "mecz ",  "liga\n",
                                  "0x1f ",  "texture", "mesh ",  "sound ", "{}; "};
    QByteArray out;
    // The loop can overshoot by up to 6 bytes, when a 7-letter word is added one byte short of
    // size; the truncate below cuts that off again.
    out.reserve(size + 16);
    // The xorshift steps below would yield zero forever from a zero state, so seed 0 becomes 1.
    // Seeds 0 and 1 therefore give the same text.
    quint32 x = seed ? seed : 1;
    while (out.size() < size) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // About one turn in five adds a single byte taken from bits 8 to 15, which can have any
        // value; the other turns add a word from the table.
        if (x % 5 == 0)
            out += char(x >> 8);
        else
            out += words[(x >> 4) % 10];
    }
    out.truncate(size);
    return out;
}

// Words and noise in turns, 64 KiB each: deflate has real work, and real blocks.
QByteArray wordsAndNoise(int pieces)
{
    QByteArray out;
    for (int i = 0; i < pieces; ++i)
        out += i % 2 ? lkNoise(64 << 10, quint32(i + 1)) : compressible(64 << 10, i);
    return out;
}

// One deflate block of fixed codes, literals only (each byte below 144, eight bits): no
// point between blocks from its start to its end.
QByteArray oneBlock(const QByteArray& literals)
{
    QByteArray out;
    quint32 bits = 0;
    int count = 0;
    const auto put = [&](quint32 value, int length) {
        bits |= value << count;
        for (count += length; count >= 8; count -= 8, bits >>= 8)
            out += char(bits & 0xff);
    };
    // Huffman codes go in from their first bit.
    const auto code = [&](quint32 value, int length) {
        for (int i = length - 1; i >= 0; --i)
            put((value >> i) & 1, 1);
    };
    put(1, 1); // the last block
    put(1, 2); // fixed codes
    for (const char c : literals)
        code(0x30 + quint8(c), 8);
    code(0, 7); // the block's end
    if (count > 0)
        out += char(bits & 0xff);
    return out;
}

// After a stop: the next bytes from `from` in pieces of 4 KiB until the stream has stopped, it
// refuses, or `end`; where they ended.
quint64 feedUntilStopped(LKEntryStream& stream, const QByteArray& bytes, quint64 from, quint64 end)
{
    constexpr quint64 piece = 4096;
    quint64 fed = from;
    while (!stream.stopped() && fed < end) {
        const quint64 size = std::min(piece, end - fed);
        if (!stream.feed(bytes.constData() + fed, size_t(size)))
            break;
        fed += size;
    }
    return fed;
}

// The message expected for every archive the stream refuses, whatever is wrong with it; compared
// as lkFail(refusal).
const QString refusal = QStringLiteral("Nie udało się rozpakować paczki z grą.");

// Where each record of a journal starts: after the 8-byte magic, a 4-byte length and then
// that many bytes.
QList<qsizetype> journalRecords(const QByteArray& bytes)
{
    QList<qsizetype> starts;
    for (qsizetype at = 8; at + 4 <= bytes.size();) {
        starts << at;
        quint32 length = 0;
        std::memcpy(&length, bytes.constData() + at, 4);
        at += 4 + qsizetype(length);
    }
    return starts;
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("cannot read %s", qPrintable(path));
    return file.readAll();
}

void writeAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

} // namespace

class TestEntryStream : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void sameAsExtraction_data();
    void sameAsExtraction();
    void refused_data();
    void refused();
    void hostile_data();
    void hostile();
    void plantedStaging();
    void resume_data();
    void resume();
    void resumeAfterKill();
    void damagedJournal_data();
    void damagedJournal();
    void tornJournal_data();
    void tornJournal();
    void fullDisk();
    void cancelWhileBlocked();
    void largeEntry_data();
    void largeEntry();
    void bigFileChunks_data();
    void bigFileChunks();
    void cleanStop_data();
    void cleanStop();

private:
    // The libarchive build of a small game: folders, links, modes, data descriptors.
    Archive gameArchive();
    // Stored and deflated entries in one archive, written byte by byte.
    Archive mixedArchive(bool zip64);
    // Many entries, so the journal is written along the way as well as at the stop.
    Archive manyEntries();
    void checkInstalled(const Archive& archive, const LKEntryStream& stream);

    // Replaced by init() before each test, which deletes the previous folder with everything in
    // it.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Neither this path nor the journal's exists when a test begins; a stream's open() or the test
    // itself creates them.
    QString m_staging;
    QString m_journal;
};

void TestEntryStream::init()
{
    // Qt Test calls this before every test function and again for every data row, so no row sees
    // the staging folder or the journal of another.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Staging lies one level further down, so that a name like "../evil" would land in base, still
    // inside the temporary folder, where hostile() can see it.
    QVERIFY(QDir(m_dir->path()).mkdir("base"));
    m_staging = m_dir->filePath("base/staging");
    m_journal = m_dir->filePath("base/staging.journal");
}

Archive TestEntryStream::gameArchive()
{
    const QString zip = m_dir->filePath("game.zip");
    // The folder with mode 0500 comes before the file in it: were its mode set at once, an
    // ordinary user could no longer create readme there. The setuid bit, the empty file and the
    // link to a folder each need handling of their own as well.
    const QList<LKZipEntry> entries = {
        LKZipEntry::makeFolder("Boiskor.app/", 0755),
        LKZipEntry::makeFile("Boiskor.app/AppRun", "#!/bin/sh\necho gra\n", 0755),
        LKZipEntry::makeFile("Boiskor.app/setuid", "s", 04755),
        LKZipEntry::makeFile("data/empty", ""),
        LKZipEntry::makeFile("data/text.pak", compressible(600 * 1024, 7), 0640),
        LKZipEntry::makeFile("data/noise.pak", lkNoise(200 * 1024, 3), 0600),
        LKZipEntry::makeFolder("data/locked/", 0500),
        LKZipEntry::makeFile("data/locked/readme", "tylko do odczytu", 0444),
        LKZipEntry::makeLink("Boiskor.app/data", "../data"),
        LKZipEntry::makeFile("z-last", QByteArray(70000, 'z'), 0664),
    };
    if (!lkWriteZip(zip, entries))
        qFatal("cannot write the game archive");
    return load(zip);
}

Archive TestEntryStream::mixedArchive(bool zip64)
{
    QList<LKRawZipEntry> entries;
    for (int i = 0; i < 6; ++i) {
        LKRawZipEntry e;
        e.path = QStringLiteral("mixed/%1.bin").arg(i);
        // The two conditions cross, so both methods meet both kinds of content: text is stored in
        // 0 and 4 and deflated in 1 and 3, noise is stored in 2 and deflated in 5.
        e.content = i % 3 == 2 ? lkNoise(50000 + i, quint32(i + 1)) : compressible(90000 + i, i);
        e.deflate = i % 2 == 1;
        e.zip64 = zip64;
        // Entry 0 becomes 0100755, the others stay 0100644, so a lost execute bit would show.
        e.mode = 0100644 | (i == 0 ? 0111 : 0);
        entries << e;
    }
    return writeRaw(m_dir->filePath("mixed.zip"), lkRawZip(entries, zip64));
}

Archive TestEntryStream::manyEntries()
{
    // Made once: deflating it takes a while.
    static const QByteArray bytes = [] {
        QList<LKRawZipEntry> entries;
        for (int i = 0; i < 700; ++i) {
            LKRawZipEntry e;
            e.path = QStringLiteral("many/%1/%2.txt").arg(i / 100).arg(i);
            // Entries 0, 50, 100 and so on, 14 of them, have 200000 bytes; the rest have 101 to
            // 799. The large ones have even numbers, so they are all deflated.
            e.content = i % 50 == 0 ? compressible(200000, i) : compressible(100 + i, i);
            e.deflate = i % 2 == 0;
            entries << e;
        }
        return lkRawZip(entries);
    }();
    // Only the bytes are shared between tests. The file is written anew each time, since init()
    // has removed the folder it was in.
    return writeRaw(m_dir->filePath("many.zip"), bytes);
}

// The staging folder holds what lkExtractZip makes of the same archive, with the same modes
// and times; the list of files says what is on disk.
void TestEntryStream::checkInstalled(const Archive& archive, const LKEntryStream& stream)
{
    const QString reference = m_dir->filePath("reference");
    QVERIFY(QDir().mkpath(reference));
    LKError error;
    QVERIFY2(lkExtractZip(archive.path, reference, &error), qPrintable(error.description));
    const LKTree tree = lkReadTree(m_staging);
    const LKTree referenceTree = lkReadTree(reference);
    QCOMPARE(tree.keys(), referenceTree.keys());
    for (const QString& path : tree.keys()) {
        if (!tree[path].startsWith("<link>"))
            QVERIFY2(tree[path] == referenceTree[path], qPrintable(path));
    }
    QCOMPARE(statTree(m_staging), statTree(reference));

    QStringList listed;
    for (const LKListedFile& file : stream.files()) {
        listed << file.path;
        const QString path = QDir(m_staging).filePath(file.path);
        QFile content(path);
        QVERIFY(content.open(QIODevice::ReadOnly));
        const QByteArray bytes = content.readAll();
        struct stat st;
        QCOMPARE(::lstat(QFile::encodeName(path).constData(), &st), 0);
        QCOMPARE(file.size, bytes.size());
        QCOMPARE(file.crc32, lkCrc32(0, bytes.constData(), size_t(bytes.size())));
        QCOMPARE(file.sha256.toHex(), sha256Hex(bytes));
        QCOMPARE(file.mode, quint32(st.st_mode & 07777));
        QCOMPARE(file.inode, quint64(st.st_ino));
        QCOMPARE(file.mtimeNs, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
    }
    QStringList regular;
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        if (it.value() != "<dir>" && !it.value().startsWith("<link>"))
            regular << it.key();
    }
    listed.sort();
    QCOMPARE(listed, regular);
}

void TestEntryStream::sameAsExtraction_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("piece");
    QTest::addColumn<bool>("reversed"); // the directory lists the entries back to front

    // Pieces of 1 and 7 bytes split headers, names and data descriptors at many places. 1 MiB is
    // more than the content of either archive, so there one feed() carries all entries at once.
    QTest::newRow("data descriptors, 1 byte") << "game" << 1 << false;
    QTest::newRow("data descriptors, 7 bytes") << "game" << 7 << true;
    QTest::newRow("data descriptors, 1 MiB") << "game" << (1 << 20) << false;
    QTest::newRow("stored and deflated, 7 bytes") << "mixed" << 7 << true;
    QTest::newRow("stored and deflated, 1 MiB") << "mixed" << (1 << 20) << false;
    QTest::newRow("forced zip64, 7 bytes") << "zip64" << 7 << false;
    QTest::newRow("forced zip64, 1 MiB") << "zip64" << (1 << 20) << true;
}

void TestEntryStream::sameAsExtraction()
{
    QFETCH(QString, kind);
    QFETCH(int, piece);
    QFETCH(bool, reversed);
    Archive archive = kind == "game" ? gameArchive() : mixedArchive(kind == "zip64");
    // The bytes keep their order and only the list is turned round, so the stream has to go by the
    // offsets and not by the position in the list.
    if (reversed)
        std::reverse(archive.stream.entries.begin(), archive.stream.entries.end());

    LKEntryStream stream(archive.stream, m_staging, m_journal);
    LKError error;
    QVERIFY2(stream.open(&error), qPrintable(error.description));
    QCOMPARE(stream.resumeOffset(), 0u);
    QVERIFY(feedRange(stream, archive.bytes, 0, qsizetype(archive.stream.directoryOffset), piece));
    const std::optional<QString> digest = stream.finish();
    QVERIFY2(digest, qPrintable(stream.error().description));
    QCOMPARE(*digest, *lkSha256File(archive.path, nullptr));
    checkInstalled(archive, stream);
    // statTree() leaves folder times out, so the one folder with a known time is checked here.
    // Creating files in a folder changes its time, so it has to be set after everything inside has
    // been written.
    if (kind == "game")
        QCOMPARE(
            QFileInfo(QDir(m_staging).filePath("Boiskor.app")).lastModified().toSecsSinceEpoch(),
            1700000000);
}

void TestEntryStream::refused_data()
{
    QTest::addColumn<QList<LKRawZipEntry>>("entries");
    // Changes to the directory the stream is given: entry, field, amount added.
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("change");

    const QByteArray text = compressible(20000, 5);
    const auto entry = [&](bool deflate) {
        LKRawZipEntry e;
        e.path = "a.txt";
        e.content = text;
        e.deflate = deflate;
        return QList<LKRawZipEntry>{e, LKRawZipEntry{"b.txt", "drugi"}};
    };
    QList<LKRawZipEntry> e = entry(true);
    e[0].localPath = "x.txt";
    QTest::newRow("local name differs") << e << QString() << 0;
    e = entry(true);
    e[0].localMethod = 0;
    QTest::newRow("local method differs") << e << QString() << 0;
    e = entry(false);
    e[0].localCrcChange = 1;
    QTest::newRow("local CRC differs") << e << QString() << 0;
    e = entry(true);
    e[0].localCompressedSize = 100;
    QTest::newRow("local compressed size differs") << e << QString() << 0;
    e = entry(true);
    e[0].localSize = 5;
    QTest::newRow("local size differs") << e << QString() << 0;
    e = entry(true);
    e[0].crcChange = 0x100;
    QTest::newRow("bad CRC, deflated") << e << QString() << 0;
    e = entry(false);
    e[0].crcChange = 0x100;
    QTest::newRow("bad CRC, stored") << e << QString() << 0;
    e = entry(true);
    e[0].announcedSize = text.size() + 1;
    QTest::newRow("deflated data shorter than announced") << e << QString() << 0;
    e = entry(true);
    e[0].announcedSize = text.size() - 1;
    QTest::newRow("deflated data longer than announced") << e << QString() << 0;
    e = entry(false);
    e[0].announcedSize = text.size() + 1;
    QTest::newRow("stored sizes that differ") << e << QString() << 0;
    e = entry(true);
    e[0].mode = 0010644;
    QTest::newRow("a FIFO") << e << QString() << 0;
    // The directory itself disagrees with the bytes (the local header defers to it).
    QTest::newRow("deflate stream cut short") << entry(true) << "compressedSize" << -1;
    QTest::newRow("bytes after the deflate stream") << entry(true) << "offset" << 0;
    QTest::newRow("entry data reaching into the next") << entry(false) << "compressedSize" << 1;
    QTest::newRow("entry announced at the wrong offset") << entry(false) << "offset" << 1;
}

void TestEntryStream::refused()
{
    QFETCH(QList<LKRawZipEntry>, entries);
    QFETCH(QString, field);
    QFETCH(int, change);
    Archive archive = writeRaw(m_dir->filePath("bad.zip"), lkRawZip(entries));
    LKZipDirectoryEntry& first = archive.stream.entries[0];
    // A data descriptor's flag and zeros in the local header, so it need not agree.
    const auto defer = [&] {
        first.flags |= 0x8;
        archive.bytes[6] = char(archive.bytes[6] | 0x8);
        archive.bytes.replace(14, 12, QByteArray(12, '\0'));
    };
    if (field == "compressedSize") {
        first.compressedSize += change;
        defer();
    } else if (field == "offset" && change == 0) {
        // Two more bytes of data after the stream, and the next entry moved along.
        archive.bytes.insert(qsizetype(archive.stream.entries[1].offset), "\0\0", 2);
        first.compressedSize += 2;
        defer();
        archive.stream.entries[1].offset += 2;
        archive.stream.directoryOffset += 2;
        archive.stream.size += 2;
    } else if (field == "offset") {
        archive.stream.entries[1].offset += change;
    }

    LKEntryStream stream(archive.stream, m_staging, m_journal);
    QVERIFY(stream.open(nullptr));
    const bool fed =
        feedRange(stream, archive.bytes, 0, qsizetype(archive.stream.directoryOffset), 4096);
    QVERIFY(!fed || !stream.finish());
    QVERIFY(stream.badArchive());
    // The player's reason; the log's English detail says more where the writer knew more.
    LKError error = stream.error();
    error.detail.clear();
    QCOMPARE(error, lkFail(refusal));
    QCOMPARE(stream.files(), QList<LKListedFile>());
}

void TestEntryStream::hostile_data()
{
    QTest::addColumn<QList<LKZipEntry>>("entries");

    const auto file = [](const QString& name) { return LKZipEntry::makeFile(name, "zło"); };
    // A good entry comes first, so the refusal also has to work once something has been accepted.
    QTest::newRow("dot-dot") << QList<LKZipEntry>{file("ok"), file("../evil")};
    QTest::newRow("dot-dot inside") << QList<LKZipEntry>{file("a/../../evil")};
    QTest::newRow("absolute") << QList<LKZipEntry>{file("/tmp/evil")};
    QTest::newRow("link out") << QList<LKZipEntry>{LKZipEntry::makeLink("l", "../evil")};
    QTest::newRow("absolute link") << QList<LKZipEntry>{LKZipEntry::makeLink("l", "/tmp")};
    // The link points to staging itself, so the file would stay inside; going through a link from
    // the archive is refused all the same.
    QTest::newRow("file through a link")
        << QList<LKZipEntry>{LKZipEntry::makeLink("d", "."), file("d/evil")};
    QTest::newRow("file through a link out")
        << QList<LKZipEntry>{LKZipEntry::makeLink("d", ".."), file("d/evil")};
    // Read as text, d/l/.. is just d. Followed on disk, d/l leads to staging and the next ..
    // leaves it, so e points outside although each part looks harmless.
    QTest::newRow("chain of links out")
        << QList<LKZipEntry>{LKZipEntry::makeFolder("d/"), LKZipEntry::makeLink("d/l", ".."),
                             LKZipEntry::makeLink("e", "d/l/.."), file("f")};
    QTest::newRow("link then file of the same name")
        << QList<LKZipEntry>{LKZipEntry::makeLink("x", "y"), file("x")};
}

// Nothing is written outside staging, whatever the archive names.
void TestEntryStream::hostile()
{
    QFETCH(QList<LKZipEntry>, entries);
    const QString zip = m_dir->filePath("hostile.zip");
    QVERIFY(lkWriteZip(zip, entries));
    const Archive archive = load(zip);
    QFile(zip).rename(m_dir->filePath("hostile.bin")); // nothing named like it is made
    // Taken after the rename, so that hostile.bin is in both listings and only what the stream
    // does can make a difference.
    const LKTree before = lkReadTree(m_dir->path());

    {
        LKEntryStream stream(archive.stream, m_staging, m_journal);
        QVERIFY(stream.open(nullptr));
        const bool fed =
            feedRange(stream, archive.bytes, 0, qsizetype(archive.stream.directoryOffset), 100);
        QVERIFY(!fed || !stream.finish());
        QVERIFY(stream.badArchive());
        QCOMPARE(stream.error(), lkFail(refusal));
    }
    LKTree after = lkReadTree(m_dir->path());
    for (auto it = after.begin(); it != after.end();) {
        // Matches the staging folder, everything in it and the journal, which the stream may
        // write. A file such as base/evil stays in the list and fails the comparison.
        const bool ours = it.key().startsWith("base/staging");
        it = ours ? after.erase(it) : std::next(it);
    }
    QCOMPARE(after, before);
    // The absolute names point outside the temporary folder, where the listings do not reach. A
    // /tmp/evil that was there beforehand fails every row.
    QVERIFY(!QFileInfo::exists("/tmp/evil"));
}

void TestEntryStream::plantedStaging()
{
    const QString elsewhere = m_dir->filePath("elsewhere");
    QVERIFY(QDir().mkpath(elsewhere));
    // A link stands where the staging folder should be. open() has to refuse it before anything is
    // fed, or the game would be unpacked into elsewhere.
    QVERIFY(QFile::link(elsewhere, m_staging));
    const Archive archive = gameArchive();

    LKEntryStream stream(archive.stream, m_staging, m_journal);
    LKError error;
    QVERIFY(!stream.open(&error));
    QCOMPARE(error, lkLinkRefused(m_staging));
    // The archive is fine and the fault lies on this machine, so it must not be reported as a bad
    // archive.
    QVERIFY(!stream.badArchive());
    QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

void TestEntryStream::resume_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<double>("stop"); // the share of the entries' bytes fed before the stop

    QTest::newRow("nothing fed") << "many" << 0.0;
    QTest::newRow("many entries, a third") << "many" << 0.33;
    QTest::newRow("many entries, most") << "many" << 0.9;
    QTest::newRow("everything fed, not finished") << "many" << 1.0;
    QTest::newRow("data descriptors, half") << "game" << 0.5;
}

// A stream destroyed midway (a quit, a dropped connection) is taken up by the next one at
// the first entry not done, and the result is the same as in one go.
void TestEntryStream::resume()
{
    QFETCH(QString, kind);
    QFETCH(double, stop);
    const Archive archive = kind == "game" ? gameArchive() : manyEntries();
    const qsizetype end = qsizetype(archive.stream.directoryOffset);
    const qsizetype fed = qsizetype(double(end) * stop);
    {
        LKEntryStream first(archive.stream, m_staging, m_journal);
        QVERIFY(first.open(nullptr));
        QVERIFY(feedRange(first, archive.bytes, 0, fed, 65536));
    }
    // The last entry start at or before the stop: every entry before it was complete.
    quint64 expected = 0;
    for (const LKZipDirectoryEntry& e : archive.stream.entries) {
        // With entries at 0, 500 and 1200 and a stop at 1000, the next stream starts again at 500.
        // A stop exactly at 1200 gives 1200, since the entry before it is complete.
        if (e.offset <= quint64(fed))
            expected = std::max(expected, e.offset);
    }
    // With everything fed the last entry is complete too, so only finish() is left to do and the
    // range fed below is empty.
    if (fed == end)
        expected = archive.stream.directoryOffset;

    LKEntryStream second(archive.stream, m_staging, m_journal);
    LKError error;
    QVERIFY2(second.open(&error), qPrintable(error.description));
    QCOMPARE(second.resumeOffset(), expected);
    QVERIFY(feedRange(second, archive.bytes, qsizetype(expected), end, 65536));
    const std::optional<QString> digest = second.finish();
    QVERIFY2(digest, qPrintable(second.error().description));
    // The second stream was not fed the bytes before expected, yet its digest has to cover them
    // too.
    QCOMPARE(*digest, *lkSha256File(archive.path, nullptr));
    checkInstalled(archive, second);
}

// A process killed with SIGKILL writes nothing more: the journal written along the way is
// enough to go on from.
void TestEntryStream::resumeAfterKill()
{
    const Archive archive = manyEntries();
    const qsizetype end = qsizetype(archive.stream.directoryOffset);
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        LKEntryStream stream(archive.stream, m_staging, m_journal);
        // The child leaves through _exit(), which runs no exit handlers and does not flush output
        // buffers copied from the parent. The parent takes either exit code as a failure, since it
        // expects death by signal.
        if (!stream.open(nullptr) || !feedRange(stream, archive.bytes, 0, end * 8 / 10, 65536))
            _exit(1);
        // Until the journal has more than its first record.
        for (int i = 0; i < 500 && QFileInfo(m_journal).size() < 200; ++i)
            usleep(10000);
        ::raise(SIGKILL);
        _exit(2);
    }
    int status = 0;
    // Waiting for the child makes sure that it no longer writes to staging or the journal when the
    // parent opens them.
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    LKEntryStream stream(archive.stream, m_staging, m_journal);
    QVERIFY(stream.open(nullptr));
    QVERIFY(stream.resumeOffset() > 0);
    // The child was fed no more than this, so a later offset would claim entries that never
    // arrived.
    QVERIFY(stream.resumeOffset() <= quint64(end * 8 / 10));
    QVERIFY(feedRange(stream, archive.bytes, qsizetype(stream.resumeOffset()), end, 65536));
    const std::optional<QString> digest = stream.finish();
    QVERIFY2(digest, qPrintable(stream.error().description));
    QCOMPARE(*digest, *lkSha256File(archive.path, nullptr));
    checkInstalled(archive, stream);
}

void TestEntryStream::damagedJournal_data()
{
    QTest::addColumn<QString>("damage");

    QTest::newRow("magic") << "flip:0";
    QTest::newRow("first record") << "flip:20";
    QTest::newRow("another archive's journal") << "foreign";
    QTest::newRow("a file done is changed") << "file";
    QTest::newRow("journal is a link") << "link";
}

// Anything odd about the journal's start or what it lists starts over with an empty staging
// folder, and the installation still comes out right.
void TestEntryStream::damagedJournal()
{
    QFETCH(QString, damage);
    const Archive archive = manyEntries();
    const qsizetype end = qsizetype(archive.stream.directoryOffset);
    {
        LKEntryStream first(archive.stream, m_staging, m_journal);
        QVERIFY(first.open(nullptr));
        QVERIFY(feedRange(first, archive.bytes, 0, end / 2, 65536));
    }
    QFile journal(m_journal);
    QVERIFY(journal.open(QIODevice::ReadOnly));
    QByteArray bytes = journal.readAll();
    journal.close();
    QVERIFY(bytes.size() > 100);
    if (damage.startsWith("flip:"))
        bytes[damage.mid(5).toLongLong()] ^= 0x20;
    if (damage == "foreign") {
        Archive other = archive;
        other.stream.entries[3].crc ^= 1;
        LKEntryStream foreign(other.stream, m_staging + "-other", m_journal);
        QVERIFY(foreign.open(nullptr));
    } else if (damage == "file") {
        QFile done(QDir(m_staging).filePath("many/0/1.txt"));
        QVERIFY(done.open(QIODevice::Append));
        done.write("x");
    } else if (damage == "link") {
        const QString moved = m_journal + ".real";
        QVERIFY(QFile::rename(m_journal, moved));
        QVERIFY(QFile::link(moved, m_journal));
    } else {
        QVERIFY(journal.open(QIODevice::WriteOnly | QIODevice::Truncate));
        journal.write(bytes);
        journal.close();
    }
    QFile leftover(QDir(m_staging).filePath("leftover"));
    QVERIFY(leftover.open(QIODevice::WriteOnly));
    leftover.close();

    LKEntryStream stream(archive.stream, m_staging, m_journal);
    LKError error;
    QVERIFY2(stream.open(&error), qPrintable(error.description));
    QCOMPARE(stream.resumeOffset(), 0u);
    QVERIFY(!leftover.exists());
    QVERIFY(feedRange(stream, archive.bytes, 0, end, 65536));
    const std::optional<QString> digest = stream.finish();
    QVERIFY2(digest, qPrintable(stream.error().description));
    QCOMPARE(*digest, *lkSha256File(archive.path, nullptr));
    checkInstalled(archive, stream);
}

void TestEntryStream::tornJournal_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<bool>("lost"); // the last record with it

    QTest::newRow("last record cut in half") << "half" << true;
    QTest::newRow("last byte cut") << "chop" << true;
    QTest::newRow("last record damaged") << "flip" << true;
    QTest::newRow("a torn record after the last") << "append" << false;
}

// A kill mid-append tears the journal's last record: every whole record before it still
// counts, so only the entries it recorded are written again, and records appended after the
// resume are read the next time.
void TestEntryStream::tornJournal()
{
    QFETCH(QString, damage);
    QFETCH(bool, lost);
    const Archive archive = manyEntries();
    const qsizetype end = qsizetype(archive.stream.directoryOffset);
    // Fed from where the journal says, up to `to`; then where the next stream would resume.
    const auto feedTo = [&](qsizetype to) -> quint64 {
        {
            LKEntryStream stream(archive.stream, m_staging, m_journal);
            if (!stream.open(nullptr) ||
                !feedRange(stream, archive.bytes, qsizetype(stream.resumeOffset()), to, 65536))
                return 0;
        }
        LKEntryStream look(archive.stream, m_staging, m_journal);
        return look.open(nullptr) ? look.resumeOffset() : 0;
    };
    const quint64 first = feedTo(end / 3);
    // What the journal tells a later start it holds: every archive byte before the resume.
    QCOMPARE(LKStreamJournal::received(m_journal), first);
    const qsizetype records = journalRecords(readAll(m_journal)).size();
    const quint64 second = feedTo(end / 2);
    QVERIFY(first > 0 && second > first);
    QByteArray bytes = readAll(m_journal);
    // The second stream recorded its progress in one record.
    const QList<qsizetype> starts = journalRecords(bytes);
    QCOMPARE(starts.size(), records + 1);
    quint32 lastLength = 0;
    std::memcpy(&lastLength, bytes.constData() + starts.last(), 4);
    QCOMPARE(starts.last() + 4 + qsizetype(lastLength), bytes.size());
    if (damage == "half")
        bytes.truncate(starts.last() + (bytes.size() - starts.last()) / 2);
    else if (damage == "chop")
        bytes.chop(1);
    else if (damage == "flip")
        bytes[starts.last() + 20] ^= 0x20;
    else
        bytes += QByteArray("\x40\x00\x00\x00\x02xyz", 8); // a length past the end
    writeAll(m_journal, bytes);

    quint64 resumed = 0;
    {
        LKEntryStream stream(archive.stream, m_staging, m_journal);
        LKError error;
        QVERIFY2(stream.open(&error), qPrintable(error.description));
        resumed = stream.resumeOffset();
        QCOMPARE(resumed, lost ? first : second);
        QVERIFY(feedRange(stream, archive.bytes, qsizetype(resumed), end * 8 / 10, 65536));
    }
    // What was torn off is gone from the file: the records after it are read.
    LKEntryStream stream(archive.stream, m_staging, m_journal);
    QVERIFY(stream.open(nullptr));
    QVERIFY(stream.resumeOffset() > second);
    QVERIFY(feedRange(stream, archive.bytes, qsizetype(stream.resumeOffset()), end, 65536));
    const std::optional<QString> digest = stream.finish();
    QVERIFY2(digest, qPrintable(stream.error().description));
    QCOMPARE(*digest, *lkSha256File(archive.path, nullptr));
    checkInstalled(archive, stream);
}

void TestEntryStream::fullDisk()
{
    LKTmpfs disk(4 << 20);
    if (!disk.ready())
        return;
    const QList<LKRawZipEntry> entries = {
        {"small", "mały"}, {"big", lkNoise(6 << 20, 9)}, {"after", "po"}};
    const Archive archive = writeRaw(m_dir->filePath("big.zip"), lkRawZip(entries));
    const QString staging = QDir(disk.path()).filePath("staging");

    LKEntryStream stream(archive.stream, staging, QDir(disk.path()).filePath("journal"));
    QVERIFY(stream.open(nullptr));
    const bool fed =
        feedRange(stream, archive.bytes, 0, qsizetype(archive.stream.directoryOffset), 65536);
    QVERIFY(!fed || !stream.finish());
    QVERIFY(!stream.badArchive());
    QCOMPARE(stream.error().domain, lkPOSIXErrorDomain);
    QCOMPARE(stream.error().code, ENOSPC);
}

// A cancel reaches a feed() that waits for the writing to catch up.
void TestEntryStream::cancelWhileBlocked()
{
    // Empty files with long names: little to receive, much for the writing thread to do.
    QList<LKRawZipEntry> entries;
    for (int i = 0; i < 60000; ++i)
        entries << LKRawZipEntry{QStringLiteral("f/%1-").arg(i) + QString(200, u'n')};
    const Archive archive = writeRaw(m_dir->filePath("many-empty.zip"), lkRawZip(entries));
    QVERIFY(archive.stream.directoryOffset > 12u << 20);

    std::atomic_bool cancel = false;
    std::atomic_bool returned = false;
    LKEntryStream stream(archive.stream, m_staging, m_journal, &cancel);
    QVERIFY(stream.open(nullptr));
    bool fed = true;
    std::thread feeder([&] {
        fed = stream.feed(archive.bytes.constData(), size_t(archive.stream.directoryOffset));
        returned = true;
    });
    QTest::qWait(100);
    const bool blocked = !returned;
    cancel = true;
    feeder.join();
    QVERIFY(blocked);
    QVERIFY(!fed);
    QCOMPARE(stream.error(), lkInstallCancelled());
    QVERIFY(!stream.badArchive());
    QVERIFY(!stream.finish());
}

void TestEntryStream::largeEntry_data()
{
    QTest::addColumn<bool>("deflate");
    QTest::addColumn<QString>("damage"); // of the last checkpoint in the journal

    QTest::addColumn<QList<int>>("stops"); // in tenths of the entry

    QTest::newRow("deflated") << true << QString() << QList<int>{9};
    QTest::newRow("stored") << false << QString() << QList<int>{9};
    // The second stop's checkpoint is taken while zlib continues the first one's.
    QTest::newRow("deflated, stopped twice") << true << QString() << QList<int>{5, 9};
    QTest::newRow("stored, stopped twice") << false << QString() << QList<int>{5, 9};
    QTest::newRow("deflated, damaged window") << true << "window" << QList<int>{9};
    QTest::newRow("deflated, damaged CRC") << true << "crc" << QList<int>{9};
    QTest::newRow("stored, damaged CRC") << false << "crc" << QList<int>{9};
    // 1 MiB of the file the checkpoints cover zeroed, its size kept: the entry starts over.
    QTest::newRow("deflated, staged bytes zeroed") << true << "staged" << QList<int>{5, 9};
    QTest::newRow("stored, staged bytes zeroed") << false << "staged" << QList<int>{9};
}

// A stop late in a large entry resumes within 16 MiB of where it stopped; a damaged
// checkpoint, or staged bytes that are no longer the ones it covers, cost the entry (or the
// part since the checkpoint before), never the result.
void TestEntryStream::largeEntry()
{
    QFETCH(bool, deflate);
    QFETCH(QString, damage);
    QFETCH(QList<int>, stops);
    // Words and noise in turns, so deflate has real work and the entry several checkpoints.
    static const QByteArray content = wordsAndNoise(512).repeated(2);
    static QMap<bool, QByteArray> made;
    if (!made.contains(deflate)) {
        LKRawZipEntry big{.path = "pack/big.pak", .content = content, .deflate = deflate};
        big.level = 1;
        made[deflate] = lkRawZip(
            {{"first", "pierwszy"}, big, {.path = "last", .content = "ostatni", .deflate = true}});
    }
    const Archive archive = writeRaw(m_dir->filePath("large.zip"), made[deflate]);
    const quint64 start = archive.stream.entries[1].offset;
    const quint64 end = archive.stream.entries[2].offset;
    quint64 resumed = 0;
    quint64 stop = 0;
    for (const int tenths : stops) {
        stop = start + (end - start) * quint64(tenths) / 10;
        {
            LKEntryStream first(archive.stream, m_staging, m_journal);
            QVERIFY(first.open(nullptr));
            QCOMPARE(first.resumeOffset(), resumed);
            QVERIFY(feedRange(first, archive.bytes, qsizetype(resumed), qsizetype(stop), 1 << 20));
        }
        const quint64 before = resumed;
        {
            LKEntryStream look(archive.stream, m_staging, m_journal);
            QVERIFY(look.open(nullptr));
            resumed = look.resumeOffset();
        }
        // A stored entry goes on right where it stopped.
        if (!deflate)
            QCOMPARE(resumed, stop);
        QVERIFY2(
            resumed > std::max(start, before) && resumed <= stop && stop - resumed <= 16u << 20,
            qPrintable(
                QStringLiteral("%1 in %2–%3, stop %4").arg(resumed).arg(start).arg(end).arg(stop)));
    }

    if (damage == "staged") {
        QFile staged(QDir(m_staging).filePath("pack/big.pak"));
        const qint64 size = staged.size();
        QVERIFY(size > 3 << 20 && staged.open(QIODevice::ReadWrite));
        QVERIFY(staged.seek(1 << 20));
        QCOMPARE(staged.write(QByteArray(1 << 20, '\0')), 1 << 20);
        staged.close();
        QCOMPARE(staged.size(), size);
    } else if (!damage.isEmpty()) {
        QByteArray bytes = readAll(m_journal);
        // The last record is the checkpoint.
        const qsizetype last = journalRecords(bytes).last();
        QCOMPARE(bytes[last + 4], char(3));
        // The CRC-32 follows the type, the entry and three 64-bit fields; the window ends
        // right before the record's digest.
        bytes[damage == "crc" ? last + 4 + 29 : bytes.size() - 32 - 100] ^= 0x01;
        writeAll(m_journal, bytes);
    }

    LKEntryStream stream(archive.stream, m_staging, m_journal);
    LKError error;
    QVERIFY2(stream.open(&error), qPrintable(error.description));
    if (damage.isEmpty())
        QCOMPARE(stream.resumeOffset(), resumed);
    else if (damage == "staged")
        QCOMPARE(stream.resumeOffset(), start);
    else
        QVERIFY(stream.resumeOffset() >= start && stream.resumeOffset() < resumed);
    QVERIFY(feedRange(stream, archive.bytes, qsizetype(stream.resumeOffset()),
                      qsizetype(archive.stream.directoryOffset), 1 << 20));
    const std::optional<QString> digest = stream.finish();
    QVERIFY2(digest, qPrintable(stream.error().description));
    QCOMPARE(*digest, sha256Hex(archive.bytes));
    checkInstalled(archive, stream);
}

void TestEntryStream::bigFileChunks_data()
{
    QTest::addColumn<bool>("deflate");
    QTest::addColumn<int>("piece");
    // Where a first stream stops: nowhere, inside the big file, inside the file after it; the
    // next one goes on from the journal.
    QTest::addColumn<QString>("stop");
    QTest::newRow("stored, 1 MiB pieces") << false << (1 << 20) << "";
    QTest::newRow("stored, odd pieces") << false << 40009 << "";
    QTest::newRow("deflated") << true << (1 << 20) << "";
    QTest::newRow("stored, resumed inside it") << false << 40009 << "inside";
    QTest::newRow("deflated, resumed inside it") << true << (1 << 20) << "inside";
    QTest::newRow("resumed after it") << false << (1 << 20) << "after";
}

// A big file's chunks come from the bytes as they were written, those before a checkpoint
// and those of a file done before a stop included: the list the stream hands over holds what
// the chunker finds in the installed file, for a stored one the manifest's; smaller files
// have none.
void TestEntryStream::bigFileChunks()
{
    QFETCH(bool, deflate);
    QFETCH(int, piece);
    QFETCH(QString, stop);
    QByteArray content = lkNoise(6 << 20, 31) + compressible(6 << 20, 32);
    LKRawZipEntry big{.path = "pack/level.pak", .content = content, .deflate = deflate};
    big.level = 1;
    const Archive archive = writeRaw(
        m_dir->filePath("chunks.zip"),
        lkRawZip({big, {.path = "pack/under.pak", .content = lkNoise((8 << 20) - 1, 33)}}));
    const quint64 second = archive.stream.entries[1].offset;
    quint64 resumed = 0;
    if (!stop.isEmpty()) {
        const quint64 end = stop == "inside" ? second : archive.stream.directoryOffset;
        const quint64 at =
            end - (end - archive.stream.entries[stop == "inside" ? 0 : 1].offset) / 3;
        LKEntryStream first(archive.stream, m_staging, m_journal);
        QVERIFY(first.open(nullptr));
        QVERIFY(feedRange(first, archive.bytes, 0, qsizetype(at), piece));
        first.stop();
        feedUntilStopped(first, archive.bytes, at, end);
        QTRY_VERIFY_WITH_TIMEOUT(first.stopped(), 5000);
    }
    LKEntryStream stream(archive.stream, m_staging, m_journal);
    LKError error;
    QVERIFY2(stream.open(&error), qPrintable(error.description));
    resumed = stream.resumeOffset();
    if (stop == "inside")
        QVERIFY2(resumed > archive.stream.entries[0].offset && resumed < second,
                 qPrintable(QString::number(resumed)));
    else if (stop == "after")
        QVERIFY2(resumed > second, qPrintable(QString::number(resumed)));
    QVERIFY(feedRange(stream, archive.bytes, qsizetype(resumed),
                      qsizetype(archive.stream.directoryOffset), piece));
    QVERIFY2(stream.finish(), qPrintable(stream.error().description));

    QHash<QString, QList<LKChunk>> listed;
    for (const LKListedFile& file : stream.files())
        listed.insert(file.path, file.chunks);
    QCOMPARE(listed.size(), 2);
    const QString installed = QDir(m_staging).filePath("pack/level.pak");
    const auto expected = lkChunkFile(installed, 0, content.size(), &error);
    QVERIFY2(expected && expected->size() > 100, qPrintable(error.description));
    QCOMPARE(listed.value("pack/level.pak"), *expected);
    QCOMPARE(listed.value("pack/under.pak"), QList<LKChunk>());
    if (!deflate) {
        const auto manifest = lkManifestOfZip(archive.path, "b", &error);
        QVERIFY2(manifest, qPrintable(error.description));
        QCOMPARE(manifest->files.value(0).chunks, *expected);
    }
}

void TestEntryStream::cleanStop_data()
{
    QTest::addColumn<QString>("entry"); // blocks, stored, one block (no point inside)
    QTest::addColumn<bool>("feedOn");   // bytes go on coming after the stop
    QTest::addColumn<QString>("kept");  // near the stop, the checkpoint before, the entry

    QTest::newRow("deflated, bytes come on") << "blocks" << true << "near";
    QTest::newRow("stored, bytes come on") << "stored" << true << "near";
    QTest::newRow("deflated, no more bytes") << "blocks" << false << "before";
    QTest::newRow("deflated, no block within 1 MiB") << "one block" << true << "entry";
}

// A stop inside a large entry keeps what came: with bytes still coming it goes on to the next
// point between blocks (a stored file stops at the byte), so the next start asks from
// within a block of the stop; without more bytes, or with no block end within 1 MiB, it
// keeps the checkpoint before.
void TestEntryStream::cleanStop()
{
    QFETCH(QString, entry);
    QFETCH(bool, feedOn);
    QFETCH(QString, kept);
    static QMap<QString, QByteArray> made;
    if (!made.contains(entry)) {
        LKRawZipEntry big{.path = "pack/big.pak", .deflate = entry != "stored"};
        big.level = 1;
        if (entry == "one block") {
            big.content = lkNoise(3 << 20, 5);
            for (char& c : big.content)
                c = char(quint8(c) % 128);
            big.deflated = oneBlock(big.content);
        } else {
            big.content = wordsAndNoise(640); // 40 MiB: a checkpoint on the way
        }
        made[entry] = lkRawZip({{"first", "pierwszy"}, big, {"last", "ostatni", true}});
    }
    const Archive archive = writeRaw(m_dir->filePath("large.zip"), made[entry]);
    const quint64 start = archive.stream.entries[1].offset;
    const quint64 end = archive.stream.entries[2].offset;
    const quint64 stop = start + (end - start) * (entry == "one block" ? 1 : 9) / 10;
    const qsizetype piece = 4096;
    quint64 fed = stop;
    {
        LKEntryStream first(archive.stream, m_staging, m_journal);
        QVERIFY(first.open(nullptr));
        QVERIFY(feedRange(first, archive.bytes, 0, qsizetype(stop), 1 << 20));
        first.stop();
        if (feedOn)
            fed = feedUntilStopped(first, archive.bytes, stop, end);
        // Ends within the wait for more bytes.
        QTRY_VERIFY_WITH_TIMEOUT(first.stopped(), 5000);
        QVERIFY(!first.feed(archive.bytes.constData() + fed, size_t(piece)));
        QCOMPARE(first.error().description, lkInstallCancelled().description);
    }
    LKEntryStream stream(archive.stream, m_staging, m_journal);
    LKError error;
    QVERIFY2(stream.open(&error), qPrintable(error.description));
    const quint64 resumed = stream.resumeOffset();
    const QString seen = QStringLiteral("entry %1–%2, stop %3, fed to %4, resumed at %5")
                             .arg(start)
                             .arg(end)
                             .arg(stop)
                             .arg(fed)
                             .arg(resumed);
    // Near the last byte that came: the bytes since the last checkpoint asked for (64 KiB),
    // and up to the next block.
    if (kept == "near")
        QVERIFY2(resumed + 1024 >= stop && resumed <= fed && fed - resumed <= 256 << 10 &&
                     fed - stop <= 1 << 20,
                 qPrintable(seen));
    else if (kept == "before")
        QVERIFY2(resumed > start && resumed <= stop && stop - resumed <= 16u << 20,
                 qPrintable(seen));
    else
        QVERIFY2(resumed == start && fed - stop <= (1 << 20), qPrintable(seen));
    QVERIFY(feedRange(stream, archive.bytes, qsizetype(resumed),
                      qsizetype(archive.stream.directoryOffset), 1 << 20));
    const std::optional<QString> digest = stream.finish();
    QVERIFY2(digest, qPrintable(stream.error().description));
    QCOMPARE(*digest, sha256Hex(archive.bytes));
    checkInstalled(archive, stream);
}

// The tests need no windows, so this main creates only a QCoreApplication. The moc file is
// included below because the class with Q_OBJECT is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TestEntryStream)
#include "tst_entrystream.moc"
