#pragma once

#include <QString>

// File name of the game application inside the game folder.
inline const QString gameBundleName = QStringLiteral("Boiskor.app");
// Platform key a published build must carry to be chosen (a build setting).
inline const QString gamePlatform = QStringLiteral(LK_PLATFORM_KEY);

// The platform as the player's texts name it after "dla": "Linuksa", "macOS".
inline QString lkPlatformInText(const QString& key = gamePlatform)
{
    if (key == QLatin1String("linux"))
        return QStringLiteral("Linuksa");
    if (key == QLatin1String("macos"))
        return QStringLiteral("macOS");
    return key;
}
