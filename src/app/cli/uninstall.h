#pragma once

#include "app/cli/command.h"

// --uninstall [--all]: removes the installed game's files and names what stayed (the
// player's files); --all removes the whole folder of a game without a file list. Exits 0
// removed, 1 refused (no list without --all, nothing installed) or failed.
class LKUninstallCommand : public LKCliCommand
{
    Q_OBJECT
public:
    LKUninstallCommand(LKSession& session, const LKCommandLine& line, QIODevice& out,
                       QIODevice& err, LKCliProgress::Style style = LKCliProgress::Style::lines,
                       QObject* parent = nullptr)
        : LKCliCommand(session, line, out, err, style, parent), m_wholeFolder(line.wholeFolder)
    {}

protected:
    LKCommandLine::Mode mode() const override { return LKCommandLine::Mode::uninstall; }
    void begin() override;
    void operationEnded(LKSession::Operation operation, bool ok) override;
    QJsonObject report(int exitCode, bool ok) const override;
    QString textReport() const override;

private:
    bool m_wholeFolder;
};
