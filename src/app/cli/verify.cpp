/*
 * Has the session check the installed files, maps the outcome to an exit code and lists the
 * differing files in both kinds of result.
 */
#include "verify.h"

#include <QJsonArray>

void LKVerifyCommand::begin()
{
    if (requireInstalled())
        session().verifyFiles(); // nothing else runs in this process yet
}

void LKVerifyCommand::operationEnded(LKSession::Operation operation, bool /*ok*/)
{
    if (operation != LKSession::Operation::verify)
        return;
    // The outcome decides, not the operation's ok flag. Damage found is a check that worked, so it
    // finishes with ok true and 11, and its text goes to out; an outcome not named here counts as
    // an error.
    switch (session().lastVerify().outcome) {
    case LKVerifyResult::Outcome::intact:
        finish(0, true);
        return;
    case LKVerifyResult::Outcome::damaged:
        finish(filesDamaged, true);
        return;
    default:
        finish(1, false);
        return;
    }
}

QJsonObject LKVerifyCommand::report(int exitCode, bool ok) const
{
    const LKVerifyResult& result = session().lastVerify();
    // Both are needed: after a failure the lists below are empty and "intact" is null, so empty
    // lists alone do not mean that the files are in order.
    const bool checked = ok && result.checked();
    QJsonObject object = statusReport(exitCode, ok);
    // Null when the files could not be checked at all.
    object.insert("intact", checked ? QJsonValue(result.outcome == LKVerifyResult::Outcome::intact)
                                    : QJsonValue());
    object.insert("changed", QJsonArray::fromStringList(checked ? result.changed : QStringList()));
    object.insert("missing", QJsonArray::fromStringList(checked ? result.missing : QStringList()));
    object.insert("extra", QJsonArray::fromStringList(checked ? result.extra : QStringList()));
    object.insert("repairBytes", checked ? QJsonValue(result.repairBytes) : QJsonValue());
    return object;
}

QString LKVerifyCommand::textReport() const
{
    QString text = statusText();
    const LKVerifyResult& result = session().lastVerify();
    // Holds pointers to the session's own lists to spare copies. The order here is the order of
    // the output, and an empty list adds no line.
    for (const auto& [paths, label] :
         {std::pair{&result.changed, QStringLiteral("Zmieniony: ")},
          std::pair{&result.missing, QStringLiteral("Brakuje: ")},
          std::pair{&result.extra, QStringLiteral("Dodatkowy (zostaje): ")}})
        for (const QString& path : *paths)
            text += label + path + QLatin1Char('\n');
    return text + installedLine(); // the check of the files asks nothing of the server
}
