#pragma once

#include <QString>

// An error as the launcher reports it: where it came from, a code, and a Polish text for
// the status note. The launcher's own errors use the domain "Launcher"; transfer errors
// keep the URL-loading codes the rest of the code relies on (-999 for a cancelled transfer).
struct LKError
{
    QString domain;
    qint64 code = 0;
    QString description;

    friend bool operator==(const LKError&, const LKError&) = default;
};

inline const QString lkLauncherDomain = QStringLiteral("Launcher");
inline const QString lkURLErrorDomain = QStringLiteral("NSURLErrorDomain");
inline const QString lkPOSIXErrorDomain = QStringLiteral("NSPOSIXErrorDomain");

// URL-loading codes used by the launcher.
enum LKURLErrorCode : qint64 {
    lkURLErrorUnknown = -1,
    lkURLErrorCancelled = -999,
    lkURLErrorBadURL = -1000,
    lkURLErrorTimedOut = -1001,
    lkURLErrorCannotFindHost = -1003,
    lkURLErrorCannotConnectToHost = -1004,
    lkURLErrorNetworkConnectionLost = -1005,
    lkURLErrorNotConnectedToInternet = -1009,
    lkURLErrorSecureConnectionFailed = -1200,
    lkURLErrorServerCertificateUntrusted = -1202,
    lkURLErrorCannotCreateFile = -3000,
    lkURLErrorCannotWriteToFile = -3003,
};

// A URL-loading error with its Polish text; the same code always reads the same.
LKError lkURLError(LKURLErrorCode code);

// Codes of the launcher's own errors.
enum LKLauncherErrorCode : qint64 {
    lkErrorUnexpectedResponse = 1,
    lkErrorBadStatus = 2,
    lkErrorInstall = 3,
};

LKError lkLauncherError(qint64 code, const QString& description);

// An error of the operating system (errno), with a Polish description naming the file
// when one is given.
LKError lkPosixError(int errnum, const QString& path = {});
