#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

// Whether an X display of this name answers; the window's own code supplies it (the X client
// library stays out of the core).
using LKDisplayProbe = std::function<bool(const QString& display)>;

// Why a window cannot open in this environment, in Polish, or nothing when it may: no
// display is named (DISPLAY, WAYLAND_DISPLAY) and no platform chosen (QT_QPA_PLATFORM), or
// none of the chosen platforms has a plugin in pluginFolders, or "xcb" is chosen without a
// DISPLAY, or the X display Qt would use does not answer the probe. Asked before Qt starts
// its platform, which would abort the process instead.
std::optional<QString> lkWindowProblem(const QProcessEnvironment& environment,
                                       const QStringList& pluginFolders,
                                       const LKDisplayProbe& xDisplayAnswers = {});
// The same for this process, with the folders Qt looks for platform plugins in.
std::optional<QString> lkWindowProblem(const LKDisplayProbe& xDisplayAnswers = {});
