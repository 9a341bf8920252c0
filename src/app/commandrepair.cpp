// --repair: the release check first (the repair needs the published build), then the repair.
#include "commandrunner.h"

#include <QJsonArray>

namespace {

const QString reinstallHint =
    QStringLiteral("Zainstaluj grę od nowa poleceniem boiskor-launcher --install.");

} // namespace

void LKCommandRunner::startRepair()
{
    if (!m_session.repairFiles())
        finish(1, false); // the status says why
}

void LKCommandRunner::afterRepair()
{
    const LKRepairResult& result = m_session.lastRepair();
    switch (result.outcome) {
    case LKRepairResult::Outcome::intact:
    case LKRepairResult::Outcome::repaired:
        finish(0, true);
        return;
    case LKRepairResult::Outcome::needsInstall:
        // The window's note names its button; here the command does it.
        m_status.note = reinstallHint;
        finish(filesDamaged, true);
        return;
    case LKRepairResult::Outcome::failed:
        break;
    }
    finish(1, false);
}

QJsonObject LKCommandRunner::repairReport(int exitCode, bool ok) const
{
    QJsonObject object = releaseReport(exitCode, ok);
    const LKRepairResult& result = m_session.lastRepair();
    const bool ran = m_repairStarted && !m_session.repairing();
    object.insert("repaired", QJsonArray::fromStringList(ran ? result.repaired : QStringList()));
    object.insert("bytesFetched", ran ? QJsonValue(result.bytesFetched) : QJsonValue());
    object.insert("needsInstall",
                  ran ? QJsonValue(result.outcome == LKRepairResult::Outcome::needsInstall)
                      : QJsonValue());
    return object;
}
