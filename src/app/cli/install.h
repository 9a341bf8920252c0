#pragma once

#include "app/cli/command.h"

// --install: the release check, then the published build downloaded and installed when it
// is newer than the installed one. Exits 0 installed or nothing newer, 1 failure.
class LKInstallCommand : public LKCliCommand
{
    Q_OBJECT
public:
    using LKCliCommand::LKCliCommand;

protected:
    LKCommandLine::Mode mode() const override { return LKCommandLine::Mode::install; }
    void begin() override;
    void checked() override;
    void operationEnded(LKSession::Operation operation, bool ok) override;

private:
    bool m_updateStarted = false;
};
