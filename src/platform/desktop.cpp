/*
 * Hands a URL to the desktop and, when that fails, works out which reason to report. A missing
 * local path is ruled out beforehand, since openUrl tells only whether a handler was started. The
 * search for xdg-open waits until after a failure, so its absence does not stop a desktop that
 * opens URLs another way.
 */
#include "platform/desktop.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <cerrno>

std::optional<LKError> lkOpenURL(const QUrl& url)
{
    if (url.isLocalFile() && !QFileInfo::exists(url.toLocalFile()))
        return LKError{lkPOSIXErrorDomain, ENOENT,
                       QStringLiteral("Folder „%1” nie istnieje.")
                           .arg(QDir::toNativeSeparators(url.toLocalFile()))};
    if (QDesktopServices::openUrl(url))
        return std::nullopt;
#ifndef Q_OS_MACOS
    // The desktop's handler is reached through xdg-open unless a portal answers.
    if (QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty())
        return lkLauncherError(
            lkLauncherErrorRefused,
            QStringLiteral("Brak programu xdg-open — zainstaluj pakiet xdg-utils."));
#endif
    return lkLauncherError(lkLauncherErrorRefused,
                           url.isLocalFile()
                               ? QStringLiteral("System nie ma programu do otwierania folderów.")
                               : QStringLiteral("System nie ma domyślnej przeglądarki."));
}
