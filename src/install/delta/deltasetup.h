#pragma once

#include "install/delta/chunkplan.h"
#include "install/delta/manifestfetch.h"
#include "install/net/downloadtimings.h"
#include "install/place/filelist.h"
#include "install/place/location.h"
#include "install/remotezip/remotedirectory.h"
#include "release/manifest.h"
#include "release/records.h"

#include <QList>
#include <QString>
#include <QUrl>
#include <atomic>
#include <optional>

// An installed file the update takes over, checked against the list.
struct LKReusedFile
{
    int entry = 0;       // in the new archive's directory
    QString path;        // its place in staging (the archive's name), '/'-separated
    LKListedFile listed; // as the installed game's list has it
    quint32 mode = 0;    // the new entry's, as the unpacking sets it
    qint64 mtime = 0;    // the new entry's, for a copy
    quint64 inode = 0;   // what the check saw, taken again only if still so
    qint64 mtimeNs = 0;
    bool copy = false; // the mode differs: a link would change the installed file's
};

// A link of the new archive the installed game has with the same target: made, not fetched.
struct LKMadeLink
{
    QStringList parts;
    QByteArray target;
    qint64 mtime = 0;
};

// An update that fetches only the entries of the new archive the installed game lacks.
struct LKDeltaSetup
{
    // The entries to fetch, as a stream of their own over the new archive's bytes.
    LKStreamArchive archive;
    // Their byte ranges in the archive, in order, neighbours merged.
    QList<std::pair<quint64, quint64>> ranges;
    quint64 bytes = 0; // the ranges' total and the assemblies' fetched bytes
    QList<LKReusedFile> reused;
    QList<LKMadeLink> links;
    QList<LKZipDirectoryEntry> folders;
    // Big stored files put together from the installed files' chunks (the sources) and ranges
    // of their data: neither in the stream's archive nor in its ranges.
    QList<LKAssembly> assemblies;
    QList<LKChunkSource> sources;
    // What staging needs beyond the links: the fetched entries and the copies.
    qint64 unpackedBytes = 0;
    // Bound to the published digest: every file is checked against it.
    std::optional<LKManifest> manifest;
};

// Plans the update of the installed game at the location, whose list of files was read (before
// the manifest is fetched: with many files both are large), to the archive whose directory was
// read: nothing (why says so) when the whole archive is the better way or the only safe one (no
// list of the installed game, a list of another build, names twice in the archive, more than
// 60 % of the archive to fetch, no manifest where the index publishes a digest, a manifest
// whose entries the directory does not state exactly). Installed files are taken when their
// stat data still match the list, or else when their SHA-256 does; the others are fetched.
// With a manifest, links are made as it states them, and a changed big stored file whose
// chunks it states is assembled from the chunks of installed files whose stat data still
// match the list and the ranges of its data they lack.
std::optional<LKDeltaSetup> lkSetUpDelta(const LKRemoteDirectory& directory, const LKBuild& build,
                                         const LKLocation& where, std::optional<LKFileList> list,
                                         const std::optional<LKManifest>& manifest,
                                         const std::atomic_bool* cancel, QString* why);

// Puts the reused files into the staging folder (what stands at their names goes first):
// hard links to the installed files, a copy where no link can be made or the mode differs;
// makes the folder entries and the links taken over. A file changed since the check is not taken:
// 0, or the errno with the path in *path (ESTALE for a changed file).
int lkStageReused(const QString& stagingDir, const LKDeltaSetup& setup, const LKLocation& where,
                  QString* path);

// After the fetched entries are in: the folder entries' times, as the unpacking sets them.
int lkFinishDeltaFolders(const QString& stagingDir, const LKDeltaSetup& setup);

// Whether every fetched file has the manifest's SHA-256 (true without a manifest).
bool lkFetchedMatchManifest(const LKDeltaSetup& setup, const QList<LKListedFile>& fetched,
                            QString* why);
