/*
 * Runs the release check, then one repair, and takes the exit code from the repair's outcome
 * rather than from the operation's ok flag.
 */
#include "repair.h"

#include <QJsonArray>

void LKRepairCommand::begin()
{
    if (requireInstalled())
        session().check();
}

void LKRepairCommand::checked()
{
    // A check that ends again must not ask for a second repair.
    if (m_repairStarted)
        return;
    m_repairStarted = true;
    if (!session().repairFiles())
        finish(1, false); // the status says why
}

void LKRepairCommand::operationEnded(LKSession::Operation operation, bool /*ok*/)
{
    if (operation != LKSession::Operation::repair)
        return;
    switch (session().lastRepair().outcome) {
    case LKRepairResult::Outcome::intact:
    case LKRepairResult::Outcome::repaired:
        finish(0, true);
        return;
    case LKRepairResult::Outcome::needsInstall:
        // The window's note names its button; here the command does it.
        setNote(QStringLiteral("Zainstaluj grę od nowa poleceniem boiskor-launcher --install."));
        // ok is true beside exit code 11, so the text goes to out and the JSON says "ok": true; a
        // caller has to read the code.
        finish(filesDamaged, true);
        return;
    case LKRepairResult::Outcome::failed:
        break;
    }
    finish(1, false);
}

QJsonObject LKRepairCommand::report(int exitCode, bool ok) const
{
    QJsonObject object = releaseReport(exitCode, ok);
    const LKRepairResult& result = session().lastRepair();
    // The repair's result is used only once a repair was asked for and no longer runs. After a
    // failed check, for instance, the list is empty and the other two fields are null.
    const bool ran = m_repairStarted && !session().repairing();
    object.insert("repaired", QJsonArray::fromStringList(ran ? result.repaired : QStringList()));
    object.insert("bytesFetched", ran ? QJsonValue(result.bytesFetched) : QJsonValue());
    object.insert("needsInstall",
                  ran ? QJsonValue(result.outcome == LKRepairResult::Outcome::needsInstall)
                      : QJsonValue());
    return object;
}
