#pragma once

#include "app/cli/progress.h"
#include "app/commandline.h"
#include "session/session.h"

#include <QJsonObject>
#include <QObject>

class QIODevice;

// One windowless command on the session, with no window and no window system: each command
// is a small class on this base, which takes what the command line gives it (--json), reports
// the session's progress and prints the result once. Results go to `out` (text, or one JSON
// object); errors, in text, to `err`, with the progress. The reasons are the session's own.
//
// Exit codes: 0 success, 1 error, 128 + the signal's number when a signal stopped the
// command; each command's header names its others.
class LKCliCommand : public QObject
{
    Q_OBJECT
public:
    static constexpr int updateAvailable = 10;
    static constexpr int filesDamaged = 11;

    LKCliCommand(LKSession& session, const LKCommandLine& line, QIODevice& out, QIODevice& err,
                 LKCliProgress::Style style = LKCliProgress::Style::lines,
                 QObject* parent = nullptr);

    // Starts the command; finished follows once, later.
    void start();
    // SIGINT, SIGTERM or SIGHUP: a running update stops as when the window closes (the
    // partial download stays for the next --install), then the command ends.
    void interrupt(int signalNumber);

signals:
    void finished(int exitCode);

protected:
    // The command's name in the log and in JSON.
    virtual LKCommandLine::Mode mode() const = 0;
    // What the command asks of the session once it has started.
    virtual void begin() = 0;
    // The release check ended well; a failed one ends every command with 1.
    virtual void checked() {}
    // Any other of the session's operations ended.
    virtual void operationEnded(LKSession::Operation operation, bool ok);
    // The JSON result; the release's fields unless the command says otherwise.
    virtual QJsonObject report(int exitCode, bool ok) const;
    // The text result: the status, the installed and the published build.
    virtual QString textReport() const;

    // Prints the result, then ends the command.
    void finish(int exitCode, bool ok);
    // True when a game is installed; otherwise the command ends with 1, after start returns.
    bool requireInstalled();
    // What the release check ended with; the check command asks again after the estimate.
    void afterCheck(bool ok);

    LKSession& session() const { return m_session; }
    void setStatus(const LKStatus& status) { m_status = status; }
    void setNote(const QString& note) { m_status.note = note; }
    int signalNumber() const { return m_signal; }

    // The fields every command reports: its name, the exit code, the status, the installed
    // build.
    QJsonObject statusReport(int exitCode, bool ok) const;
    // And the check's: the published build, availability, trust, what an update downloads.
    QJsonObject releaseReport(int exitCode, bool ok) const;
    // The title and the note, a line each.
    QString statusText() const;
    QString installedLine() const;
    QString publishedLine() const;

private:
    void onStatus(const LKStatus& status);
    void onOperation(LKSession::Operation operation, bool ok);
    void printResult(int exitCode, bool ok);
    void end(int exitCode);
    QString name() const;

    LKSession& m_session;
    bool m_json;
    QIODevice& m_out;
    QIODevice& m_err;
    LKCliProgress m_progress;
    LKStatus m_status;
    int m_signal = 0;
    bool m_done = false;  // the result is printed
    bool m_ended = false; // finished was sent
};
