#pragma once

#include "platform/error.h"

#include <QString>
#include <optional>

// SHA-256 of a file's content as 64 lower-case hexadecimal digits. Reads in 1 MiB chunks,
// so memory use does not grow with the file.
std::optional<QString> lkSha256File(const QString& path, LKError* error);
