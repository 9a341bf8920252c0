#pragma once

#include "platform/error.h"

#include <QString>
#include <QStringList>
#include <optional>

// Errors of the archive reader itself; failures of the disk keep their errno.
inline const QString lkArchiveErrorDomain = QStringLiteral("Archive");
enum LKArchiveErrorCode : qint64 {
    lkArchiveErrorMalformed = 1,
    lkArchiveErrorUnsafeEntry = 2,
};

// The components of an entry name relative to the destination; nothing when the name is
// absolute or holds ".." or empty components. "." components are dropped, so "./" is the
// destination itself (no components).
std::optional<QStringList> lkArchiveEntryParts(QString name);

// Whether a symbolic link's target, resolved from the folder of the link at linkComponents,
// stays inside the destination. Judged on the names alone; chains of links inside the tree
// are checked on disk after extraction.
bool lkArchiveLinkStaysInside(const QStringList& linkComponents, const QString& target);

// Unpacks a zip archive below destDir, which must exist. Entries that are absolute, hold
// ".." or empty path components, are neither files, folders nor links, or are links leading
// out of destDir make the whole extraction fail; nothing is ever written outside destDir.
// Permission bits (executable bits included) and times are kept. On failure, whatever was
// unpacked so far stays in destDir for the caller to remove.
bool lkExtractZip(const QString& zip, const QString& destDir, LKError* error);
