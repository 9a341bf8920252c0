/*
 * Asks the session for the move straight away, with no release check, and turns its end into exit
 * code 0 or 1.
 */
#include "move.h"

#include <QDir>

void LKMoveCommand::begin()
{
    // Without a game requireInstalled has already queued the end, so moveGame is not reached; a
    // refused move queues its own.
    if (requireInstalled() && !session().moveGame(m_target))
        QMetaObject::invokeMethod(
            this, [this] { finish(1, false); }, Qt::QueuedConnection);
}

void LKMoveCommand::operationEnded(LKSession::Operation operation, bool ok)
{
    if (operation == LKSession::Operation::move)
        finish(ok ? 0 : 1, ok);
}

QJsonObject LKMoveCommand::report(int exitCode, bool ok) const
{
    QJsonObject object = statusReport(exitCode, ok);
    const LKMoveResult& result = session().lastMove();
    object.insert("gameDir", QDir::toNativeSeparators(session().location().gameDir));
    object.insert("copied", ok ? QJsonValue(result.copied) : QJsonValue());
    return object;
}

QString LKMoveCommand::textReport() const
{
    return statusText() + installedLine(); // a move asks nothing of the server
}
