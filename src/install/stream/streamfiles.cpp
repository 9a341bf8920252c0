/*
 * Builds the paths of a streamed installation's staging folder and journal, and deletes those that
 * are no longer wanted. Deletion starts from the names found on disk: streamOf takes the build's
 * name out of a file or folder name, and the predicate given to removeStreams decides whether that
 * build's entries go. The path functions and the pattern in streamOf must therefore agree, or
 * leftovers would no longer be recognised.
 */
#include "install/stream/streamfiles.h"

#include "install/archive/partial.h"
#include "platform/files.h"
#include "platform/log.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <functional>

QString lkStreamStagingPath(const QString& folder, const QString& uuid)
{
    return QDir(folder).filePath(lkDownloadName(uuid) + QStringLiteral(".zip.stream"));
}

QString lkStreamJournalPath(const QString& folder, const QString& uuid)
{
    return lkStreamStagingPath(folder, uuid) + QStringLiteral(".journal");
}

namespace {

// "<name>.zip.stream…" → name, or nothing for any other name.
std::optional<QString> streamOf(const QString& name)
{
    // A leading dot and anything after ".journal" are accepted, so ".abc.zip.stream.journal.x"
    // belongs to abc, while "abc.zip.streams" belongs to no build.
    static const QRegularExpression ours(
        QStringLiteral("^\\.?([A-Za-z0-9_-]{1,64})\\.zip\\.stream(\\.journal.*)?$"));
    const QRegularExpressionMatch match = ours.match(name);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1);
}

// Removes every stream entry in the folder whose build the predicate accepts; links stay.
void removeStreams(const QString& folder, const std::function<bool(const QString&)>& build)
{
    lkRemoveOwnFiles(folder, [&](const QString& name) {
        const auto owner = streamOf(name);
        return owner && build(*owner);
    });
    const QDir dir(folder);
    for (const QString& name : dir.entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
        const auto owner = streamOf(name);
        const QString path = dir.filePath(name);
        if (owner && build(*owner) && !lkIsLink(path))
            lkRemoveItem(path);
    }
}

} // namespace

void lkRemoveStream(const QString& folder, const QString& uuid)
{
    const QString own = lkDownloadName(uuid);
    removeStreams(folder, [&](const QString& build) { return build == own; });
}

void lkRemoveOtherStreams(const QString& folder, const QString& uuid)
{
    // streamOf captures at least one character, so an empty name here differs from every build
    // found and all of them go.
    const QString own = uuid.isEmpty() ? QString() : lkDownloadName(uuid);
    removeStreams(folder, [&](const QString& build) { return build != own; });
}

void lkTidyStreams(const QString& folder, const QString& installedUuid)
{
    QString newest;
    QDateTime newestTime;
    const QDir dir(folder);
    for (const QFileInfo& entry : dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
        const auto owner = streamOf(entry.fileName());
        // streamOf accepts longer names too, so the exact journal name is asked for: the time of a
        // file such as abc.zip.stream.journal.x must not decide which build is the newest.
        if (!owner || entry.isSymLink() ||
            entry.fileName() != QFileInfo(lkStreamJournalPath(folder, *owner)).fileName())
            continue;
        const QFileInfo staging(lkStreamStagingPath(folder, *owner));
        if (!staging.isDir() || staging.isSymLink())
            continue;
        if (newest.isEmpty() || entry.lastModified() > newestTime) {
            newest = *owner;
            newestTime = entry.lastModified();
        }
    }
    // With newest empty, the predicate below accepts every build, so what is left of the installed
    // one goes too.
    if (!newest.isEmpty() && !installedUuid.isEmpty() && newest == lkDownloadName(installedUuid))
        newest.clear();
    if (!newest.isEmpty())
        qCInfo(lkLog).noquote() << "Keeping the streamed installation of" << newest
                                << "for the next start";
    removeStreams(folder, [&](const QString& build) { return build != newest; });
}

std::optional<LKError> lkCheckStreamNames(const QString& folder, const QString& uuid)
{
    for (const QString& path :
         {folder, lkStreamStagingPath(folder, uuid), lkStreamJournalPath(folder, uuid)}) {
        if (lkIsLink(path))
            return lkLinkRefused(path);
    }
    return std::nullopt;
}
