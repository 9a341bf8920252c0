#pragma once

#include "install/net/downloadtimings.h"
#include "install/net/retrypolicy.h"
#include "platform/error.h"
#include "platform/zipdirectory.h"

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <atomic>

// A remote archive whose central directory was read and judged before any entry is fetched.
struct LKStreamArchive
{
    // In the directory's order; names safe, methods stored or deflate, no entry overlapping
    // another or leaving the data area.
    QList<LKZipDirectoryEntry> entries;
    quint64 size = 0;            // the whole archive, as published
    quint64 directoryOffset = 0; // the entries' bytes end here
    // The archive's bytes from directoryOffset to its end, hashed last.
    QByteArray tail;
};

// What reading and judging a remote archive's central directory came to.
struct LKRemoteDirectory
{
    enum class Outcome {
        ready,    // the entries can be streamed
        fallback, // the server or the archive needs the whole-archive path
        refused,  // the archive is hostile or broken: not installed at all
        failed,   // the network failed after the retries, or a cancel
    };
    Outcome outcome = Outcome::fallback;
    LKStreamArchive archive;  // ready
    qint64 unpackedBytes = 0; // ready: the files' total as the directory lists them
    int entries = 0;
    // The validators of the answers, for If-Range on the later requests.
    QByteArray etag;
    QByteArray lastModified;
    LKError error; // refused or failed
    QString why;   // fallback and refused, for the log
};

// Judges a parsed directory of an archive of archiveSize bytes before anything is fetched:
// names and types as the extraction allows them, stored or deflate without encryption
// (anything else is a fallback), entries inside the data area before the directory and not
// overlapping (refused: overlapping entries are how zip bombs multiply), sizes that fit.
// Fills outcome, archive (without its tail), unpackedBytes, entries, error and why.
LKRemoteDirectory lkJudgeZipDirectory(const LKZipDirectory& directory, quint64 archiveSize);

// The directory of the archive at url, published with sizeBytes bytes: the tail by an
// explicit range (never a suffix range), the directory by a second one when the tail does
// not hold it, both answered with 206 and exactly the range asked for, under one validator;
// then judged as above. Retries a dropped connection or a busy server by the retry policy,
// telling onRetry when set. Blocks; for a worker thread.
LKRemoteDirectory lkFetchRemoteDirectory(const QUrl& url, qint64 sizeBytes,
                                         const LKDownloadTimings& timings,
                                         const std::atomic_bool* cancel = nullptr,
                                         const LKRetryNotice& onRetry = {});

// The most bytes of directory and end records fetched and held; a larger directory takes
// the whole-archive path.
inline constexpr quint64 lkRemoteDirectoryLimit = 64 * 1024 * 1024;
