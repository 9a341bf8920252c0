#pragma once

#include "install/place/location.h"
#include "release/records.h"

#include <QByteArray>
#include <optional>

// The record file's text: one compact JSON object with the keys "uuid", "buildTime" and
// (when present) "sha256", in that order, without any whitespace.
QByteArray lkEncodeInstalled(const LKInstalled& record);

// Keys in any order, unknown keys ignored, a null "sha256" read as absent. Nothing when the
// text is not a JSON object, a required key is missing or a value has another type.
std::optional<LKInstalled> lkDecodeInstalled(const QByteArray& text);

// A record is a few short strings; anything as long as this is not one of ours.
inline constexpr qint64 lkLargestRecord = 64 * 1024 - 1;

// What is installed at the location: nothing when there is no entry at the application's
// path; the record file's content when it reads and decodes (a regular file, never through a
// link); otherwise the placeholder.
// The record file is never read when the application is missing.
std::optional<LKInstalled> lkLoadInstalled(const LKLocation& where);
