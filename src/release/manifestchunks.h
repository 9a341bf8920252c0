#pragma once

#include "platform/error.h"
#include "platform/zipdirectory.h"

#include <QJsonObject>
#include <QString>

struct LKManifestFile;

// The chunker a manifest states: its name and limits. A manifest that states another one is
// not read.
QJsonObject lkChunkerJson();

// Reads a stored entry's data straight from the archive into its file's chunks; the bytes
// must give the file's SHA-256 as digested before. False with the error otherwise.
bool lkChunkStoredEntry(const QString& zip, const LKZipDirectoryEntry& entry, LKManifestFile* file,
                        LKError* error);
