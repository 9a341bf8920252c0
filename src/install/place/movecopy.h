#pragma once

#include "install/place/teststop.h"
#include "platform/error.h"

#include <QString>
#include <functional>
#include <optional>

// Copies the folder source to target (made here; nothing may stand there) with everything
// in it: folders with their modes and times, files with their bytes, modes and times, links
// as links (never followed). Both sides are walked through descriptors opened without
// following links. Anything else (a FIFO, a socket) is left out. Each file's size is
// checked once written. progress gets the bytes copied of total; testStop "move-file" after
// each file. The error names the folder that failed; the partial copy is the caller's.
std::optional<LKError> lkCopyTree(const QString& source, const QString& target, qint64 total,
                                  const std::function<void(qint64 done, qint64 total)>& progress,
                                  const LKTestStop& testStop);
