/*
 * Asks the session to remove the game without a release check, then reports what was removed and
 * what stayed.
 */
#include "uninstall.h"

#include <QDir>
#include <QJsonArray>

void LKUninstallCommand::begin()
{
    // m_wholeFolder carries --all to the session, which may refuse at once; the end is then
    // queued, so finished still comes after start returns.
    if (requireInstalled() && !session().uninstallGame(m_wholeFolder))
        QMetaObject::invokeMethod(
            this, [this] { finish(1, false); }, Qt::QueuedConnection);
}

void LKUninstallCommand::operationEnded(LKSession::Operation operation, bool ok)
{
    if (operation == LKSession::Operation::uninstall)
        finish(ok ? 0 : 1, ok);
}

QJsonObject LKUninstallCommand::report(int exitCode, bool ok) const
{
    QJsonObject object = statusReport(exitCode, ok);
    // Read whatever ok says, so a failed removal also reports its counts and the kept files.
    const LKUninstallResult& result = session().lastUninstall();
    object.insert("gameDir", QDir::toNativeSeparators(session().location().gameDir));
    // What stayed in the game folder: the player's own files.
    object.insert("kept", QJsonArray::fromStringList(result.kept));
    object.insert("removedFiles", result.removedFiles);
    object.insert("folderRemoved", result.folderRemoved);
    return object;
}

QString LKUninstallCommand::textReport() const
{
    // Only the status and one line per kept path; the installed and published builds are left out.
    QString text = statusText();
    for (const QString& path : session().lastUninstall().kept)
        text += QStringLiteral("Zostaje: ") + path + QLatin1Char('\n');
    return text;
}
