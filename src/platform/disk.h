#pragma once

#include "platform/error.h"

#include <QString>
#include <optional>

// mkdir with all missing parents; 0 when the folder exists afterwards, otherwise the errno
// of the step that failed (ENOTDIR when a file stands in the way).
int lkMakePath(const QString& path);

// Bytes an unprivileged process may still write on the file system holding path; nothing
// when it cannot be asked.
std::optional<qint64> lkFreeBytes(const QString& path);

// Whether the file system holding path has no block or no inode left for an unprivileged
// process: libarchive does not always pass on the errno of a full disk.
bool lkNoRoomLeft(const QString& path);

// Flushes every file of the file system that holds folder to the disk (one call for a whole
// unpacked tree, much faster than a flush per file). 0 or the errno of the failure.
int lkSyncFileSystem(const QString& folder);

// Makes the folder's own entries (renames, new names) durable. 0 or the errno.
int lkSyncFolder(const QString& folder);

// An errno reported about a folder: the system's Polish text naming the whole folder. A
// folder of the kernel's own file systems (/proc, /sys…) is named as what it is instead: no
// game can be kept there, whatever the errno.
LKError lkFolderError(int errnum, const QString& folder);
// The name of the kernel's file system ("proc", "sysfs"…) that holds path (or its nearest
// existing parent) when it is one that keeps no files; empty otherwise.
QString lkPseudoFileSystem(const QString& path);
