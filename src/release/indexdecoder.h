#pragma once

#include "release/records.h"

#include <QByteArray>
#include <optional>

// Decodes the release index from the server's UTF-8 JSON body. Any deviation from the
// format anywhere in the document gives nothing; there is no partial result.
std::optional<LKIndex> lkDecodeIndex(const QByteArray& body);
