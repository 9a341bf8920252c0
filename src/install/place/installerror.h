#pragma once

#include "platform/error.h"

#include <QString>

// An installation failure of the launcher's own (domain "Launcher", lkLauncherErrorInstallFailed).
LKError lkFail(const QString& message);

inline const QString lkDigestMismatchText =
    QStringLiteral("Pobrana paczka nie zgadza się z opublikowaną sumą SHA-256.");

// The error of an installation stopped by its cancel flag (the cancelled-transfer code).
LKError lkInstallCancelled();
