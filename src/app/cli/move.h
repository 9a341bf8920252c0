#pragma once

#include "app/cli/command.h"

// --move-to FOLDER: moves the installed game to FOLDER/Boiskor and names the new place in
// the settings. Exits 0 moved, 1 refused or failed (the game stays where it was).
class LKMoveCommand : public LKCliCommand
{
    Q_OBJECT
public:
    LKMoveCommand(LKSession& session, const LKCommandLine& line, QIODevice& out, QIODevice& err,
                  LKCliProgress::Style style = LKCliProgress::Style::lines,
                  QObject* parent = nullptr)
        : LKCliCommand(session, line, out, err, style, parent), m_target(line.moveTarget)
    {}

protected:
    LKCommandLine::Mode mode() const override { return LKCommandLine::Mode::move; }
    void begin() override;
    void operationEnded(LKSession::Operation operation, bool ok) override;
    QJsonObject report(int exitCode, bool ok) const override;
    QString textReport() const override;

private:
    QString m_target;
};
