#pragma once

#include "app/cli/command.h"

// --play: starts the installed game and reports it once the session's watch is over.
// Exits 0 started, 1 not installed or a game that ended at once.
class LKPlayCommand : public LKCliCommand
{
    Q_OBJECT
public:
    using LKCliCommand::LKCliCommand;

protected:
    LKCommandLine::Mode mode() const override { return LKCommandLine::Mode::play; }
    void begin() override;
    void operationEnded(LKSession::Operation operation, bool ok) override;
    QJsonObject report(int exitCode, bool ok) const override;
    QString textReport() const override;
};
