#include "install/check/repairleftovers.h"

#include "install/place/record.h"
#include "install/remotezip/filecheckpoint.h"
#include "platform/archive.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/log.h"
#include "release/format.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

// A repair's copy is named by a hash of its file's name, so the name fits whatever the
// file's own is (up to 255 bytes).
const QString temporaryPrefix = QStringLiteral(".lk-repair-");
constexpr qsizetype temporaryHashLength = 16;

} // namespace

// Names the files a repair is about to write, so a kill leaves nothing that the next start
// cannot find without walking the game.
QString lkRepairJournalPath(const LKLocation& where)
{
    return where.launcherDir + QStringLiteral("/repair.journal");
}

// One file's checkpoint, kept with its temporary copy for the next repair.
QString lkRepairCheckpointPath(const LKLocation& where)
{
    return where.launcherDir + QStringLiteral("/repair.checkpoint");
}

QString lkRepairMarkPath(const LKLocation& where)
{
    return where.launcherDir + QStringLiteral("/repair-needs-install");
}

QString lkRepairTemporaryPath(const QString& target)
{
    const qsizetype slash = target.lastIndexOf(u'/');
    LKSha256 sha;
    const QByteArray name = QFile::encodeName(target.mid(slash + 1));
    sha.update(name.constData(), name.size());
    return target.left(slash + 1) + temporaryPrefix + sha.hex().left(temporaryHashLength);
}

bool lkRepairMarked(const LKLocation& where, const QString& uuid)
{
    if (uuid.isEmpty())
        return false;
    const std::optional<QByteArray> mark = lkReadOwnFile(lkRepairMarkPath(where), 4096);
    return mark && *mark == uuid.toUtf8();
}

void lkClearRepairMark(const LKLocation& where)
{
    if (lkEntryExists(lkRepairMarkPath(where)))
        lkRemoveOwnFile(lkRepairMarkPath(where));
}

bool lkIsRepairTemporary(const QString& fileName)
{
    return fileName.size() == temporaryPrefix.size() + temporaryHashLength &&
           fileName.startsWith(temporaryPrefix) &&
           lkIsLowerHex(fileName.mid(temporaryPrefix.size()), temporaryHashLength);
}

void lkRemoveRepairLeftovers(const LKLocation& where)
{
    // A checkpoint of the installed build keeps its file for the next repair; any other goes
    // with its file.
    QString kept;
    const QString checkpoint = lkRepairCheckpointPath(where);
    if (const std::optional<LKFileCheckpoint> c = lkLoadFileCheckpoint(checkpoint)) {
        const std::optional<LKInstalled> installed = lkLoadInstalled(where);
        const std::optional<QStringList> parts = lkEntryComponents(c->path);
        const QString temporary =
            parts && !parts->isEmpty()
                ? lkRepairTemporaryPath(where.gameDir + u'/' + parts->join(u'/'))
                : QString();
        if (installed && installed->uuid == c->uuid && !temporary.isEmpty())
            kept = temporary;
        else if (!temporary.isEmpty() && lkEntryExists(temporary))
            lkRemoveOwnFile(temporary);
    }
    if (kept.isEmpty() && lkEntryExists(checkpoint))
        lkRemoveOwnFile(checkpoint);

    const QString journal = lkRepairJournalPath(where);
    if (!lkEntryExists(journal) || lkIsLink(journal))
        return;
    if (const std::optional<QByteArray> text = lkReadOwnFile(journal, 16 * 1024 * 1024)) {
        const QJsonArray paths = QJsonDocument::fromJson(*text).array();
        for (const auto& value : paths) {
            const std::optional<QStringList> parts = lkEntryComponents(value.toString());
            if (!parts || parts->isEmpty())
                continue;
            const QString temporary =
                lkRepairTemporaryPath(where.gameDir + u'/' + parts->join(u'/'));
            if (temporary != kept && lkEntryExists(temporary)) {
                qCInfo(lkLog) << "Removing what a repair left:" << temporary;
                lkRemoveOwnFile(temporary);
            }
        }
    }
    lkRemoveOwnFile(journal);
}
