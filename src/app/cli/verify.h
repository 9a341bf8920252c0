#pragma once

#include "app/cli/command.h"

// --verify: checks the installed files against their list and names the changed, missing
// and extra ones. Exits 0 intact, 11 files changed or missing, 1 error (no game, no list,
// an unreadable folder).
class LKVerifyCommand : public LKCliCommand
{
    Q_OBJECT
public:
    using LKCliCommand::LKCliCommand;

protected:
    LKCommandLine::Mode mode() const override { return LKCommandLine::Mode::verify; }
    void begin() override;
    void operationEnded(LKSession::Operation operation, bool ok) override;
    QJsonObject report(int exitCode, bool ok) const override;
    QString textReport() const override;
};
