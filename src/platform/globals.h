#pragma once

#include <QString>

// File name of the game application inside the game folder.
inline const QString gameBundleName = QStringLiteral("Boiskor.app");
// Platform key a published build must carry to be chosen.
inline const QString gamePlatform = QStringLiteral("macos");
