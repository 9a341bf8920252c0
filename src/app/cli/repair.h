#pragma once

#include "app/cli/command.h"

// --repair: the release check first (the repair needs the published build), then only the
// changed and missing files fetched again. Exits 0 repaired or intact, 11 only a whole
// installation mends the game, 1 error.
class LKRepairCommand : public LKCliCommand
{
    Q_OBJECT
public:
    using LKCliCommand::LKCliCommand;

protected:
    LKCommandLine::Mode mode() const override { return LKCommandLine::Mode::repair; }
    void begin() override;
    void checked() override;
    void operationEnded(LKSession::Operation operation, bool ok) override;
    QJsonObject report(int exitCode, bool ok) const override;

private:
    bool m_repairStarted = false;
};
