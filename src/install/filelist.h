#pragma once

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
    QString sha256; // hex
    quint32 mode = 0;
    qint64 mtimeNs = 0; // after writing
    quint64 inode = 0;

    friend bool operator==(const LKListedFile&, const LKListedFile&) = default;
};

// The list of the files an installation wrote, kept inside the game folder.
struct LKFileList
{
    QString uuid;
    QList<LKListedFile> files;

    friend bool operator==(const LKFileList&, const LKFileList&) = default;
};
