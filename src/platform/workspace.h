#pragma once

#include "error.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

// How a started game ended, or that the launcher left while it still ran.
struct LKGameExit
{
    enum class How { exited, signalled, stillRunning };
    qint64 pid = 0;
    How how = How::exited;
    int code = 0; // the exit code, or the signal's number
};

// One English log line: "Game (pid 42) exited with code 3", "… was ended by signal 11
// (SIGSEGV)", "Launcher quits while the game (pid 42) still runs; its exit status stays
// unknown".
QString lkGameExitText(const LKGameExit& exit);

// Starts the game application detached, with its folder as working folder. appPath is an
// executable file or an application folder holding an executable "AppRun". The game gets
// the player's environment (lkPlayerEnvironment), /dev/null for its standard streams and a
// session of its own; it runs on when the launcher ends. The completion runs later on the
// main thread: nothing on success, otherwise an error with a Polish text. It is dropped
// when context is destroyed first.
// exited (optional) runs on the main thread when the game ends while context lives, or
// once with How::stillRunning when context is destroyed while the game runs on. Called on
// context's thread, which watches the game.
void lkLaunchApplication(const QString& appPath, QObject* context,
                         std::function<void(const std::optional<LKError>&)> completion,
                         std::function<void(const LKGameExit&)> exited = {});

// The pid of a process already running this application: its executable is the
// application's program, or lies inside the application folder (an AppDir's AppRun often
// starts a program of its own). 0 when none runs; always 0 on macOS, where open(1) brings a
// running application to the front instead of starting it again.
qint64 lkRunningApplication(const QString& appPath);
