#pragma once

#include "app/cli/command.h"

// --check: asks the server for the published build and, when it offers an update, what the
// update downloads. Exits 0 up to date, 10 a build to download, 1 error.
class LKCheckCommand : public LKCliCommand
{
    Q_OBJECT
public:
    using LKCliCommand::LKCliCommand;

protected:
    LKCommandLine::Mode mode() const override { return LKCommandLine::Mode::check; }
    void begin() override;
    void checked() override;
};
