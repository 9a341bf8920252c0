#pragma once

#include "install/remotezip/entrycheckpoint.h"

#include <QByteArray>
#include <QString>
#include <optional>

// Where the writing of one file can go on after it stopped (Quit, a dropped connection, a
// kill): the file written so far is kept, and this names it, the archive it came from and the
// access point in the entry. A repair keeps one in the launcher's folder, a chunk assembly
// one per file beside the stream's journal.
struct LKFileCheckpoint
{
    QString uuid;         // the build: the installed one a repair mends, or the new one
    QByteArray validator; // the archive's ETag, else its Last-Modified
    quint64 archiveSize = 0;
    QString path;         // the listed file
    QString sha256;       // its listed SHA-256, or the manifest's
    LKEntryCheckpoint at; // index: the entry; archiveHashState unused
};

// Replaces the checkpoint at path durably (a temporary file synced, then renamed). 0 or the
// errno.
int lkSaveFileCheckpoint(const QString& path, const LKFileCheckpoint& checkpoint);
// The checkpoint at path; nothing when it is missing, a link, damaged or not one.
std::optional<LKFileCheckpoint> lkLoadFileCheckpoint(const QString& path);
