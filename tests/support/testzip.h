#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// One entry of a test archive. Names are written exactly as given, so tests can build the
// hostile archives ("../x", "/abs/x", links out of the tree) that the extraction must refuse.
struct LKZipEntry
{
    enum Kind { file, folder, symlink };

    Kind kind = file;
    QString path = {};
    QByteArray content = {}; // files only
    int mode = 0644;         // permission bits, set-id bits included
    QString target = {};     // links only
    qint64 repeat = 1;       // files only: the content this many times over, written in pieces

    static LKZipEntry makeFile(const QString& path, const QByteArray& content, int mode = 0644)
    {
        return {file, path, content, mode, {}};
    }
    static LKZipEntry makeFolder(const QString& path, int mode = 0755)
    {
        return {folder, path, {}, mode, {}};
    }
    static LKZipEntry makeLink(const QString& path, const QString& target)
    {
        return {symlink, path, {}, 0777, target};
    }
};

// CRC-32 as zip uses it, computed bit by bit: independent of the faster table and zlib
// versions under test.
quint32 lkBitwiseCrc32(const QByteArray& data);

// Writes a zip archive holding the entries in order. False when libarchive refuses.
bool lkWriteZip(const QString& zipPath, const QList<LKZipEntry>& entries);

// One entry of a zip written byte by byte, for archives that are wrong on purpose: the CRC
// and the sizes each header announces can be set apart from the real data. Named in rows
// with designated initialisers, `{.path = "Boiskor/", .mode = 040755}`, so a row says which
// of these it sets.
struct LKRawZipEntry
{
    QString path = {};
    QByteArray content = {};
    bool deflate = false;
    quint32 crcChange = 0;     // XORed into the real CRC in both headers
    qint64 localSize = -1;     // uncompressed size in the local header; -1: the real one
    qint64 centralSize = -1;   // the same in the central directory
    qint64 announcedSize = -1; // both headers, when set
    bool zip64 = false;        // sizes in the central directory's zip64 field
    quint32 mode = 0100644;    // type and permission bits in the external attributes
    // The local header alone, where it should disagree with the central directory.
    quint32 localCrcChange = 0;
    QString localPath = {};
    int localMethod = -1;
    qint64 localCompressedSize = -1;
    int level = 9; // of deflate
    // When set, the entry's deflate stream as it is (content: what it inflates to), for
    // streams zlib would not write.
    QByteArray deflated = {};
};

// The bytes of a zip archive holding the entries in order, made on Unix with each entry's
// mode (any file type: libarchive's own writer refuses FIFOs and devices); with zip64End, the
// directory is found through the zip64 end records.
QByteArray lkRawZip(const QList<LKRawZipEntry>& entries, bool zip64End = false);

// Bytes that no compression shrinks, the same for the same seed.
QByteArray lkNoise(qsizetype size, quint32 seed = 1);

// An AppRun that writes "started" into the file BOISKOR_TEST_MARKER names, when it is set.
extern const QByteArray lkMarkerAppRun;

// A build of the game as tests serve it, in archive order: the folders "Boiskor/" and
// "Boiskor/Boiskor.app/", the AppRun, the link, the map and the data files asked for, then the
// test's own files. The seed changes every made file's bytes but no size, so two seeds give
// archives of one size.
struct LKTestGame
{
    QByteArray appRun = "#!/bin/sh\n"; // Boiskor.app/AppRun, 0755; empty: files hold it
    bool startLink = false;            // Boiskor.app/start → AppRun
    qsizetype mapSize = 0;             // mapa.txt of one letter, deflated, 0640
    int dataFiles = 0;                 // dane/plik<i>.bin of noise, the odd ones 0600
    qsizetype dataSize = 0;
    int deflateEvery = 2; // data file i is deflated when i % deflateEvery == 0
    quint32 seed = 1;
    QList<LKRawZipEntry> files = {}; // paths below "Boiskor/"

    QList<LKRawZipEntry> entries() const;
    QByteArray zip() const { return lkRawZip(entries()); }
};
