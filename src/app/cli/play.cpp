#include "play.h"

namespace {

// Null when the game did not start; its pid when known, whether it already ran, and the
// exit code or the signal of a game that ended within the watch.
QJsonValue gameReport(const std::optional<LKGameStart>& start)
{
    if (!start)
        return QJsonValue();
    const auto& exit = start->exit;
    const bool signalled = exit && exit->how == LKGameExit::How::signalled;
    return QJsonObject{{"pid", start->pid ? QJsonValue(start->pid) : QJsonValue()},
                       {"alreadyRunning", start->alreadyRunning},
                       {"running", !exit},
                       {"exitCode", exit && !signalled ? QJsonValue(exit->code) : QJsonValue()},
                       {"signal", signalled ? QJsonValue(exit->code) : QJsonValue()}};
}

} // namespace

void LKPlayCommand::begin()
{
    if (requireInstalled())
        session().launchGame();
}

void LKPlayCommand::operationEnded(LKSession::Operation operation, bool ok)
{
    // The session reports the start once its watch is over: a game that failed at once is
    // an error, its code or signal in the status.
    if (operation == LKSession::Operation::launch)
        finish(ok ? 0 : 1, ok);
}

QJsonObject LKPlayCommand::report(int exitCode, bool ok) const
{
    QJsonObject object = releaseReport(exitCode, ok);
    object.insert("game", gameReport(session().lastGameStart()));
    return object;
}

QString LKPlayCommand::textReport() const
{
    return statusText() + installedLine(); // nothing was asked of the server
}
