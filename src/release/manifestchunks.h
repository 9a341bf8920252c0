#pragma once

#include "platform/chunker.h"
#include "platform/error.h"
#include "platform/zipdirectory.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <optional>

// The chunker a manifest states: its name and limits. A manifest that states another one is
// not read.
QJsonObject lkChunkerJson();

// The chunks of a stored entry's data, read straight from the archive; the bytes must give
// sha256, the file's digest as read before. Nothing with the error otherwise.
std::optional<QList<LKChunk>> lkStoredEntryChunks(const QString& zip,
                                                  const LKZipDirectoryEntry& entry,
                                                  const QString& sha256, LKError* error);
