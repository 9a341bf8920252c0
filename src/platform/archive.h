#pragma once

#include "platform/error.h"

#include <QString>

// Errors of the archive reader itself; failures of the disk keep their errno.
inline const QString lkArchiveErrorDomain = QStringLiteral("Archive");
enum LKArchiveErrorCode : qint64 {
    lkArchiveErrorMalformed = 1,
    lkArchiveErrorUnsafeEntry = 2,
};

// Unpacks a zip archive below destDir, which must exist. Entries that are absolute, hold
// ".." or empty path components, are neither files, folders nor links, or are links leading
// out of destDir make the whole extraction fail; nothing is ever written outside destDir.
// Permission bits (executable bits included) and times are kept. On failure, whatever was
// unpacked so far stays in destDir for the caller to remove.
bool lkExtractZip(const QString& zip, const QString& destDir, LKError* error);
