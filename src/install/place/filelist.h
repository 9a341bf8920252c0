#pragma once

#include "platform/chunker.h"
#include "platform/digest.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

// One file of an installed game as it was written, for checking and updating it later
// without reading it: git's index keeps the same stat data for the same reason.
struct LKListedFile
{
    QString path; // relative to the game folder, '/'-separated
    qint64 size = 0;
    quint32 crc32 = 0;
    LKSha256Digest sha256;
    quint32 mode = 0;
    qint64 mtimeNs = 0;         // after writing
    quint64 inode = 0;          // 0 when unknown
    QList<LKChunk> chunks = {}; // of a big file, when known

    friend bool operator==(const LKListedFile&, const LKListedFile&) = default;
};

// The list of the files an installation wrote, kept inside the game folder.
struct LKFileList
{
    QString uuid;
    QList<LKListedFile> files;

    friend bool operator==(const LKFileList&, const LKFileList&) = default;
};

// The list's file name inside the game folder, beside the record.
inline const QString lkFileListName = QStringLiteral(".launcher-files.json");

// Writes the list into the folder as a new file (whatever stands at its name goes first, so
// no link is followed). 0 or the errno.
int lkWriteFileList(const QString& gameDir, const LKFileList& list);

// The folder's list; nothing when it is missing, unreadable or not entirely sound (a format
// other than ours, an unsafe path, a digest of the wrong length…): then there is no list.
// Unknown keys are ignored.
std::optional<LKFileList> lkReadFileList(const QString& gameDir);

// The list's text: one JSON object, one file per line.
QByteArray lkEncodeFileList(const LKFileList& list);
std::optional<LKFileList> lkDecodeFileList(const QByteArray& text);

struct stat;

// A file's modification time in nanoseconds, as the list keeps it.
qint64 lkMtimeNs(const struct stat& st);
// Sets the file's stat data (mode, time, inode) to what st says of it now.
void lkTakeStatData(LKListedFile* file, const struct stat& st);

struct LKExtractedFile;

// The list of an unpacked game: the files the extraction reported (the last one of a path
// counts), found below prefix (the wrapper folder the game folder was taken from, with its
// '/', or empty) and still regular files of that size in gameDir, with their stat data now.
LKFileList lkListUnpacked(const QList<LKExtractedFile>& unpacked, const QString& prefix,
                          const QString& gameDir, const QString& uuid);
