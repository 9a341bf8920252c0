#pragma once

#include "platform/chunker.h"
#include "platform/error.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <optional>

// Errors of the archive reader itself; failures of the disk keep their errno.
inline const QString lkArchiveErrorDomain = QStringLiteral("Archive");
enum LKArchiveErrorCode : qint64 {
    lkArchiveErrorMalformed = 1,
    lkArchiveErrorUnsafeEntry = 2,
    // An entry's data disagrees with its header: bad CRC, truncated or longer data.
    lkArchiveErrorDamaged = 3,
    lkArchiveErrorCancelled = 4,
};

// One regular file of an archive as it was read (and written): its path below the folder it
// is unpacked into ('/'-separated), its size, CRC-32 and SHA-256 and the permission bits
// the archive gives it.
struct LKExtractedFile
{
    QString path;
    qint64 size = 0;
    quint32 crc32 = 0;
    LKSha256Digest sha256;
    quint32 mode = 0;
    QList<LKChunk> chunks = {}; // of a big file, when the writer cut them
};

// What the caller may change about a running extraction.
struct LKExtractControl
{
    // Checked between entries and between blocks of data; set from any thread.
    const std::atomic_bool* cancel = nullptr;
    // Called after each entry is complete on disk, with the count so far.
    std::function<void(int entries)> entryDone;
    // When set: each regular file's digests (and a big one's chunks), computed from the bytes
    // as they are written and handed over once the file is complete on disk (a hard link entry
    // repeats its target's).
    std::function<void(const LKExtractedFile& file)> fileDone;
};

// The total of the archive's entries as its central directory lists them.
struct LKZipContent
{
    qint64 bytes = 0; // uncompressed
    int entries = 0;
};
std::optional<LKZipContent> lkZipContent(const QString& zip, LKError* error);

// The components of an entry name relative to the folder it is unpacked into; nothing when
// the name could leave that folder (absolute, "..", empty components). "." components are
// dropped, so "./" gives the folder itself (an empty list).
std::optional<QStringList> lkEntryComponents(QString name);

// Whether a relative link target, read from the folder of the link whose components are
// given, stays inside the folder the archive is unpacked into (judged on the names alone).
bool lkLinkStaysInside(const QStringList& linkComponents, const QString& target);

// Unpacks a zip archive below destDir, which must exist. Entries that are absolute, hold
// ".." or empty path components, are neither files, folders nor links, or are links leading
// out of destDir make the whole extraction fail; nothing is ever written outside destDir.
// Permission bits (executable bits included) and times are kept. Any fault of an entry's
// data (a failed write, a bad CRC, a size other than the header's) fails it too; failures of
// the disk keep their errno (ENOSPC for a full disk). On failure, whatever was unpacked so
// far stays in destDir for the caller to remove.
bool lkExtractZip(const QString& zip, const QString& destDir, LKError* error,
                  const LKExtractControl& control = {});

// Reads every regular file of a zip archive without writing anything: the same names are
// refused as by lkExtractZip, and each entry's data must match the central directory.
// links, when given, receives each link's target by its path.
std::optional<QList<LKExtractedFile>> lkDigestZip(const QString& zip, LKError* error,
                                                  QHash<QString, QString>* links = nullptr);
