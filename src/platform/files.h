#pragma once

#include "platform/error.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

// The names in an open folder (its descriptor stays open), all of them each time, without
// "." and ".."; empty when it cannot be read.
QList<QByteArray> lkEntriesOf(int dirFd);

// Whether any file-system entry exists at path, a dangling symbolic link included.
bool lkEntryExists(const QString& path);

// Whether the entry at path is a symbolic link (dangling or not).
bool lkIsLink(const QString& path);

// Removes whatever is at path: a folder with all it holds, or a file or symbolic link
// (never what a link points to). Folders are walked through descriptors opened without
// following links, and made writable first, so a read-only tree of ours still goes. True
// when nothing is left there.
bool lkRemoveItem(const QString& path);

// The bytes the files below path take (links not followed); for telling what a folder that
// could not be removed still holds.
qint64 lkItemBytes(const QString& path);

// Opens a folder of the launcher's own without following a link at its name: a descriptor,
// or -1 with errno (ELOOP for a link, ENOTDIR for anything but a folder).
int lkOpenOwnFolder(const QString& path);

// Removes from the folder (opened without following a link) every file (a FIFO included)
// whose name the predicate accepts; links and folders stay. False when the folder
// cannot be opened as one of ours.
bool lkRemoveOwnFiles(const QString& folder, const std::function<bool(const QString&)>& ours);

// Removes the file at path unless it is a link or a folder, through its folder opened as above.
void lkRemoveOwnFile(const QString& path);

// The bytes of a regular file of the launcher's own, read whole; nothing when it is missing,
// a link (never followed), anything but a regular file (a FIFO never blocks the open), larger
// than limit, or not read whole.
std::optional<QByteArray> lkReadOwnFile(const QString& path, qint64 limit);

// Writes all of data to fd, going on after interrupted and short writes. 0 or the errno.
int lkWriteAll(int fd, const char* data, size_t size);
// Copies the first size bytes of from to where to stands: copy_file_range (which a file
// system that shares blocks makes a reflink), else reads and writes. progress, when given, is
// told the bytes copied so far. 0 or the errno; EIO when from is not size bytes long (it
// changed while it was copied).
int lkCopyFileData(int from, int to, qint64 size,
                   const std::function<void(qint64 copied)>& progress = {});
// The same for size bytes of from at offset (its file offset stays), without the check of
// its length beyond them.
int lkCopyFileRange(int from, qint64 offset, int to, qint64 size,
                    const std::function<void(qint64 copied)>& progress = {});

// Writes content as a new file at path: whatever stands at the name goes first, so the write
// never follows a link planted there. Delayed write errors (a full disk on some file systems)
// surface from close. 0 or the errno.
int lkWriteNewFile(const QString& path, const QByteArray& content);

// Writes content under path by a temporary file in the same folder and a rename, so an
// existing name (a link included) is replaced and never written through; durable: the file
// and the rename reach the disk before it returns. 0 or the errno.
int lkWriteFileReplacing(const QString& path, const QByteArray& content, bool durable = false);

// Whether fileName is a temporary name of the write above ("." + name + "." + 12 hex digits +
// ".tmp"), of the given name or, when empty, of any: a kill inside the write leaves it.
bool lkIsReplacingTemporary(const QString& fileName, const QString& of = {});

// The refusal of a symbolic link found where the launcher keeps a folder or file of its own.
LKError lkLinkRefused(const QString& path);
