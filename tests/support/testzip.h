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
    QString path;
    QByteArray content; // files only
    int mode = 0644;    // permission bits
    QString target;     // links only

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

// Writes a zip archive holding the entries in order. False when libarchive refuses.
bool lkWriteZip(const QString& zipPath, const QList<LKZipEntry>& entries);
