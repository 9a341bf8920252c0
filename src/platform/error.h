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
    // English, for the log only: what failed and where (the file, the folder), beside the
    // domain and code; never shown to the player.
    QString detail = {};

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

// The launcher's own codes (domain "Launcher").
enum LKLauncherErrorCode : qint64 {
    // The server's answer could not be used (an index that does not decode).
    lkLauncherErrorUnexpectedResponse = 1,
    // The server answered a request with a status other than the one expected.
    lkLauncherErrorBadStatus = 2,
    // An installation (or a download that cannot become one) failed on its own terms.
    lkLauncherErrorInstallFailed = 3,
    // The release index's signature does not hold (see release/trust.h).
    lkLauncherErrorUntrusted = 4,
    // The system or the folder does not allow what was asked (no handler, a foreign folder).
    lkLauncherErrorRefused = 5,
    // Another launcher holds the base folder.
    lkLauncherErrorBusy = 6,
};

LKError lkLauncherError(qint64 code, const QString& description);

// An error of the operating system (errno), with a Polish description naming the file
// when one is given.
LKError lkPosixError(int errnum, const QString& path = {});

// The error for an English log line: its domain, its code, what the code means and the
// detail ("NSPOSIXErrorDomain 2 (ENOENT: No such file or directory) - /games/Boiskor"); the
// Polish description is left to the interface.
QString lkErrorLogText(const LKError& error);
