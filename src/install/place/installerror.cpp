/*
 * Builds the two errors an installation reports: its own failure and a cancelled download.
 */
#include "install/place/installerror.h"

LKError lkFail(const QString& message)
{
    return lkLauncherError(lkLauncherErrorInstallFailed, message);
}

LKError lkInstallCancelled()
{
    return {lkURLErrorDomain, lkURLErrorCancelled, QStringLiteral("Pobieranie anulowane.")};
}
