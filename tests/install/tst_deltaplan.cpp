/*
 * Checks, without any network, which entries of a new archive an update would fetch, which
 * installed files it would reuse and which byte ranges it would ask for. Real archives are written
 * into a temporary folder and read back, so entry offsets, sizes and CRC-32s are the ones the
 * planner meets. The first archive stands for the installed game by way of a file list made from
 * its directory; the second is the one being planned for. Plans refer to files by index: into the
 * new archive's entries, and into that list. The 60 % rule and the detection of a wrapping folder
 * are tested on plain values and names.
 */
#include "install/delta/deltaplan.h"
#include "testzip.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Content that deflate cannot shrink much, so sizes in the archive stay near the given ones.
QByteArray noise(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& c : bytes) {
        // Unsigned arithmetic wraps, so a seed gives the same bytes on every run: equal size and
        // seed mean an unchanged file, another seed a changed one.
        seed = seed * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods, which deflate would find.
        c = char(seed >> 24);
    }
    return bytes;
}

// An archive as bytes and as its parsed directory. Where building fails, the entries stay empty.
struct Built
{
    QByteArray bytes;
    QList<LKZipDirectoryEntry> entries;
    quint64 directoryOffset = 0;
};

Built build(const QTemporaryDir& dir, const QList<LKZipEntry>& content)
{
    // The counter gives each archive its own file name, so the archives before and after can share
    // one temporary folder.
    static int n = 0;
    const QString path = dir.filePath(QStringLiteral("%1.zip").arg(++n));
    Built built;
    if (!lkWriteZip(path, content))
        return built;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return built;
    built.bytes = file.readAll();
    built.entries = lkReadZipDirectory(path).value_or(QList<LKZipDirectoryEntry>());
    // The directory starts where the first central header is.
    built.directoryOffset = quint64(built.bytes.lastIndexOf(QByteArray("PK\x01\x02", 4)));
    // The search above found the last central header. Searching forward from each entry's local
    // header and keeping the smallest hit gives the first one, as long as no content holds the
    // same four bytes. A search without a hit returns -1, which becomes the largest quint64 and so
    // never wins.
    for (const auto& entry : built.entries)
        built.directoryOffset = std::min<quint64>(
            built.directoryOffset,
            quint64(built.bytes.indexOf(QByteArray("PK\x01\x02", 4), qsizetype(entry.offset))));
    return built;
}

// The list an installation of the archive would have written (what the plan reads of it).
LKFileList listOf(const Built& built)
{
    LKFileList list;
    for (const LKZipDirectoryEntry& entry : built.entries) {
        // Folders and links are left out, so a position in the list is not the entry's index. The
        // SHA-256 is not set here either; a test that needs it fills it in.
        if (!entry.folder && !entry.link) {
            LKListedFile file;
            file.path = QString::fromUtf8(entry.name);
            file.size = qint64(entry.size);
            file.crc32 = entry.crc;
            list.files.append(file);
        }
    }
    return list;
}

// What a manifest of the files would state: each entry's SHA-256, by index (empty but for
// files).
QList<LKSha256Digest> digestsOf(const Built& built, const QList<LKZipEntry>& content)
{
    QList<LKSha256Digest> digests;
    for (const LKZipDirectoryEntry& entry : built.entries) {
        LKSha256Digest digest;
        for (const LKZipEntry& file : content)
            if (file.kind == LKZipEntry::file && file.path.toUtf8() == entry.name)
                digest = *LKSha256Digest::fromHex(QString::fromLatin1(
                    QCryptographicHash::hash(file.content, QCryptographicHash::Sha256).toHex()));
        // A null digest is added for folders and links too, which keeps the list parallel to the
        // entries.
        digests << digest;
    }
    return digests;
}

QStringList names(const Built& built, const QList<int>& indexes)
{
    QStringList result;
    for (int i : indexes)
        result << QString::fromUtf8(built.entries[i].name);
    // Sorted, so the comparison does not depend on the plan's order; the expected names must be in
    // sorted order as well.
    result.sort();
    return result;
}

} // namespace

class TestDeltaPlan : public QObject
{
    Q_OBJECT
private slots:
    void plans_data();
    void plans();
    void rangesHoldWholeEntries();
    void worthIt_data();
    void worthIt();
    void wrapper_data();
    void wrapper();
    void plansBelowTheWrapper();
};

void TestDeltaPlan::plans_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QStringList>("fetched");
    QTest::addColumn<int>("reused");
    // Requests after merging, not files: two fetched neighbours count as one.
    QTest::addColumn<int>("ranges");

    QTest::newRow("nothing changed") << "none" << QStringList{} << 5 << 0;
    QTest::newRow("one file changed, same size") << "changed" << QStringList{"g/b.dat"} << 4 << 1;
    QTest::newRow("a new file") << "new" << QStringList{"g/new.dat"} << 5 << 1;
    QTest::newRow("a file removed") << "removed" << QStringList{} << 4 << 0;
    // Across paths only a SHA-256 proves the content.
    QTest::newRow("a file renamed, no digests")
        << "renamed" << QStringList{"g/moved/c.dat"} << 4 << 1;
    QTest::newRow("a file renamed, its digest stated")
        << "renamed proved" << QStringList{} << 5 << 0;
    QTest::newRow("a file renamed, another digest stated")
        << "renamed other" << QStringList{"g/moved/c.dat"} << 4 << 1;
    // b and d are 100 KiB apart (c between them): one request.
    QTest::newRow("neighbours merged")
        << "two close" << QStringList{"g/b.dat", "g/d.dat"} << 3 << 1;
    // a and e have 300 KiB of unchanged files between them: two requests.
    QTest::newRow("far apart") << "two far" << QStringList{"g/a.dat", "g/e.dat"} << 3 << 2;
    // Five files are still reused; the link comes on top of them and is fetched though it is new
    // and tiny.
    QTest::newRow("a link is always fetched") << "link" << QStringList{"g/link"} << 5 << 1;
}

void TestDeltaPlan::plans()
{
    QFETCH(QString, change);
    QFETCH(QStringList, fetched);
    QFETCH(int, reused);
    QFETCH(int, ranges);
    QTemporaryDir dir;
    QList<LKZipEntry> files{
        LKZipEntry::makeFolder("g/"),
        LKZipEntry::makeFile("g/a.dat", noise(300 * 1024, 1)),
        LKZipEntry::makeFile("g/b.dat", noise(100 * 1024, 2)),
        LKZipEntry::makeFile("g/c.dat", noise(100 * 1024, 3)),
        LKZipEntry::makeFile("g/d.dat", noise(100 * 1024, 4)),
        LKZipEntry::makeFile("g/e.dat", noise(300 * 1024, 5)),
    };
    const Built before = build(dir, files);
    QVERIFY(!before.entries.isEmpty());
    // Taken before the files are changed below, since digestsOf looks up content by name in the
    // list it is given.
    const QList<LKSha256Digest> listed = digestsOf(before, files);

    // Index 0 is the folder, so a.dat to e.dat are 1 to 5: files[2] is b.dat and files[3] is
    // c.dat.
    if (change == "changed")
        files[2].content = noise(100 * 1024, 20);
    else if (change == "new")
        files << LKZipEntry::makeFile("g/new.dat", noise(10 * 1024, 6));
    else if (change == "removed")
        files.removeAt(3);
    else if (change.startsWith("renamed"))
        files[3].path = "g/moved/c.dat";
    else if (change == "two close")
        files[2].content = noise(100 * 1024, 20), files[4].content = noise(100 * 1024, 40);
    else if (change == "two far")
        files[1].content = noise(300 * 1024, 10), files[5].content = noise(300 * 1024, 50);
    else if (change == "link")
        files << LKZipEntry::makeLink("g/link", "a.dat");
    const Built after = build(dir, files);

    LKFileList list = listOf(before);
    // i walks the entries and f the listed files, which lack folders: with g/ first, entry 1 fills
    // list file 0.
    for (qsizetype i = 0, f = 0; i < before.entries.size(); ++i)
        if (!before.entries[i].folder && !before.entries[i].link)
            list.files[f++].sha256 = listed[i];
    // Left empty for the other rows. The installed list states its digests in every row, so
    // "renamed" and "renamed proved" differ only in what is known of the new archive.
    QList<LKSha256Digest> digests;
    if (change == "renamed proved" || change == "renamed other")
        digests = digestsOf(after, files);
    // Every file gets the wrong digest, not just the renamed one, yet the row expects the four
    // files at their old paths to be reused. The folder's null digest stays null.
    if (change == "renamed other")
        for (LKSha256Digest& digest : digests)
            if (!digest.isNull())
                digest = *LKSha256Digest::fromHex(QString(64, u'e'));
    const LKDeltaPlan plan =
        lkPlanDelta(after.entries, after.directoryOffset, list, {}, {}, digests);
    QCOMPARE(names(after, plan.fetch), fetched);
    QCOMPARE(plan.reuse.size(), reused);
    QCOMPARE(plan.ranges.size(), ranges);
    // Each pair is an index into the new archive's entries and one into the installed list; both
    // must describe the same size and CRC-32.
    for (const auto& [entry, file] : plan.reuse) {
        QCOMPARE(quint64(listOf(before).files[file].size), after.entries[entry].size);
        QCOMPARE(listOf(before).files[file].crc32, after.entries[entry].crc);
    }
    quint64 total = 0;
    for (const LKDeltaRange& range : plan.ranges)
        total += range.to - range.from;
    // Ranges are half-open, so to - from is a length, and the bytes of a gap fetched through are
    // counted.
    QCOMPARE(plan.bytes, total);
    if (change == "two close") // the unchanged file between them travels too
        QVERIFY(plan.bytes > 300 * 1024);
    // a and e make about 600 KiB. One merged range would also carry b, c and d, some 900 KiB, and
    // exceed the limit.
    if (change == "two far")
        QVERIFY(plan.bytes < 700 * 1024);
}

// Cut out of the archive, the ranges hold each fetched entry from its local header to its
// end: the next local header or the central directory follows.
void TestDeltaPlan::rangesHoldWholeEntries()
{
    QTemporaryDir dir;
    // Between the two archives a stays, b changes and c is new, so the two fetched entries are
    // neighbours at the end and share one range.
    const Built before = build(dir, {LKZipEntry::makeFile("a", noise(4096, 1)),
                                     LKZipEntry::makeFile("b", noise(4096, 2))});
    const Built after =
        build(dir, {LKZipEntry::makeFile("a", noise(4096, 1)),
                    LKZipEntry::makeFile("b", noise(4096, 3)), LKZipEntry::makeFile("c", "new")});
    const LKDeltaPlan plan = lkPlanDelta(after.entries, after.directoryOffset, listOf(before));
    QCOMPARE(plan.ranges.size(), 1);
    const LKDeltaRange range = plan.ranges.first();
    QCOMPARE(range.from, after.entries[1].offset);
    QCOMPARE(range.to, after.directoryOffset);
    QVERIFY(after.bytes.mid(qsizetype(range.from), 4) == QByteArray("PK\x03\x04", 4));
    QVERIFY(after.bytes.mid(qsizetype(range.to), 4) == QByteArray("PK\x01\x02", 4));
}

void TestDeltaPlan::worthIt_data()
{
    QTest::addColumn<quint64>("planned");
    QTest::addColumn<quint64>("archive");
    QTest::addColumn<bool>("worth");
    QTest::newRow("nothing") << quint64(0) << quint64(1000) << true;
    // The limit is inclusive: 600 of 1000 passes and 601 does not.
    QTest::newRow("60 %") << quint64(600) << quint64(1000) << true;
    QTest::newRow("just over") << quint64(601) << quint64(1000) << false;
    // Nothing to fetch is worth it for an archive of 1000 bytes, but an archive of size 0 is
    // refused even then.
    QTest::newRow("empty archive") << quint64(0) << quint64(0) << false;
    QTest::newRow("huge sizes do not overflow")
        << quint64(1) << quint64(std::numeric_limits<quint64>::max() / 20) << true;
}

void TestDeltaPlan::worthIt()
{
    QFETCH(quint64, planned);
    QFETCH(quint64, archive);
    QFETCH(bool, worth);
    QCOMPARE(lkDeltaWorthIt(planned, archive), worth);
}

void TestDeltaPlan::wrapper_data()
{
    QTest::addColumn<QStringList>("names"); // a trailing '/' makes a folder entry
    QTest::addColumn<QString>("prefix");
    QTest::newRow("one folder") << QStringList{"g/", "g/a", "g/b/c"} << "g/";
    QTest::newRow("implied by the names") << QStringList{"g/a", "g/b"} << "g/";
    QTest::newRow("macOS metadata aside")
        << QStringList{"g/a", "__MACOSX/", "__MACOSX/g/._a"} << "g/";
    QTest::newRow("two folders") << QStringList{"g/a", "h/a"} << "";
    QTest::newRow("a file beside") << QStringList{"g/a", "readme"} << "";
    QTest::newRow("only a file") << QStringList{"a"} << "";
    // A single top folder that is an application bundle is part of the game, so it must not be
    // stripped as a wrapper.
    QTest::newRow("an application bundle") << QStringList{"Boiskor.app/", "Boiskor.app/x"} << "";
    // "." components are ignored: both names lie below g, though one starts with "./".
    QTest::newRow("dot components") << QStringList{"./g/a", "g/./b"} << "g/";
}

void TestDeltaPlan::wrapper()
{
    QFETCH(QStringList, names);
    QFETCH(QString, prefix);
    QList<LKZipDirectoryEntry> entries;
    for (const QString& name : names) {
        // Only the name and the folder flag are set, since the rows vary nothing else.
        LKZipDirectoryEntry entry;
        entry.name = name.toUtf8();
        entry.folder = name.endsWith(u'/');
        entries << entry;
    }
    QCOMPARE(lkZipWrapperPrefix(entries), prefix);
}

// The list holds paths inside the game folder, the archive the same files below a wrapper.
void TestDeltaPlan::plansBelowTheWrapper()
{
    QTemporaryDir dir;
    const Built before = build(dir, {LKZipEntry::makeFile("a.dat", noise(4096, 1)),
                                     LKZipEntry::makeFile("b.dat", noise(4096, 2))});
    const Built after = build(
        dir, {LKZipEntry::makeFolder("Game/"), LKZipEntry::makeFile("Game/a.dat", noise(4096, 1)),
              LKZipEntry::makeFile("Game/b.dat", noise(4096, 3)),
              LKZipEntry::makeFolder("__MACOSX/"), LKZipEntry::makeFile("__MACOSX/._a.dat", "x")});
    const QString prefix = lkZipWrapperPrefix(after.entries);
    QCOMPARE(prefix, QStringLiteral("Game/"));
    // The prefix lets Game/a.dat be matched with the listed a.dat.
    const LKDeltaPlan plan =
        lkPlanDelta(after.entries, after.directoryOffset, listOf(before), prefix);
    // The names are the archive's own, wrapper included. That b.dat stands alone also shows that
    // the __MACOSX file is not fetched, though no installed file matches it.
    QCOMPARE(names(after, plan.fetch), QStringList{"Game/b.dat"});
    QCOMPARE(plan.reuse.size(), 1);
    QCOMPARE(after.entries[plan.reuse.first().first].name, QByteArray("Game/a.dat"));
}

// The tests need no GUI application. The moc output included next holds the meta-object code of
// the class, which is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestDeltaPlan)
#include "tst_deltaplan.moc"
