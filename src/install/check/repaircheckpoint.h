#pragma once

#include "install/remotezip/entrycheckpoint.h"

#include <QByteArray>
#include <QString>
#include <optional>

// Where a repair can go on inside the file it was writing when it stopped (Quit, a dropped
// connection, a kill): the file's temporary copy is kept, and this names it, the archive it
// came from and the access point in the entry. One at a time, in the launcher's folder.
struct LKRepairCheckpoint
{
    QString uuid;         // the installed build the repair mended
    QByteArray validator; // the archive's ETag, else its Last-Modified
    quint64 archiveSize = 0;
    QString path;         // the listed file
    QString sha256;       // its listed SHA-256
    LKEntryCheckpoint at; // index: the entry; archiveHashState unused
};

// Replaces the checkpoint at path durably (a temporary file synced, then renamed). 0 or the
// errno.
int lkSaveRepairCheckpoint(const QString& path, const LKRepairCheckpoint& checkpoint);
// The checkpoint at path; nothing when it is missing, a link, damaged or not one.
std::optional<LKRepairCheckpoint> lkLoadRepairCheckpoint(const QString& path);
