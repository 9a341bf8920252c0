/*
 * Installs small archives into temporary folders and compares what is on disk afterwards with what
 * should be there, for first installations, updates, refused archives, full disks, cancelling and
 * recovery. init() sets the paths, publish() or publishBytes() writes the archive to m_zip and
 * returns a build that describes it, and lkInstall() works from both. The tests then look at the
 * returned record or error, at the game folder, and through topLevel() at the names left beside
 * it. LKInstallControl chooses how folders are swapped and carries a hook called at named points,
 * through which a test fills the disk or cancels in mid-run.
 */
#include "install/archive/installer.h"
#include "install/place/filelist.h"
#include "install/place/installerror.h"
#include "install/place/placement.h"
#include "install/place/record.h"
#include "install/place/recovery.h"
#include "install/recoveratstartup.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "platform/swap.h"
#include "release/format.h"
#include "testtree.h"
#include "testzip.h"
#include "tmpfs.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

using Entries = QList<LKZipEntry>;

// Every test gets a fresh base folder "base" (game folder "base/Boiskor") and a temporary
// folder "tmp" for the archive.
class TestInstaller : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test finds this by its name and runs it before every test function and every data row, so
    // no row sees the folders of another.
    void init();
    void firstInstallation();
    void update_data();
    void update();
    void contentRoot_data();
    void contentRoot();
    void failureKeepsPreviousGame_data();
    void failureKeepsPreviousGame();
    void publishedDigest_data();
    void publishedDigest();
    void baseFolderBlocked();
    void leftoversRemoved();
    void swap_data();
    void swap();
    void foreignGameFolder_data();
    void foreignGameFolder();
    void notEnoughSpace();
    void fullDiskWhileUnpacking();
    void outOfInodesWhileUnpacking();
    void fullDiskAtTheFileList();
    void cancel_data();
    void cancel();
    void recovery_data();
    void recovery();
    void readOnlyPreviousGame();
    void bigFileChunks_data();
    void bigFileChunks();

private:
    // Writes the archive and returns the build published for it (its real size).
    LKBuild publish(const Entries& entries);
    LKBuild publishBytes(const QByteArray& content);
    void putPreviousGame();

    // Owns the folders on disk. Assigning a new one in init() deletes those of the row before.
    std::unique_ptr<QTemporaryDir> m_dir;
    // lkInstall deletes the archive at this path, so a test that installs more than once has to
    // write it again.
    QString m_zip;
    // The paths that follow from the base folder. A test that wants another base assigns a new
    // lkLocation before it writes or installs into it.
    LKLocation m_where;
};

// Makes the enum known to the meta-type system, which addColumn and QFETCH use to carry values.
Q_DECLARE_METATYPE(LKSwapMode)

namespace {

// Folders are listed as "<dir>", the way lkReadTree reports them, so the same constant can be
// written out and compared with a whole tree. The file under saves is in none of the archives, so
// its loss or survival shows which folder is in place.
const LKTree previousGame{
    {"Boiskor.app", "<dir>"},
    {"Boiskor.app/AppRun", "old game"},
    {"saves", "<dir>"},
    {"saves/mine.txt", "the player's own file"},
    {".launcher.json", R"({"uuid":"old","buildTime":"2020-01-01T00:00:00Z"})"},
};

// Hidden entries must be included: the launcher's working folders, such as .Boiskor-old, start
// with a dot and would go unnoticed otherwise. The names come sorted, so expected lists have to be
// in that order too.
QStringList topLevel(const QString& dir)
{
    return QDir(dir).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Goes through the launcher's own encoder, so the expected text follows a change of the record's
// format.
QByteArray recordText(const QString& uuid, const QString& time, const QString& digest)
{
    return lkEncodeInstalled(LKInstalled{uuid, time, digest});
}

// What the file list says against the files on disk, computed here: every regular file but
// the record and the list, with its size, CRC-32, SHA-256, mode and stat data, a big one with
// the chunks found in it.
QByteArray listCheck(const QString& gameDir, const QString& uuid)
{
    const std::optional<LKFileList> list = lkReadFileList(gameDir);
    if (!list)
        return "<no list>";
    if (list->uuid != uuid)
        return "<list of " + list->uuid.toUtf8() + ">";
    // Entries are taken out of this map as their files are found on disk. Whatever is left at the
    // end is listed without being there.
    QMap<QString, LKListedFile> listed;
    for (const LKListedFile& file : list->files)
        listed.insert(file.path, file);
    const LKTree tree = lkReadTree(gameDir);
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        // lstat does not follow links, so a symbolic link fails S_ISREG and is passed over like a
        // folder.
        struct stat st = {};
        const QString path = it.key();
        if (path == ".launcher.json" || path == lkFileListName ||
            ::lstat(QFile::encodeName(QDir(gameDir).filePath(path)).constData(), &st) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        // The time is in nanoseconds since the epoch: 2 s and 5 ns make 2000000005. The mode keeps
        // the twelve permission bits and drops the file type.
        LKListedFile expected{
            path,
            it.value().size(),
            lkBitwiseCrc32(it.value()),
            *LKSha256Digest::fromHex(QString::fromLatin1(
                QCryptographicHash::hash(it.value(), QCryptographicHash::Sha256).toHex())),
            quint32(st.st_mode & 07777),
            qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
            quint64(st.st_ino)};
        // Only files from lkChunkedFileMinimum up are expected to have chunks. If cutting the file
        // fails here, the expected list is empty and the comparison below reports the difference.
        if (expected.size >= lkChunkedFileMinimum)
            expected.chunks = lkChunkFile(QDir(gameDir).filePath(path), 0, expected.size, nullptr)
                                  .value_or(QList<LKChunk>());
        // For a path that is not in the list, take() returns a default entry, which differs from
        // the expected one, so an unlisted file is reported here as well.
        const LKListedFile seen = listed.take(path);
        // Compared before the whole entry only to give a clearer message, with both counts.
        if (seen.chunks != expected.chunks)
            return "<chunks of " + path.toUtf8() + ": " + QByteArray::number(seen.chunks.size()) +
                   " listed, " + QByteArray::number(expected.chunks.size()) + " in the file>";
        if (seen != expected)
            return "<wrong entry: " + path.toUtf8() + ">";
    }
    return listed.isEmpty() ? "<list ok>"
                            : "<listed, not there: " + listed.firstKey().toUtf8() + ">";
}

// The game folder, its file list checked (shown as "<list ok>" when right).
LKTree gameTree(const QString& gameDir, const QString& uuid = "b-uuid")
{
    // The list holds times and inodes that change from run to run, so a test cannot spell out its
    // text. Its content is replaced by the verdict of listCheck(). When there is no list the name
    // stays absent, and a tree that expects "<list ok>" does not match.
    LKTree tree = lkReadTree(gameDir);
    if (tree.contains(lkFileListName))
        tree.insert(lkFileListName, listCheck(gameDir, uuid));
    return tree;
}

} // namespace

void TestInstaller::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Only tmp is made. The base folder is left for the installation or the test to create.
    QVERIFY(QDir(m_dir->path()).mkpath("tmp"));
    m_zip = m_dir->filePath("tmp/bk-launcher-00000000-0000-0000-0000-000000000000.zip");
    m_where = lkLocation(m_dir->filePath("base"));
}

// The returned build has no published digest. A test that needs one sets sha256 itself, as
// publishedDigest() does.
LKBuild TestInstaller::publish(const Entries& entries)
{
    // QVERIFY returns without a value, so it cannot be used in a function that returns a build.
    // qFatal ends the run instead.
    if (!lkWriteZip(m_zip, entries))
        qFatal("cannot write the test archive");
    return {"macos", "b-uuid", "2026-10-18T08:24:00Z", "game.zip", QFileInfo(m_zip).size()};
}

LKBuild TestInstaller::publishBytes(const QByteArray& content)
{
    QFile file(m_zip);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write the test archive");
    // The size comes from content and not from the disk, because the file is still open here and
    // may hold unwritten data until it closes on return.
    return {"macos", "b-uuid", "2026-10-18T08:24:00Z", "game.zip", content.size()};
}

void TestInstaller::putPreviousGame()
{
    lkWriteTree(m_where.gameDir, previousGame);
}

void TestInstaller::firstInstallation()
{
    // A base folder that does not exist yet, several levels deep.
    m_where = lkLocation(m_dir->filePath("deep/er/base"));
    const LKBuild build = publish({
        LKZipEntry::makeFile("Boiskor.app/AppRun", "#!/bin/sh\necho gol\n", 0755),
        LKZipEntry::makeFile("Boiskor.app/data.txt", "pitch"),
        LKZipEntry::makeFile("readme.txt", "czytaj"),
    });
    QFile zipFile(m_zip);
    QVERIFY(zipFile.open(QIODevice::ReadOnly));
    // Has to be computed before the installation, which deletes the archive.
    const QString digest = QString::fromLatin1(
        QCryptographicHash::hash(zipFile.readAll(), QCryptographicHash::Sha256).toHex());
    zipFile.close();

    const LKInstallResult result = lkInstall(m_zip, build, m_where);

    QVERIFY2(result.record, qPrintable(result.error.description));
    // The build carried no digest, so the one in the record can only come from the archive itself.
    QCOMPARE(*result.record, (LKInstalled{"b-uuid", "2026-10-18T08:24:00Z", digest}));
    QVERIFY(QRegularExpression("^[0-9a-f]{64}$").match(*result.record->sha256).hasMatch());
    QCOMPARE(gameTree(m_where.gameDir),
             (LKTree{{".launcher.json", recordText("b-uuid", "2026-10-18T08:24:00Z", digest)},
                     {lkFileListName, "<list ok>"},
                     {"Boiskor.app", "<dir>"},
                     {"Boiskor.app/AppRun", "#!/bin/sh\necho gol\n"},
                     {"Boiskor.app/data.txt", "pitch"},
                     {"readme.txt", "czytaj"}}));
    // The 0755 from the archive has to reach the disk, while data.txt beside it must not become
    // executable.
    QVERIFY(QFileInfo(QDir(m_where.appPath).filePath("AppRun")).isExecutable());
    QVERIFY(!QFileInfo(QDir(m_where.appPath).filePath("data.txt")).isExecutable());
    // The launcher's working folders must be gone after a success, not just emptied.
    QCOMPARE(topLevel(m_where.baseDir), QStringList({"Boiskor"}));
    // Reads the record back from disk, which has to give the same value as the one returned.
    QCOMPARE(lkLoadInstalled(m_where), result.record);
    QVERIFY(!QFile::exists(m_zip));
}

void TestInstaller::update_data()
{
    // With exchange the two folders trade places. With moves the previous game is first set aside
    // and the new one then moved in, which leaves a moment without a game folder. Both must end
    // the same way.
    QTest::addColumn<LKSwapMode>("mode");
    QTest::newRow("exchange") << LKSwapMode::exchange;
    QTest::newRow("moves") << LKSwapMode::moves;
}

void TestInstaller::update()
{
    QFETCH(LKSwapMode, mode);
    putPreviousGame();
    const LKBuild build = publish({LKZipEntry::makeFile("Boiskor.app/AppRun", "new game", 0755)});

    LKInstallControl control;
    control.swapMode = mode;
    const LKInstallResult result = lkInstall(m_zip, build, m_where, control);

    QVERIFY2(result.record, qPrintable(result.error.description));
    // Nothing of the previous folder is carried over, the player's files included.
    QCOMPARE(gameTree(m_where.gameDir),
             (LKTree{{".launcher.json", lkEncodeInstalled(*result.record)},
                     {lkFileListName, "<list ok>"},
                     {"Boiskor.app", "<dir>"},
                     {"Boiskor.app/AppRun", "new game"}}));
    QCOMPARE(topLevel(m_where.baseDir), QStringList({"Boiskor"}));
    QVERIFY(!QFile::exists(m_zip));
}

void TestInstaller::contentRoot_data()
{
    QTest::addColumn<Entries>("entries");
    QTest::addColumn<LKTree>("expected"); // the game folder, record left out
    const LKZipEntry app = LKZipEntry::makeFile("Boiskor.app/AppRun", "run", 0755);

    // The application is already at the top, so nothing is stripped and __MACOSX is installed like
    // any other folder.
    QTest::newRow("application and __MACOSX at the top")
        << Entries{app, LKZipEntry::makeFile("__MACOSX/Boiskor.app/._AppRun", "fork")}
        << LKTree{{"Boiskor.app", "<dir>"},
                  {"Boiskor.app/AppRun", "run"},
                  {"__MACOSX", "<dir>"},
                  {"__MACOSX/Boiskor.app", "<dir>"},
                  {"__MACOSX/Boiskor.app/._AppRun", "fork"}};
    // __MACOSX does not count when a single wrapping folder is looked for, so "Boiskor
    // 1.2/notes.txt" becomes notes.txt. What lies outside the wrapper is dropped, __MACOSX
    // included.
    QTest::newRow("wrapping folder and __MACOSX")
        << Entries{LKZipEntry::makeFile("Boiskor 1.2/Boiskor.app/AppRun", "run", 0755),
                   LKZipEntry::makeFile("Boiskor 1.2/notes.txt", "n"),
                   LKZipEntry::makeFile("__MACOSX/Boiskor 1.2/._notes.txt", "fork")}
        << LKTree{{"Boiskor.app", "<dir>"}, {"Boiskor.app/AppRun", "run"}, {"notes.txt", "n"}};
    // Boiskor.app at the top settles the root, so a second entry beside it does no harm and is
    // kept.
    QTest::newRow("application with a hidden file beside it")
        << Entries{app, LKZipEntry::makeFile(".DS_Store", "ds")}
        << LKTree{{"Boiskor.app", "<dir>"}, {"Boiskor.app/AppRun", "run"}, {".DS_Store", "ds"}};
    // The application may be a plain file: only its name at the root matters.
    QTest::newRow("application as a single file")
        << Entries{LKZipEntry::makeFile("Boiskor.app", "#!/bin/sh\n", 0755)}
        << LKTree{{"Boiskor.app", "#!/bin/sh\n"}};
    // The archive's own record must not make the launcher write through a link.
    QTest::newRow("record name taken by a link")
        << Entries{app, LKZipEntry::makeLink(".launcher.json", "Boiskor.app/AppRun")}
        << LKTree{{"Boiskor.app", "<dir>"}, {"Boiskor.app/AppRun", "run"}};
    // The file list is the launcher's too: an archive's own is replaced, never listed.
    QTest::newRow("file list name taken by a link")
        << Entries{app, LKZipEntry::makeLink(".launcher-files.json", "Boiskor.app/AppRun")}
        << LKTree{{"Boiskor.app", "<dir>"}, {"Boiskor.app/AppRun", "run"}};
    // Once the wrapper is stripped, the archive's two "{}" files land on the launcher's own names.
    // Both have to be replaced by what the launcher writes. The deep file with mode 0600 shows
    // that the list covers nested folders and takes each file's own mode.
    QTest::newRow("file list and record inside a wrapping folder")
        << Entries{LKZipEntry::makeFile("Boiskor/Boiskor.app/AppRun", "run", 0755),
                   LKZipEntry::makeFile("Boiskor/.launcher-files.json", "{}"),
                   LKZipEntry::makeFile("Boiskor/.launcher.json", "{}"),
                   LKZipEntry::makeFile("Boiskor/data/deep/level.bin", "1234", 0600)}
        << LKTree{{"Boiskor.app", "<dir>"},
                  {"Boiskor.app/AppRun", "run"},
                  {"data", "<dir>"},
                  {"data/deep", "<dir>"},
                  {"data/deep/level.bin", "1234"}};
}

void TestInstaller::contentRoot()
{
    QFETCH(Entries, entries);
    QFETCH(LKTree, expected);
    const LKInstallResult result = lkInstall(m_zip, publish(entries), m_where);
    QVERIFY2(result.record, qPrintable(result.error.description));
    // The record contains the digest of the archive, which differs from row to row, so it is added
    // here and not in the table.
    expected.insert(".launcher.json", lkEncodeInstalled(*result.record));
    expected.insert(lkFileListName, "<list ok>");
    QCOMPARE(gameTree(m_where.gameDir), expected);
    QCOMPARE(topLevel(m_where.baseDir), QStringList({"Boiskor"}));
    QVERIFY(!QFile::exists(m_zip));
}

void TestInstaller::failureKeepsPreviousGame_data()
{
    QTest::addColumn<Entries>("entries");       // the archive, or
    QTest::addColumn<QByteArray>("rawArchive"); // these bytes when entries is empty
    QTest::addColumn<qint64>("sizeChange");     // added to the real size when published
    QTest::addColumn<bool>("publishZero");      // published size 0
    QTest::addColumn<LKError>("expected");

    // The whole error is compared, so these texts must match the launcher's messages to the
    // letter.
    const LKError wrongSize = lkFail("Pobrany plik ma zły rozmiar. Spróbuj ponownie.");
    const LKError unpack = lkFail("Nie udało się rozpakować paczki z grą.");
    const LKError noApp = lkFail("W paczce nie ma pliku Boiskor.app.");
    const LKZipEntry app = LKZipEntry::makeFile("Boiskor.app/AppRun", "new game", 0755);

    // The published size is one byte more than the file has.
    QTest::newRow("size mismatch")
        << Entries{app} << QByteArray() << qint64(1) << false << wrongSize;
    // Zero is not taken as "size unknown": the file's real size can be read and differs from it.
    QTest::newRow("published 0, readable size")
        << Entries{app} << QByteArray() << qint64(0) << true << wrongSize;
    // Published with its true size, so it passes the size check and fails only when it is opened
    // as an archive.
    QTest::newRow("not a zip") << Entries{} << QByteArray("<html>502 Bad Gateway</html>")
                               << qint64(0) << false << unpack;
    QTest::newRow("no application") << Entries{LKZipEntry::makeFile("readme.txt", "r")}
                                    << QByteArray() << qint64(0) << false << noApp;
    // The only entry at the top is a folder, as a wrapper would be, but there is no Boiskor.app
    // inside it.
    QTest::newRow("single other .app folder")
        << Entries{LKZipEntry::makeFile("Other.app/AppRun", "x", 0755)} << QByteArray() << qint64(0)
        << false << noApp;
    // Unlike __MACOSX, another entry beside the wrapper counts. There are two entries at the top,
    // so the wrapper is not stripped and no application is found at the root.
    QTest::newRow("wrapping folder and a hidden entry")
        << Entries{LKZipEntry::makeFile("Game/Boiskor.app/AppRun", "x", 0755),
                   LKZipEntry::makeFile(".hidden", "h")}
        << QByteArray() << qint64(0) << false << noApp;
    // The sound entry comes first, so part of the archive may already be unpacked when the bad
    // path is met. The previous game must still be untouched.
    QTest::newRow("path traversal")
        << Entries{app, LKZipEntry::makeFile("../Boiskor/Boiskor.app/AppRun", "hijacked")}
        << QByteArray() << qint64(0) << false << unpack;
    // The link alone points outside, and the next entry tries to write through it onto the
    // player's file in the previous game.
    QTest::newRow("link out of the archive")
        << Entries{app, LKZipEntry::makeLink("game", "../Boiskor"),
                   LKZipEntry::makeFile("game/saves/mine.txt", "hijacked")}
        << QByteArray() << qint64(0) << false << unpack;
    // Inside the archive, but outside the game folder once the wrapper is stripped.
    QTest::newRow("link out of the wrapper folder")
        << Entries{LKZipEntry::makeFile("Game/Boiskor.app/AppRun", "x", 0755),
                   LKZipEntry::makeLink("Game/up", "../outside-target")}
        << QByteArray() << qint64(0) << false << unpack;
}

void TestInstaller::failureKeepsPreviousGame()
{
    QFETCH(Entries, entries);
    QFETCH(QByteArray, rawArchive);
    QFETCH(qint64, sizeChange);
    QFETCH(bool, publishZero);
    QFETCH(LKError, expected);

    putPreviousGame();
    LKBuild build = entries.isEmpty() ? publishBytes(rawArchive) : publish(entries);
    // With publishZero set, sizeChange has no effect.
    build.sizeBytes = publishZero ? 0 : build.sizeBytes + sizeChange;

    const LKInstallResult result = lkInstall(m_zip, build, m_where);

    QCOMPARE(result.record, std::nullopt);
    QCOMPARE(result.error, expected);
    // Compares the whole tree, so a file added to the previous game shows as well as one changed
    // or lost.
    QCOMPARE(lkReadTree(m_where.gameDir), previousGame);
    // Nothing beside the game folder: no staging, new or old folder, nothing escaped.
    QCOMPARE(topLevel(m_where.baseDir), QStringList({"Boiskor"}));
    // One level further up, where an entry that climbed out of the base folder could have landed.
    QCOMPARE(topLevel(m_dir->path()), QStringList({"base", "tmp"}));
    QVERIFY(!QFile::exists(m_zip));
}

void TestInstaller::publishedDigest_data()
{
    // The texts "real" and "other" stand for digests that are only known once the archive is
    // written. publishedDigest() puts in the values.
    QTest::addColumn<QString>("published"); // "real", "other" or "none"
    QTest::addColumn<QString>("handed");    // the download's digest: "", "real" or "other"
    QTest::addColumn<bool>("installs");

    QTest::newRow("published, hashed here") << "real"
                                            << "" << true;
    QTest::newRow("published, from the download") << "real"
                                                  << "real" << true;
    // Without a published digest there is nothing to compare with, so the archive is accepted.
    QTest::newRow("none published") << "none"
                                    << "" << true;
    QTest::newRow("other published, hashed here") << "other"
                                                  << "" << false;
    QTest::newRow("other published, from the download") << "other"
                                                        << "real" << false;
    // The archive on disk does match the published digest here, yet the differing one from the
    // download is enough to refuse it.
    QTest::newRow("download saw other bytes") << "real"
                                              << "other" << false;
}

void TestInstaller::publishedDigest()
{
    QFETCH(QString, published);
    QFETCH(QString, handed);
    QFETCH(bool, installs);

    putPreviousGame();
    LKBuild build = publish({LKZipEntry::makeFile("Boiskor.app/AppRun", "new game", 0755)});
    QFile zip(m_zip);
    QVERIFY(zip.open(QIODevice::ReadOnly));
    const QString real =
        QCryptographicHash::hash(zip.readAll(), QCryptographicHash::Sha256).toHex();
    zip.close();
    // Changes the first digit only: a leading 0 becomes 1, and another digit becomes 0. The result
    // is still 64 hex digits but never equals the real digest.
    const QString other = QString(real).replace(0, 1, real.startsWith('0') ? "1" : "0");
    if (published != "none")
        build.sha256 = published == "real" ? real : other;

    LKInstallControl control;
    // The download hands its digest over in whichever case it wrote it.
    control.sha256 = handed == "real" ? real.toUpper() : handed == "other" ? other : QString();
    QStringList points;
    // Notes the names of the points passed, so that the test can tell how far a refused
    // installation got.
    control.testStop = [&](const char* point) { points.append(point); };
    const LKInstallResult result = lkInstall(m_zip, build, m_where, control);

    QVERIFY(!QFile::exists(m_zip));
    if (installs) {
        QVERIFY2(result.record, qPrintable(result.error.description));
        // The record keeps the digest in lower case, also in the row where the download handed it
        // over in capitals.
        QCOMPARE(result.record->sha256, std::optional(real));
        QCOMPARE(lkReadTree(m_where.gameDir).value("Boiskor.app/AppRun"), "new game");
        return;
    }
    QCOMPARE(result.record, std::nullopt);
    QCOMPARE(result.error, lkFail("Pobrana paczka nie zgadza się z opublikowaną sumą SHA-256."));
    // The refusal has to come before unpacking starts, not after the files have been written.
    QVERIFY(!points.contains("before-unpack"));
    QCOMPARE(lkReadTree(m_where.gameDir), previousGame);
    QCOMPARE(topLevel(m_where.baseDir), QStringList({"Boiskor"}));
    QCOMPARE(topLevel(m_dir->path()), QStringList({"base", "tmp"}));
    QCOMPARE(topLevel(m_dir->filePath("tmp")), QStringList());
}

void TestInstaller::baseFolderBlocked()
{
    // A file where the base folder's parent should be; also: an unreadable size (missing
    // archive) passes the size check only when the published size is 0.
    QVERIFY(QFile(m_dir->filePath("file")).open(QIODevice::WriteOnly));
    // The path runs through a regular file, so the base folder cannot be created and the system
    // answers ENOTDIR.
    m_where = lkLocation(m_dir->filePath("file/base"));
    LKInstallResult result =
        lkInstall(m_zip, publish({LKZipEntry::makeFile("Boiskor.app", "x")}), m_where);
    QCOMPARE(result.error, lkFolderError(ENOTDIR, m_where.baseDir));
    QVERIFY(!QFile::exists(m_zip));

    // The first call deleted the archive, so its size cannot be read now. The base folder is still
    // blocked, yet the error expected is the one for the missing archive: it is met first.
    LKBuild build{"macos", "b", "t", "f", 0};
    result = lkInstall(m_zip, build, m_where);
    QCOMPARE(result.error, lkPosixError(ENOENT, m_zip));
}

// Puts all three working folders of an interrupted run beside a sound game. The installation must
// clear them without mixing "partial/file" or the half written application into the new game.
void TestInstaller::leftoversRemoved()
{
    putPreviousGame();
    lkWriteTree(m_where.stagingDir, {{"partial/file", "p"}});
    lkWriteTree(m_where.newDir, {{"Boiskor.app/AppRun", "half"}});
    lkWriteTree(m_where.oldDir, {{"Boiskor.app/AppRun", "older"}});
    const LKBuild build = publish({LKZipEntry::makeFile("Boiskor.app/AppRun", "new", 0755)});

    const LKInstallResult result = lkInstall(m_zip, build, m_where);

    QVERIFY2(result.record, qPrintable(result.error.description));
    QCOMPARE(topLevel(m_where.baseDir), QStringList({"Boiskor"}));
    QCOMPARE(lkReadTree(m_where.gameDir).value("Boiskor.app/AppRun"), QByteArray("new"));
}

void TestInstaller::swap_data()
{
    QTest::addColumn<LKSwapMode>("mode");
    QTest::addColumn<bool>("gamePresent");
    QTest::addColumn<bool>("newPresent");
    // No value means that there must be no game folder at all afterwards.
    QTest::addColumn<std::optional<QByteArray>>("expectedGame"); // AppRun afterwards
    QTest::addColumn<bool>("ok");
    const std::optional<QByteArray> previous("old game"), fresh("new game");
    QTest::newRow("exchange") << LKSwapMode::exchange << true << true << fresh << true;
    QTest::newRow("moves") << LKSwapMode::moves << true << true << fresh << true;
    QTest::newRow("no game yet") << LKSwapMode::exchange << false << true << fresh << true;
    // The second move fails: the previous game goes back where it was.
    QTest::newRow("moves, second move fails")
        << LKSwapMode::moves << true << false << previous << false;
    // The exchange has no partner, so it must fail and leave the game where it is.
    QTest::newRow("exchange, new folder missing")
        << LKSwapMode::exchange << true << false << previous << false;
    QTest::newRow("no game, new folder missing")
        << LKSwapMode::moves << false << false << std::optional<QByteArray>() << false;
}

void TestInstaller::swap()
{
    QFETCH(LKSwapMode, mode);
    QFETCH(bool, gamePresent);
    QFETCH(bool, newPresent);
    QFETCH(std::optional<QByteArray>, expectedGame);
    QFETCH(bool, ok);

    if (gamePresent)
        putPreviousGame();
    if (newPresent)
        lkWriteTree(m_where.newDir, {{"Boiskor.app/AppRun", "new game"}});

    LKError error;
    // Calls the swap directly, without an archive. This way newDir can be missing, which an
    // installation that has just unpacked would not meet.
    QCOMPARE(lkSwapFolders(m_where.newDir, m_where.gameDir, m_where.oldDir, mode, &error), ok);
    if (ok)
        lkRemoveItem(m_where.oldDir); // as the installation does once the swap is done

    if (expectedGame)
        QCOMPARE(lkReadTree(m_where.gameDir).value("Boiskor.app/AppRun"), *expectedGame);
    else
        QVERIFY(!lkEntryExists(m_where.gameDir));
    // After a failed swap the whole previous game must be back, not just its application. The
    // comparison is false when expectedGame has no value.
    if (expectedGame == QByteArray("old game"))
        QCOMPARE(lkReadTree(m_where.gameDir), previousGame);
    // In a failed row the missing new folder is what must be reported, even when the previous game
    // had already been moved aside and back.
    if (ok)
        QCOMPARE(topLevel(m_where.baseDir), QStringList({"Boiskor"}));
    else
        QCOMPARE(error, lkPosixError(ENOENT, m_where.newDir));
    // Holds for failures too: the previous game must not stay behind under the old folder's name.
    QVERIFY(!lkEntryExists(m_where.oldDir));
}

// A folder at the game's name is replaced only if it looks like a game or is empty. Files that
// belong to somebody else have to stop the installation.
void TestInstaller::foreignGameFolder_data()
{
    QTest::addColumn<LKTree>("game"); // what sits at the game folder's name beforehand
    QTest::addColumn<bool>("replaced");
    QTest::newRow("the player's files")
        << LKTree{{"photos/summer.jpg", "jpg"}, {"notes.txt", "n"}} << false;
    // Hidden files are content too, so a folder with nothing else does not pass for an empty one.
    QTest::newRow("hidden files only") << LKTree{{".config", "c"}} << false;
    QTest::newRow("application only") << LKTree{{"Boiskor.app/AppRun", "old"}} << true;
    // The name of the record is enough. Its content here is "{}", without a uuid, and the folder
    // is replaced together with the saves in it.
    QTest::newRow("record only") << LKTree{{".launcher.json", "{}"}, {"saves/s", "s"}} << true;
    QTest::newRow("empty folder") << LKTree{} << true;
}

void TestInstaller::foreignGameFolder()
{
    QFETCH(LKTree, game);
    QFETCH(bool, replaced);
    // Needed for the row with an empty tree, where lkWriteTree has no file that would bring the
    // folder into being.
    QVERIFY(QDir().mkpath(m_where.gameDir));
    lkWriteTree(m_where.gameDir, game);
    // Read back instead of using game itself, since the table leaves out the folders that
    // lkReadTree reports as "<dir>".
    const LKTree before = lkReadTree(m_where.gameDir);
    const LKBuild build = publish({LKZipEntry::makeFile("Boiskor.app/AppRun", "new", 0755)});

    const LKInstallResult result = lkInstall(m_zip, build, m_where);

    QCOMPARE(bool(result.record), replaced);
    if (replaced) {
        QCOMPARE(lkReadTree(m_where.gameDir).value("Boiskor.app/AppRun"), QByteArray("new"));
    } else {
        QCOMPARE(result.error.domain, lkLauncherDomain);
        // The message has to name the folder, so that the player knows which one to change.
        QVERIFY2(result.error.description.contains("Wybierz inny folder") &&
                     result.error.description.contains(m_where.baseDir),
                 qPrintable(result.error.description));
        QCOMPARE(lkReadTree(m_where.gameDir), before);
    }
    QCOMPARE(topLevel(m_where.baseDir), QStringList({"Boiskor"}));
    QVERIFY(!QFile::exists(m_zip));
}

void TestInstaller::notEnoughSpace()
{
    // The base folder is the root of a small file system of its own, so the free space is known
    // and the message can be compared with its numbers.
    LKTmpfs disk(24 * 1024 * 1024);
    if (!disk.ready())
        return;
    m_where = lkLocation(disk.path());
    putPreviousGame();
    // 12 MB of content fit the disk, not with the margin the unpacking keeps.
    const LKBuild build = publish({LKZipEntry::makeFile("Boiskor.app/AppRun", "run", 0755),
                                   LKZipEntry::makeFile("data", QByteArray(12 << 20, 'd'))});
    // Needed: 12 MiB + 3 bytes of content, 4 KiB for each of the 2 entries, 1 % of the
    // content and 16 MiB: 29494152 bytes, 28 MB. Free: the 24 MiB less the previous game's
    // few blocks.

    const LKInstallResult result = lkInstall(m_zip, build, m_where);

    QCOMPARE(result.record, std::nullopt);
    // 29494152 bytes are 28.13 MiB and shown as 28, while a little less than 24 MiB is shown as
    // 24: both are rounded to the nearest whole number.
    QCOMPARE(result.error.description,
             QString("Za mało miejsca na dysku, by rozpakować grę: potrzeba 28 MB, wolne jest "
                     "24 MB (folder „%1”).")
                 .arg(disk.path()));
    QCOMPARE(lkReadTree(m_where.gameDir), previousGame);
    QCOMPARE(topLevel(m_where.baseDir), QStringList({"Boiskor"}));
}

void TestInstaller::fullDiskWhileUnpacking()
{
    // The same rule asks for about 20 MiB here: 4 MiB of content, the 16 MiB margin and some small
    // change. A disk of 40 MiB passes the space check, so the failure has to come from the
    // writing.
    LKTmpfs disk(40 * 1024 * 1024);
    if (!disk.ready())
        return;
    m_where = lkLocation(disk.path());
    putPreviousGame();
    const LKBuild build = publish({LKZipEntry::makeFile("Boiskor.app/AppRun", "run", 0755),
                                   LKZipEntry::makeFile("data", lkNoise(4 << 20))});
    // Something else fills the disk once the space was found sufficient.
    LKInstallControl control;
    const QString filler = QDir(disk.path()).filePath("filler");
    // A QVERIFY that fails in here leaves only the lambda. The failure is recorded, but the
    // installation goes on.
    control.testStop = [&](const char* point) {
        if (qstrcmp(point, "before-unpack") == 0)
            QVERIFY(lkFillDisk(filler, 1 << 20));
    };

    const LKInstallResult result = lkInstall(m_zip, build, m_where, control);

    QCOMPARE(result.record, std::nullopt);
    // This is the system's own error and not the message with the two sizes, which belongs to the
    // check made before unpacking.
    QCOMPARE(result.error, lkFolderError(ENOSPC, disk.path()));
    QCOMPARE(result.error.description,
             QString("Na dysku brakuje miejsca (folder „%1”).").arg(disk.path()));
    QCOMPARE(lkReadTree(m_where.gameDir), previousGame);
    // Only the test's filler is left beside the game: what had been unpacked must be removed after
    // the failure.
    QCOMPARE(topLevel(m_where.baseDir), QStringList({"Boiskor", "filler"}));
}

// Running out of inodes is a full disk too, wherever in the unpacking it happens.
void TestInstaller::fullDiskAtTheFileList()
{
    LKTmpfs disk(40 * 1024 * 1024);
    if (!disk.ready())
        return;
    m_where = lkLocation(disk.path());
    putPreviousGame();
    const LKBuild build = publish({LKZipEntry::makeFile("Boiskor.app/AppRun", "run", 0755)});
    // Unpacked, and then the disk is full: the list, written first, cannot be.
    LKInstallControl control;
    const QString filler = QDir(disk.path()).filePath("filler");
    // This point comes after the unpacking and before the swap, so the previous game is still in
    // its place when the list cannot be written.
    control.testStop = [&](const char* point) {
        if (qstrcmp(point, "before-record") == 0)
            QVERIFY(lkFillDisk(filler, 0));
    };

    const LKInstallResult result = lkInstall(m_zip, build, m_where, control);

    QCOMPARE(result.record, std::nullopt);
    // The same error as for a disk that fills up while unpacking, so the player reads the same
    // message in both cases.
    QCOMPARE(result.error, lkFolderError(ENOSPC, disk.path()));
    QCOMPARE(lkReadTree(m_where.gameDir), previousGame);
    QCOMPARE(topLevel(m_where.baseDir), QStringList({"Boiskor", "filler"}));
}

void TestInstaller::outOfInodesWhileUnpacking()
{
    // Unpacked, these take 27 inodes: 13 files, the 12 numbered folders, maps and Boiskor.app.
    // Many small entries make the inodes run out long before the bytes do.
    Entries entries{LKZipEntry::makeFile("Boiskor.app/AppRun", "run", 0755)};
    for (int i = 0; i < 12; ++i) {
        entries << LKZipEntry::makeFolder(QString("maps/%1/").arg(i))
                << LKZipEntry::makeFile(QString("maps/%1/map.dat").arg(i), "m");
    }
    const LKBuild build = publish(entries);
    // Kept in memory because each round's installation deletes the archive. It is written anew in
    // the loop, which saves building the zip twenty times.
    const QByteArray archive = [&] {
        QFile file(m_zip);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    // Each round leaves room for one inode more, so the shortage can strike at a folder in one
    // round and at a file in another. Even 20 spare inodes are fewer than the 27 needed, so every
    // round must fail.
    for (int spare = 1; spare <= 20; ++spare) {
        // The previous game and the launcher's folder take what is counted here.
        LKTmpfs disk(40 * 1024 * 1024, 8 + spare);
        if (!disk.ok())
            QSKIP(qPrintable("cannot mount a small file system here: " + disk.error()));
        m_where = lkLocation(disk.path());
        putPreviousGame();
        // Must hold the same bytes as before, since the build made from the first archive still
        // gives the size to check.
        QFile zip(m_zip);
        QVERIFY(zip.open(QIODevice::WriteOnly));
        zip.write(archive);
        zip.close();

        const LKInstallResult result = lkInstall(m_zip, build, m_where);

        QVERIFY2(!result.record, qPrintable(QString::number(spare)));
        // Whether a folder or a file could not be made, the error must be the same one. The number
        // of spare inodes is in the message to tell which round went wrong.
        QVERIFY2(result.error == lkFolderError(ENOSPC, disk.path()),
                 qPrintable(QString::number(spare) + ": " + result.error.description));
        QCOMPARE(lkReadTree(m_where.gameDir), previousGame);
        QCOMPARE(topLevel(m_where.baseDir), QStringList({"Boiskor"}));
    }
}

// The swap is the dividing line. A cancel before it has to leave the previous game as it was,
// while a later one comes too late and is ignored.
void TestInstaller::cancel_data()
{
    QTest::addColumn<QByteArray>("point"); // where the cancel flag is set
    QTest::addColumn<LKSwapMode>("mode");
    QTest::addColumn<bool>("completes");
    QTest::newRow("before unpacking")
        << QByteArray("before-unpack") << LKSwapMode::exchange << false;
    // Reached once per entry, so the flag is set while most of the archive is still packed.
    QTest::newRow("between entries") << QByteArray("entry") << LKSwapMode::exchange << false;
    QTest::newRow("before syncing") << QByteArray("before-sync") << LKSwapMode::exchange << false;
    // The swap has begun or is done: the installation completes.
    QTest::newRow("after the exchange")
        << QByteArray("after-exchange") << LKSwapMode::exchange << true;
    QTest::newRow("between the moves") << QByteArray("between-moves") << LKSwapMode::moves << true;
    QTest::newRow("after the swap") << QByteArray("after-swap") << LKSwapMode::moves << true;
}

void TestInstaller::cancel()
{
    QFETCH(QByteArray, point);
    QFETCH(LKSwapMode, mode);
    QFETCH(bool, completes);
    putPreviousGame();
    Entries entries;
    // Twenty entries leave plenty to unpack after the first one. The last, f19, is read at the end
    // to show that a completed installation is whole.
    for (int i = 0; i < 20; ++i)
        entries << LKZipEntry::makeFile(QString("Boiskor.app/f%1").arg(i), "new");
    const LKBuild build = publish(entries);
    LKInstallControl control;
    control.swapMode = mode;
    // Shared with the installation through control, so the hook can set it while lkInstall is
    // running.
    control.cancel = std::make_shared<std::atomic_bool>(false);
    int reached = 0;
    control.testStop = [&](const char* name) {
        // Both are compared as text. Only the first time at the point sets the flag, but further
        // ones are still counted.
        if (point == name && ++reached == 1)
            *control.cancel = true;
    };

    const LKInstallResult result = lkInstall(m_zip, build, m_where, control);

    // Shows two things: the point was reached at all, and in the row between entries the hook was
    // not called for a second entry once the flag was set.
    QCOMPARE(reached, 1);
    if (completes) {
        QVERIFY2(result.record, qPrintable(result.error.description));
        QCOMPARE(lkReadTree(m_where.gameDir).value("Boiskor.app/f19"), QByteArray("new"));
        QCOMPARE(lkLoadInstalled(m_where), result.record);
        // The previous game's removal is left to the next start.
        lkRecoverFolders(m_where);
    } else {
        QCOMPARE(result.error, lkInstallCancelled());
        // Cancelling has a code of its own, by which a caller can tell it from a failure.
        QCOMPARE(result.error.code, qint64(lkURLErrorCancelled));
        QCOMPARE(lkReadTree(m_where.gameDir), previousGame);
    }
    QCOMPARE(topLevel(m_where.baseDir), QStringList({"Boiskor"}));
    QVERIFY(!QFile::exists(m_zip));
}

// Each row describes the folders as an interruption at some moment would leave them. What decides
// is whether a game is in place and whether the old folder holds a complete one.
void TestInstaller::recovery_data()
{
    QTest::addColumn<bool>("game");               // a game folder with the current game
    QTest::addColumn<QString>("old");             // ".Boiskor-old": "", "complete" or "partial"
    QTest::addColumn<bool>("leftovers");          // staging and new folders
    QTest::addColumn<QByteArray>("expectedGame"); // AppRun afterwards; empty: no game
    QTest::newRow("nothing to do") << true << "" << false << QByteArray("current");
    QTest::newRow("interrupted unpacking") << true << "" << true << QByteArray("current");
    // The new game is already in place, so the old folder is of no more use and is removed.
    QTest::newRow("previous game not yet removed")
        << true << "complete" << false << QByteArray("current");
    // The previous game was set aside and the new one not yet moved in. The old folder goes back
    // to being the game, and the new folder is dropped although it is there.
    QTest::newRow("between the two moves") << false << "complete" << true << QByteArray("old");
    // The old folder has saves but neither application nor record, so it cannot be restored as a
    // game.
    QTest::newRow("no game, partial old folder") << false << "partial" << true << QByteArray();
    // There is nothing to return to, so the half made folders are removed and no game folder may
    // appear.
    QTest::newRow("first installation interrupted") << false << "" << true << QByteArray();
}

void TestInstaller::recovery()
{
    QFETCH(bool, game);
    QFETCH(QString, old);
    QFETCH(bool, leftovers);
    QFETCH(QByteArray, expectedGame);
    // A complete game has a readable record.
    const QByteArray record = R"({"uuid":"u","buildTime":"2026-10-12T12:32:00Z"})";
    if (game)
        lkWriteTree(m_where.gameDir,
                    {{"Boiskor.app/AppRun", "current"}, {".launcher.json", record}});
    if (old == "complete")
        lkWriteTree(m_where.oldDir, {{"Boiskor.app/AppRun", "old"}, {".launcher.json", record}});
    else if (old == "partial")
        lkWriteTree(m_where.oldDir, {{"saves/s", "s"}});
    if (leftovers) {
        lkWriteTree(m_where.stagingDir, {{"Boiskor.app/AppRun", "half"}});
        lkWriteTree(m_where.newDir, {{"Boiskor.app/AppRun", "new"}});
    }
    // Complete archives go, partial downloads kept for resuming stay; so do others' files.
    const QString temp = m_dir->filePath("tmp");
    // u-1.zip is a finished archive and must go. u-2.zip.part and the JSON beside it belong
    // together and have to stay as a pair, and so does the lock file.
    lkWriteTree(
        m_where.launcherDir,
        {{"lock", ""}, {"u-1.zip", "zip"}, {"u-2.zip.part", "part"}, {"u-2.zip.part.json", "{}"}});
    // In the shared temporary folder the name decides: the first has the launcher's prefix and
    // goes, the second does not and stays.
    lkWriteTree(temp, {{"bk-launcher-u-0.zip", "zip"}, {"other.zip", "not ours"}});

    lkRecoverAtStartup(m_where, temp);

    if (expectedGame.isEmpty())
        QVERIFY(!lkEntryExists(m_where.gameDir));
    else
        QCOMPARE(lkReadTree(m_where.gameDir).value("Boiskor.app/AppRun"), expectedGame);
    // The names are added in sorted order, as topLevel() returns them. The launcher's folder
    // stays, since it still holds the lock and the partial download.
    QStringList expectedTop{".Boiskor-launcher"};
    // Without a complete game in place, an old folder is never removed on a guess.
    if (old == "partial")
        expectedTop << ".Boiskor-old";
    if (!expectedGame.isEmpty())
        expectedTop << "Boiskor";
    QCOMPARE(topLevel(m_where.baseDir), expectedTop);
    QCOMPARE(topLevel(m_where.launcherDir),
             QStringList({"lock", "u-2.zip.part", "u-2.zip.part.json"}));
    QCOMPARE(topLevel(temp), QStringList({"other.zip"}));
}

// The previous game is ours to remove even when its folders were made read-only.
void TestInstaller::readOnlyPreviousGame()
{
    // Root may write to a folder whatever its mode says, so the test would pass without showing
    // anything.
    if (::geteuid() == 0)
        QSKIP("permissions do not bind root");
    putPreviousGame();
    // The empty name is the game folder itself. Entries of a folder without write permission
    // cannot be deleted, so the removal has to change the modes first.
    for (const QString& dir : {QString("Boiskor.app"), QString("saves"), QString()})
        QVERIFY(QFile::setPermissions(QDir(m_where.gameDir).filePath(dir),
                                      QFile::ReadOwner | QFile::ExeOwner));
    const LKBuild build = publish({LKZipEntry::makeFile("Boiskor.app/AppRun", "new game", 0755)});
    const LKInstallResult result = lkInstall(m_zip, build, m_where);
    QVERIFY2(result.record, qPrintable(result.error.description));
    QCOMPARE(lkReadTree(m_where.gameDir).value("Boiskor.app/AppRun"), QByteArray("new game"));
    // The old folder must really be gone, not left beside the game because it could not be
    // deleted.
    QCOMPARE(topLevel(m_where.baseDir), QStringList({"Boiskor"}));
}

void TestInstaller::bigFileChunks_data()
{
    // Stored and deflated entries give the same file, and the chunks must be those of the unpacked
    // bytes in both cases, never of the compressed ones.
    QTest::addColumn<bool>("deflate");
    QTest::newRow("stored") << false;
    QTest::newRow("deflated") << true;
}

// The whole archive's big files are listed with their chunks, cut from the bytes as they were
// unpacked (the list check compares them with the installed file's); smaller ones without.
void TestInstaller::bigFileChunks()
{
    QFETCH(bool, deflate);
    const QByteArray pack = lkNoise(12 << 20, 41);
    // The second file is one byte short of 8 MiB, 8388607 bytes, and must be listed without
    // chunks. The first has 12 MiB and must have them.
    const LKBuild build = publishBytes(
        lkRawZip({{.path = "Boiskor.app/level.pak", .content = pack, .deflate = deflate},
                  {.path = "Boiskor.app/under.pak", .content = lkNoise((8 << 20) - 1, 42)}}));

    const LKInstallResult result = lkInstall(m_zip, build, m_where);

    QVERIFY2(result.record, qPrintable(result.error.description));
    // A wrong cut shows up here as "<chunks of ...>" with both counts, since listCheck() cuts the
    // installed file again on its own.
    QCOMPARE(listCheck(m_where.gameDir, "b-uuid"), QByteArray("<list ok>"));
    const std::optional<LKFileList> list = lkReadFileList(m_where.gameDir);
    QVERIFY(list);
    QStringList chunked;
    for (const LKListedFile& file : list->files) {
        if (!file.chunks.isEmpty())
            chunked << file.path;
    }
    // The list check would also pass if it and the launcher both left out chunks altogether.
    // Naming the file that must have them rules that out.
    QCOMPARE(chunked, QStringList{"Boiskor.app/level.pak"});
}

QTEST_GUILESS_MAIN(TestInstaller)
#include "tst_installer.moc"
