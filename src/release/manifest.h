#pragma once

#include "platform/chunker.h"
#include "platform/digest.h"
#include "platform/error.h"
#include "platform/zipdirectory.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// The /2 form states every entry (folders and links too), so a served directory can be held
// against the whole tree; an older form cannot prove that and is not read.
// The /3 form adds the chunk lists of big stored files and the chunker that cut them; /2 is
// still read, without chunks.
inline const QString lkManifestFormat = QStringLiteral("boiskor-manifest/3");
inline const QString lkManifestFormatWithoutChunks = QStringLiteral("boiskor-manifest/2");

// One regular file of a build's archive, by its entry name ('/'-separated, "./" dropped).
struct LKManifestFile
{
    QString path;
    qint64 size = 0;
    quint32 crc32 = 0;
    LKSha256Digest sha256;
    quint32 mode = 0;           // permission bits as the archive's directory gives them
    QList<LKChunk> chunks = {}; // of a big stored file; empty otherwise

    friend bool operator==(const LKManifestFile&, const LKManifestFile&) = default;
};

// A folder entry of the archive.
struct LKManifestFolder
{
    QString path;
    quint32 mode = 0;

    friend bool operator==(const LKManifestFolder&, const LKManifestFolder&) = default;
};

// A symbolic link entry of the archive; its target is the entry's data.
struct LKManifestLink
{
    QString path;
    QString target;
    quint32 mode = 0;

    friend bool operator==(const LKManifestLink&, const LKManifestLink&) = default;
};

// What the publisher states of a build's archive and each of its entries, so that files
// fetched one by one can be checked without the whole archive.
struct LKManifest
{
    QString build; // the build's uuid
    QString zipSha256;
    qint64 zipSize = 0;
    QList<LKManifestFile> files;
    QList<LKManifestFolder> folders;
    QList<LKManifestLink> links;

    friend bool operator==(const LKManifest&, const LKManifest&) = default;
};

// One compact JSON object: "format", "build", "zipSha256", "zipSize", "chunker" (its "name",
// "minimum", "average", "maximum" and "digestBytes"), "files" (each with "path", "size",
// "crc32", "sha256", "mode" and, when it has them, "chunks" in lkEncodeChunks' form),
// "folders" ("path", "mode") and "links" ("path", "target", "mode").
QByteArray lkEncodeManifest(const LKManifest& manifest);

// Strict: our format tag, a build, digests of exactly 8 and 64 lower-case hex digits, whole
// numbers in range, paths that stay inside the game folder, no path twice across the three
// lists, link targets of 1 to 4095 bytes; in the /3 form our chunker's parameters exactly and
// chunk lists that lkDecodeChunks takes for their file's size. Unknown keys are ignored.
// Nothing on any fault.
std::optional<LKManifest> lkReadManifest(const QByteArray& text);

// Whether an archive's central directory states exactly the manifest's entries: the same
// paths, each of the same type with the same permission bits, files with the same size and
// CRC-32, links with the size and CRC-32 of their stated target. why names the first
// difference.
bool lkDirectoryMatchesManifest(const QList<LKZipDirectoryEntry>& entries,
                                const LKManifest& manifest, QString* why);

// The manifest of the archive on disk, for the build: every entry of its central directory,
// each file's SHA-256 and each link's target read from its data. Nothing (error says why) when
// the archive cannot be read, its entries disagree with its directory, or it holds an entry
// the manifest cannot state (a name twice, another file type). Every stored file of
// lkChunkedFileMinimum bytes or more gets its chunks; deflated, when given, receives the paths
// of those files that are deflated and so get none.
std::optional<LKManifest> lkManifestOfZip(const QString& zip, const QString& build, LKError* error,
                                          QStringList* deflated = nullptr);
