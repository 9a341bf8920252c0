#pragma once

#include <QProcessEnvironment>

// The environment the player started the launcher with. Captured first thing in main,
// before the launcher sets anything for itself (an off-screen platform, for instance), so
// that programs it starts for the player never inherit those settings. Capturing again
// replaces the earlier copy.
void lkCapturePlayerEnvironment();

// The captured environment; the process's current one when nothing was captured.
QProcessEnvironment lkPlayerEnvironment();
