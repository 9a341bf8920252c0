#pragma once

#include "error.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

// Starts the game application detached, with its folder as working folder. appPath is an
// executable file or an application folder holding an executable "AppRun". The game gets
// the player's environment (lkPlayerEnvironment), /dev/null for its standard streams and a
// session of its own. The completion
// runs later on the main thread: nothing on success, otherwise an error with a Polish text.
// It is dropped when context is destroyed first.
void lkLaunchApplication(const QString& appPath, QObject* context,
                         std::function<void(const std::optional<LKError>&)> completion);
