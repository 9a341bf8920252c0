/*
 * Runs the ZIP extraction and size-query functions against archives built on the spot, and judges
 * them by the error returned and by what lands on disk. Well-formed archives come from lkWriteZip.
 * Archives with forged modes, sizes, checksums or headers come from lkRawZip as bytes, which a
 * test must write to the archive path itself. A test then extracts into the destination folder and
 * compares the resulting tree, modes and contents, or the error's domain and code. The cases share
 * only the temporary folder, which is replaced before each of them.
 */
#include "platform/archive.h"
#include "testzip.h"
#include "tmpfs.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// Each case runs in its own folder: "dest" receives the archive, "outside" beside it must
// stay empty whatever the archive holds.
class TestArchive : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test finds the private slots by name. init() is not a test but runs before each test
    // function and each data row, and a slot ending in _data fills the table for the slot of the
    // same name without the suffix.
    void init();
    void unpacksTree();
    void destinationBelowLinkedFolder();
    void refusesUnsafeEntries_data();
    void refusesUnsafeEntries();
    void refusesSpecialFiles_data();
    void refusesSpecialFiles();
    void stripsSetIdBits_data();
    void stripsSetIdBits();
    void refusesBrokenArchives_data();
    void refusesBrokenArchives();
    void refusesDamagedData_data();
    void refusesDamagedData();
    void refusesHeaderDisagreement_data();
    void refusesHeaderDisagreement();
    void contentFromCentralDirectory();
    void contentFromZip64Directory_data();
    void contentFromZip64Directory();
    void fullDisk();
    void cancelBetweenEntries();
    void cancelWithinEntry();

private:
    QString dest() const { return m_dir->filePath("dest"); }
    QString outside() const { return m_dir->filePath("outside"); }
    QString zipPath() const { return m_dir->filePath("a.zip"); }

    // Owns the folder on disk: destroying the QTemporaryDir removes the folder with everything in
    // it, so paths from the helpers above are valid only until the next init().
    std::unique_ptr<QTemporaryDir> m_dir;
};

namespace {

// Every entry below dir, relative, hidden ones included, links not followed.
QStringList treeOf(const QString& dir)
{
    QStringList names;
    // QDir::System makes Qt list FIFOs, sockets, devices and dangling links too. Without it such a
    // leftover would be missing from the list and a test for an empty tree would pass wrongly.
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        names << QDir(dir).relativeFilePath(it.next());
    // The iterator gives no fixed order. Sorting is by character code, so expected lists must put
    // ".hidden" before "Boiskor.app" and non-ASCII names such as "Żółw" last.
    names.sort();
    return names;
}

// Uses lstat, so a link reports its own type and not its target's. Returns 0 if the path can't be
// examined, which no existing file gives because its type bits are never all zero.
mode_t modeOf(const QString& path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode : 0;
}

void writeFile(const QString& path, const QByteArray& content)
{
    // The file is closed, and its buffer flushed, when this object goes out of scope, so the
    // archive is complete on disk once the function returns.
    QFile file(path);
    // A failed or short write ends the whole test program. QVERIFY here would only return from
    // this helper and let the calling test go on with a bad archive.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    // The marker text keeps a missing file apart from an empty one: the check of "Game/.hidden"
    // expects empty content and would otherwise pass if the file had never been written.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

} // namespace

void TestArchive::init()
{
    // The new folder is created before the assignment destroys the old one, so two cases in a row
    // can't share a path.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir(m_dir->path()).mkpath("dest"));
    QVERIFY(QDir(m_dir->path()).mkpath("outside"));
}

void TestArchive::unpacksTree()
{
    // "Game/Boiskor.app" and its "data" folder have no entries of their own, so extraction has to
    // create them from the file paths. "Game/locked/" comes with mode 0555 ahead of the file
    // inside it, so applying that mode at once would keep an ordinary user from writing inner.txt.
    QVERIFY(lkWriteZip(zipPath(),
                       {
                           LKZipEntry::makeFolder("Game/"),
                           LKZipEntry::makeFile("Game/Boiskor.app/AppRun", "#!/bin/sh\n", 0755),
                           LKZipEntry::makeFile("Game/Boiskor.app/data/level.txt", "pitch", 0644),
                           LKZipEntry::makeFile("Game/.hidden", "", 0600),
                           LKZipEntry::makeFile("Game/Żółw — ‘gol’.txt", "ą", 0644),
                           LKZipEntry::makeLink("Game/Boiskor.app/Current", "data"),
                           LKZipEntry::makeFolder("Game/locked/", 0555),
                           LKZipEntry::makeFile("Game/locked/inner.txt", "x", 0444),
                       }));
    LKError error;
    QVERIFY2(lkExtractZip(zipPath(), dest(), &error), qPrintable(error.description));

    QCOMPARE(treeOf(dest()), QStringList({
                                 "Game",
                                 "Game/.hidden",
                                 "Game/Boiskor.app",
                                 "Game/Boiskor.app/AppRun",
                                 "Game/Boiskor.app/Current",
                                 "Game/Boiskor.app/data",
                                 "Game/Boiskor.app/data/level.txt",
                                 "Game/locked",
                                 "Game/locked/inner.txt",
                                 "Game/Żółw — ‘gol’.txt",
                             }));
    const QDir game(QDir(dest()).filePath("Game"));
    QCOMPARE(readAll(game.filePath("Boiskor.app/data/level.txt")), QByteArray("pitch"));
    QCOMPARE(readAll(game.filePath("Żółw — ‘gol’.txt")), QByteArray("ą"));
    QCOMPARE(readAll(game.filePath(".hidden")), QByteArray());

    // The game must start: executable bits survive, plain files stay plain.
    const QFileInfo appRun(game.filePath("Boiskor.app/AppRun"));
    QVERIFY(appRun.isExecutable());
    // isExecutable() answers only for the user running the test. The bit for others shows that the
    // rest of 0755 survived as well.
    QVERIFY(appRun.permissions() & QFileDevice::ExeOther);
    QVERIFY(!QFileInfo(game.filePath("Boiskor.app/data/level.txt")).isExecutable());

    const QFileInfo link(game.filePath("Boiskor.app/Current"));
    QVERIFY(link.isSymLink());
    // symLinkTarget() returns an absolute path, so the relative target "data" is expected resolved
    // against the folder that holds the link.
    QCOMPARE(link.symLinkTarget(), game.filePath("Boiskor.app/data"));

    // A read-only folder in the archive must not make the game impossible to remove later.
    QVERIFY(QFileInfo(game.filePath("locked")).permissions() & QFileDevice::WriteOwner);
    // The archive gives 0444, so the owner's write bit must have been added during extraction. The
    // next check makes sure that write access was not opened to everyone along the way.
    QVERIFY(QFileInfo(game.filePath("locked/inner.txt")).permissions() & QFileDevice::WriteOwner);
    QVERIFY(!(QFileInfo(game.filePath("locked")).permissions() & QFileDevice::WriteOther));
}

void TestArchive::destinationBelowLinkedFolder()
{
    // Home or temporary folders are often reached through a link (/var on macOS); the
    // link checks must not take that for an archive trick.
    QVERIFY(QFile::link(dest(), m_dir->filePath("linked")));
    QVERIFY(lkWriteZip(zipPath(), {LKZipEntry::makeFile("Boiskor.app/AppRun", "run", 0755)}));
    LKError error;
    QVERIFY2(lkExtractZip(zipPath(), m_dir->filePath("linked"), &error),
             qPrintable(error.description));
    // Reads through the real folder, not through the link, to show that the files arrived where
    // the link points.
    QCOMPARE(readAll(QDir(dest()).filePath("Boiskor.app/AppRun")), QByteArray("run"));
}

void TestArchive::refusesUnsafeEntries_data()
{
    QTest::addColumn<QList<LKZipEntry>>("entries");
    const auto file = [](const QString& path) { return LKZipEntry::makeFile(path, "evil"); };
    // The absolute name is filled in at run time (it must point into "outside").
    QTest::newRow("dot-dot") << QList{file("ok.txt"), file("../outside/x")};
    // From "dest", "a/.." leads back to "dest" and the second ".." to its parent, so the path ends
    // at "outside/x". A check of only the first component would miss it.
    QTest::newRow("dot-dot inside") << QList{file("a/../../outside/x")};
    QTest::newRow("absolute") << QList{file("@ABS@/x")};
    QTest::newRow("empty component") << QList{file("a//b")};
    QTest::newRow("link absolute") << QList{LKZipEntry::makeLink("l", "@ABS@")};
    // A link's target counts from the folder holding the link: from "dest/sub", "../.." is the
    // parent of "dest", so this one reaches "outside".
    QTest::newRow("link up") << QList{LKZipEntry::makeLink("sub/l", "../../outside")};
    // Dangling today, but leads out of the tree once something appears there.
    QTest::newRow("link up, dangling") << QList{LKZipEntry::makeLink("l", "../later/x")};
    QTest::newRow("link then write through")
        << QList{LKZipEntry::makeLink("l", "../outside"), file("l/x")};
    // This link stays inside the tree and is harmless by itself. The row demands that a later
    // entry still may not be written through it.
    QTest::newRow("write through inner link")
        << QList{LKZipEntry::makeFolder("sub/"), LKZipEntry::makeLink("l", "sub"), file("l/x")};
    // Read as text, "d/l/../outside" shortens to "d/outside", which is inside the tree. On disk
    // "d/l" is a link to "dest" itself, so the ".." after it leads to the parent and the path ends
    // at the real "outside". Only following the links shows the escape.
    QTest::newRow("link chain") << QList{LKZipEntry::makeFolder("d/"),
                                         LKZipEntry::makeLink("d/l", ".."),
                                         LKZipEntry::makeLink("e", "d/l/../outside")};
}

void TestArchive::refusesUnsafeEntries()
{
    QFETCH(QList<LKZipEntry>, entries);
    // QFETCH made a local copy of the row, so filling in the folder of this run leaves the table
    // unchanged. Both fields need it, since the marker occurs in file paths and in link targets.
    for (LKZipEntry& entry : entries) {
        entry.path.replace("@ABS@", outside());
        entry.target.replace("@ABS@", outside());
    }
    QVERIFY(lkWriteZip(zipPath(), entries));

    LKError error;
    QVERIFY(!lkExtractZip(zipPath(), dest(), &error));
    QVERIFY(!error.description.isEmpty());
    QCOMPARE(treeOf(outside()), QStringList());
    // The pattern keeps only names without a slash, that is, the top level of the temporary
    // folder. This catches anything created beside "dest" but not in "outside", such as the
    // "later" of the dangling link row.
    QCOMPARE(treeOf(m_dir->path()).filter(QRegularExpression("^[^/]*$")),
             QStringList({"a.zip", "dest", "outside"}));
    if (QByteArray(QTest::currentDataTag()) != "write through inner link") // refused by libarchive
        QCOMPARE(error.domain, lkArchiveErrorDomain);
}

void TestArchive::refusesSpecialFiles_data()
{
    QTest::addColumn<quint32>("mode"); // as the external attributes give it
    // libarchive (3.6) reads a FIFO's attributes as a plain file's; it may never become one.
    QTest::addColumn<bool>("plainFileAllowed");
    QTest::newRow("FIFO") << quint32(S_IFIFO | 0644) << true;
    QTest::newRow("character device") << quint32(S_IFCHR | 0666) << false;
    QTest::newRow("block device") << quint32(S_IFBLK | 0660) << false;
    QTest::newRow("socket") << quint32(S_IFSOCK | 0755) << false;
}

void TestArchive::refusesSpecialFiles()
{
    QFETCH(quint32, mode);
    QFETCH(bool, plainFileAllowed);
    LKRawZipEntry special{"Boiskor.app/node", {}};
    special.mode = mode;
    writeFile(zipPath(), lkRawZip({{"Boiskor.app/AppRun", "run"}, special}));

    LKError error;
    const bool extracted = lkExtractZip(zipPath(), dest(), &error);
    const mode_t node = modeOf(QDir(dest()).filePath("Boiskor.app/node"));
    // Holds whether or not extraction succeeded: the node is either absent or a regular file. The
    // mode is printed in octal, where the leading digits show the file type.
    QVERIFY2(node == 0 || S_ISREG(node), qPrintable(QString::number(node, 8)));
    QCOMPARE(treeOf(outside()), QStringList());
    // Success is accepted only for rows that allow a plain file. If the FIFO row is refused
    // instead, it must pass the same error checks below as the device and socket rows.
    if (extracted) {
        QVERIFY2(plainFileAllowed, "a special file was accepted");
        return;
    }
    QCOMPARE(node, mode_t(0));
    QCOMPARE(error.domain, lkArchiveErrorDomain);
    // The cast is needed because QCOMPARE wants both sides to have the same type, and the error's
    // code is a qint64.
    QCOMPARE(error.code, qint64(lkArchiveErrorUnsafeEntry));
    QVERIFY2(error.description.contains("Boiskor.app/node"), qPrintable(error.description));
}

void TestArchive::stripsSetIdBits_data()
{
    QTest::addColumn<quint32>("mode");     // as the external attributes give it
    QTest::addColumn<quint32>("expected"); // the permission bits on disk
    QTest::newRow("set-user-id program") << quint32(S_IFREG | 04755) << quint32(0755);
    QTest::newRow("set-group-id program") << quint32(S_IFREG | 02711) << quint32(0711);
    // Dropping the set-id bits from 06555 leaves 0555, and the owner's write bit makes it 0755, so
    // that the result can be removed later.
    QTest::newRow("both, read-only") << quint32(S_IFREG | 06555) << quint32(0755);
    QTest::newRow("sticky file") << quint32(S_IFREG | 01644) << quint32(0644);
    QTest::newRow("set-group-id folder") << quint32(S_IFDIR | 02775) << quint32(0775);
    // Write access for group and others has to survive here. A usual umask of 022 would turn 0777
    // into 0755, so the row also fails if the mode is left to the umask.
    QTest::newRow("sticky folder") << quint32(S_IFDIR | 01777) << quint32(0777);
}

void TestArchive::stripsSetIdBits()
{
    QFETCH(quint32, mode);
    QFETCH(quint32, expected);
    // The type bits in the mode decide the shape of the entry: a folder needs a path ending in a
    // slash and has no content.
    const bool folder = S_ISDIR(mode);
    LKRawZipEntry entry{folder ? "Boiskor.app/" : "Boiskor.app/AppRun",
                        folder ? QByteArray() : QByteArray("#!/bin/sh\n")};
    entry.mode = mode;
    writeFile(zipPath(), lkRawZip({entry}));

    LKError error;
    QVERIFY2(lkExtractZip(zipPath(), dest(), &error), qPrintable(error.description));
    const mode_t onDisk = modeOf(QDir(dest()).filePath(entry.path));
    // The type is compared separately from the permissions, so a folder unpacked as a file fails
    // here even if its permission bits match.
    QCOMPARE(onDisk & S_IFMT, mode & S_IFMT);
    QCOMPARE(quint32(onDisk & 07777), expected);
}

void TestArchive::refusesBrokenArchives_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("truncate"); // a valid archive cut in half
    QTest::newRow("text") << QByteArray("not a zip at all\n") << false;
    QTest::newRow("empty file") << QByteArray() << false;
    QTest::newRow("truncated") << QByteArray() << true;
}

void TestArchive::refusesBrokenArchives()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, truncate);
    if (truncate) {
        // The numbers run through the remainders of 10007 in scattered order, giving tens of
        // kilobytes without long runs. Half of the archive is then still a sizeable piece of data.
        QByteArray big;
        for (int i = 0; i < 20000; ++i)
            big += QByteArray::number(i * 7919 % 10007);
        QVERIFY(lkWriteZip(zipPath(), {LKZipEntry::makeFile("Boiskor.app/AppRun", big, 0755),
                                       LKZipEntry::makeFile("Boiskor.app/more", big)}));
        content = readAll(zipPath());
        // A ZIP file keeps its central directory at the end, so cutting off the second half
        // removes the directory while the start still looks like a valid archive.
        content.truncate(content.size() / 2);
    }
    QFile file(zipPath());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();

    LKError error;
    QVERIFY(!lkExtractZip(zipPath(), dest(), &error));
    QVERIFY(!error.description.isEmpty());
}

void TestArchive::refusesDamagedData_data()
{
    QTest::addColumn<QList<LKRawZipEntry>>("entries");
    const QByteArray data = lkNoise(100000);
    const QByteArray text = QByteArray("pitch ").repeated(20000); // deflates well
    const auto entry = [](const QByteArray& content, bool deflate) {
        return LKRawZipEntry{.path = "Boiskor.app/AppRun", .content = content, .deflate = deflate};
    };
    // Each kind of damage is tried both stored and deflated, because the size of the data is found
    // differently: stored data has only the announced length, while a deflate stream marks its own
    // end.
    for (const bool deflate : {false, true}) {
        const QByteArray kind = deflate ? "deflated" : "stored";
        LKRawZipEntry badCrc = entry(text, deflate);
        badCrc.crcChange = 0x1;
        QTest::newRow("bad CRC, " + kind) << QList{entry("ok", false), badCrc};

        LKRawZipEntry centralSmaller = entry(data, deflate);
        centralSmaller.centralSize = data.size() - 1000;
        QTest::newRow("central directory smaller, " + kind) << QList{centralSmaller};

        LKRawZipEntry centralLarger = entry(data, deflate);
        centralLarger.centralSize = data.size() + 1000;
        QTest::newRow("central directory larger, " + kind) << QList{centralLarger};
    }
    // Both headers agree, the compressed data does not.
    LKRawZipEntry longer = entry(text, true);
    // The text is 6 * 20000 = 120000 bytes long but only 1000 are announced, so the test's bound
    // of 1000 fails if unpacking runs on to the end of the stream.
    longer.announcedSize = 1000;
    QTest::newRow("data longer than announced") << QList{longer};
    LKRawZipEntry shorter = entry(text, true);
    // The opposite case: the stream ends after 120000 bytes although 125000 were announced.
    shorter.announcedSize = text.size() + 5000;
    QTest::newRow("data shorter than announced") << QList{shorter};
}

void TestArchive::refusesDamagedData()
{
    QFETCH(QList<LKRawZipEntry>, entries);
    QFile file(zipPath());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(lkRawZip(entries));
    file.close();

    LKError error;
    QVERIFY(!lkExtractZip(zipPath(), dest(), &error));
    QCOMPARE(error.domain, lkArchiveErrorDomain);
    // Either code is accepted, since these rows only require that the damage is reported as the
    // archive's fault and not, for example, as a disk error.
    QVERIFY2(error.code == lkArchiveErrorDamaged || error.code == lkArchiveErrorMalformed,
             qPrintable(error.description));
    // Never more written than either header announced.
    const LKRawZipEntry& last = entries.last();
    // A negative size means the field was not set, so the content's length stands in. For "central
    // directory smaller" this gives real = 100000 and a central size of 99000, hence a bound of
    // 100000; for "larger" the bound is 101000.
    const qint64 real = last.announcedSize >= 0 ? last.announcedSize : last.content.size();
    const qint64 bound = std::max(last.centralSize >= 0 ? last.centralSize : real, real);
    const QFileInfo written(QDir(dest()).filePath("Boiskor.app/AppRun"));
    // Extraction may refuse the archive before creating the file or fail halfway through it, so a
    // missing file is fine and a partial one is only checked for length.
    if (written.exists())
        QVERIFY(written.size() <= bound);
}

void TestArchive::refusesHeaderDisagreement_data()
{
    QTest::addColumn<LKRawZipEntry>("entry");
    const QByteArray text = QByteArray("pitch ").repeated(2000);
    for (const bool deflate : {false, true}) {
        const QByteArray kind = deflate ? ", deflated" : ", stored";
        // Every row starts from this consistent entry and changes a single field of the local
        // header, so a failure points to the one comparison that is missing.
        const LKRawZipEntry plain{
            .path = "Boiskor.app/AppRun", .content = text, .deflate = deflate};
        LKRawZipEntry crc = plain;
        crc.localCrcChange = 0x10;
        QTest::newRow("CRC-32" + kind) << crc;
        LKRawZipEntry size = plain;
        size.localSize = text.size() - 1;
        QTest::newRow("uncompressed size" + kind) << size;
        LKRawZipEntry compressed = plain;
        compressed.localCompressedSize = 17;
        QTest::newRow("compressed size" + kind) << compressed;
        LKRawZipEntry method = plain;
        // The ZIP method numbers are 0 for stored and 8 for deflated, so the local header always
        // names the method that was not used.
        method.localMethod = deflate ? 0 : 8;
        QTest::newRow("method" + kind) << method;
        LKRawZipEntry name = plain;
        // Only the case of the last letter differs. The lengths agree, so just a comparison of the
        // names byte by byte can tell them apart.
        name.localPath = "Boiskor.app/AppRuN";
        QTest::newRow("name" + kind) << name;
    }
}

// Each entry's local header must agree with the central directory; any disagreement fails
// the archive before a file of it is written.
void TestArchive::refusesHeaderDisagreement()
{
    QFETCH(LKRawZipEntry, entry);
    QFile file(zipPath());
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The sound entry comes first on purpose: if headers were checked one by one while unpacking,
    // "first.dat" would already be in "dest" and the check for an empty tree would fail.
    file.write(lkRawZip({LKRawZipEntry{"first.dat", "ok"}, entry}));
    file.close();

    LKError error;
    QVERIFY(!lkExtractZip(zipPath(), dest(), &error));
    QCOMPARE(error.domain, lkArchiveErrorDomain);
    QCOMPARE(error.code, qint64(lkArchiveErrorDamaged));
    // In the "name" rows the local header says "AppRuN", so this also requires the message to use
    // the name from the central directory.
    QVERIFY2(error.description.contains("Boiskor.app/AppRun"), qPrintable(error.description));
    QCOMPARE(treeOf(dest()), QStringList());
}

void TestArchive::contentFromCentralDirectory()
{
    QVERIFY(lkWriteZip(zipPath(), {LKZipEntry::makeFolder("Game/"),
                                   LKZipEntry::makeFile("Game/a", QByteArray(300000, 'a')),
                                   LKZipEntry::makeFile("Game/b", lkNoise(12345)),
                                   LKZipEntry::makeLink("Game/l", "a")}));
    LKError error;
    const std::optional<LKZipContent> content = lkZipContent(zipPath(), &error);
    QVERIFY2(content, qPrintable(error.description));
    // Only file contents count towards the bytes: the folder and the link add nothing here, yet
    // both are included in the four entries below.
    QCOMPARE(content->bytes, qint64(300000 + 12345));
    QCOMPARE(content->entries, 4);

    QFile file(zipPath());
    // Opening with WriteOnly empties the file first, so nothing of the valid archive remains
    // behind the new text.
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("no zip");
    file.close();
    QCOMPARE(lkZipContent(zipPath(), &error), std::nullopt);
    QVERIFY(!error.description.isEmpty());
}

void TestArchive::contentFromZip64Directory_data()
{
    QTest::addColumn<bool>("zip64Entries");
    QTest::addColumn<bool>("zip64End");
    QTest::newRow("zip64 sizes") << true << false;
    QTest::newRow("zip64 end records") << false << true;
    QTest::newRow("both") << true << true;
}

void TestArchive::contentFromZip64Directory()
{
    QFETCH(bool, zip64Entries);
    QFETCH(bool, zip64End);
    QList<LKRawZipEntry> entries{
        {"Boiskor.app/AppRun", "run"},
        {.path = "data", .content = QByteArray("d").repeated(70000), .deflate = true}};
    // The contents are far below the 4 GiB at which ZIP needs 64-bit sizes, so the zip64 form has
    // to be asked for explicitly.
    for (LKRawZipEntry& entry : entries)
        entry.zip64 = zip64Entries;
    QFile file(zipPath());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(lkRawZip(entries, zip64End));
    file.close();

    LKError error;
    const std::optional<LKZipContent> content = lkZipContent(zipPath(), &error);
    QVERIFY2(content, qPrintable(error.description));
    QCOMPARE(content->bytes, qint64(3 + 70000));
    QCOMPARE(content->entries, 2);
    // Extraction must accept the same layouts as the size query; otherwise an archive could be
    // measured but not unpacked.
    QVERIFY2(lkExtractZip(zipPath(), dest(), &error), qPrintable(error.description));
    QCOMPARE(readAll(QDir(dest()).filePath("data")).size(), 70000);
}

void TestArchive::fullDisk()
{
    LKTmpfs disk(2 * 1024 * 1024);
    if (!disk.ready())
        return;
    // The archive lies in the ordinary temporary folder and only the output goes to the 2 MiB
    // disk. "small" fits, then the 3 MiB of "big" run out of space.
    QVERIFY(lkWriteZip(zipPath(), {LKZipEntry::makeFile("small", "s"),
                                   LKZipEntry::makeFile("big", lkNoise(3 * 1024 * 1024))}));
    LKError error;
    QVERIFY(!lkExtractZip(zipPath(), disk.path(), &error));
    // Compares the whole error, so it must carry the system's ENOSPC and the path of the file
    // being written, not a general archive error.
    QCOMPARE(error, lkPosixError(ENOSPC, QDir(disk.path()).filePath("big")));
}

void TestArchive::cancelBetweenEntries()
{
    QList<LKZipEntry> entries;
    for (int i = 0; i < 10; ++i)
        entries << LKZipEntry::makeFile(QString("f%1").arg(i), "x");
    QVERIFY(lkWriteZip(zipPath(), entries));
    std::atomic_bool cancel = false;
    QList<int> seen;
    LKExtractControl control;
    control.cancel = &cancel;
    // The callback gets the number of entries finished so far, starting at 1. It sets the flag
    // during the third call, so f3 must not be started and no fourth call may follow.
    control.entryDone = [&](int count) {
        seen << count;
        if (count == 3)
            cancel = true;
    };
    LKError error;
    QVERIFY(!lkExtractZip(zipPath(), dest(), &error, control));
    QCOMPARE(error.code, qint64(lkArchiveErrorCancelled));
    QCOMPARE(seen, QList<int>({1, 2, 3}));
    QCOMPARE(treeOf(dest()), QStringList({"f0", "f1", "f2"}));
}

void TestArchive::cancelWithinEntry()
{
    // One long entry (256 MiB of zeros, a small archive): a cancel while its data is being
    // written stops it there, not once the whole entry is on disk.
    const qint64 chunk = 1 << 20, chunks = 256;
    QVERIFY(lkWriteZip(zipPath(),
                       {{.path = "big", .content = QByteArray(chunk, '\0'), .repeat = chunks}}));
    // Woken by the kernel at the first write into the folder; run ahead of everything else
    // where allowed, so the cancel arrives while most of the entry is still to come.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    // The watch has to be in place before extraction starts, because inotify reports only what
    // happens after it was added. IN_MODIFY on a folder covers writes to the files directly in it.
    QVERIFY(watch >= 0);
    QVERIFY(::inotify_add_watch(watch, QFile::encodeName(dest()).constData(), IN_MODIFY) >= 0);
    std::atomic_bool cancel = false;
    std::thread watcher([&] {
        // read() fills the buffer with inotify_event records, hence the alignment. It blocks until
        // there is an event, and one is enough, so there is no loop.
        alignas(inotify_event) char events[4096];
        if (::read(watch, events, sizeof events) > 0)
            cancel = true;
    });
    // The result of the call below is ignored, since real-time priority usually needs extra
    // rights. Without it the watcher runs at normal priority and the test relies on the remaining
    // data taking long enough.
    sched_param realtime{};
    realtime.sched_priority = 1;
    ::pthread_setschedparam(watcher.native_handle(), SCHED_FIFO, &realtime);

    LKExtractControl control;
    control.cancel = &cancel;
    LKError error;
    const bool extracted = lkExtractZip(zipPath(), dest(), &error, control);
    ::close(watch); // wakes the watcher if nothing was written
    // The join must come before any QVERIFY, which returns from the function on failure:
    // destroying a thread that is still joinable would end the program.
    watcher.join();

    QVERIFY(!extracted);
    QCOMPARE(error.code, qint64(lkArchiveErrorCancelled));
    // What was written, not the size: libarchive stretches a file it closes early to the
    // announced size, leaving a hole.
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(QDir(dest()).filePath("big")).constData(), &info), 0);
    // st_blocks counts units of 512 bytes whatever the file system's block size, and holes are not
    // included. The limit below is half the entry, 128 MiB.
    const qint64 written = qint64(info.st_blocks) * 512;
    QVERIFY2(written > 0 && written < chunk * chunks / 2, qPrintable(QString::number(written)));
}

// Supplies a main() with a QCoreApplication, so the tests run without a display. The include after
// it is needed because a class with Q_OBJECT defined in a .cpp file has its generated code
// compiled along with that file.
QTEST_GUILESS_MAIN(TestArchive)
#include "tst_archive.moc"
