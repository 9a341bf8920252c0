#pragma once

#include "app/commandline.h"
#include "session/session.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>

class QIODevice;

// Runs one of the five commands (--check, --install, --play, --verify, --repair) on the
// session, with no window and no window system.
// Results go to `out` (text, or one JSON object); errors, in text, to `err`, with the
// progress. The reasons are the session's own.
//
// Exit codes: --check 0 up to date, 10 a build to download, 1 error; --install and --play
// 0 success, 1 failure; --verify 0 intact, 11 files changed or missing, 1 error (no game, no
// list, an unreadable folder); --repair 0 repaired or intact, 11 only a whole installation
// mends the game, 1 error; 128 + the signal's number when a signal stopped the command.
class LKCommandRunner : public QObject
{
    Q_OBJECT
public:
    static constexpr int updateAvailable = 10;
    static constexpr int filesDamaged = 11;

    // How the progress is drawn: redrawn in place on a terminal, one line per tenth into a
    // file or a pipe.
    enum class ProgressStyle { terminal, lines };

    LKCommandRunner(LKSession& session, const LKCommandLine& command, QIODevice& out,
                    QIODevice& err, ProgressStyle style = ProgressStyle::lines,
                    QObject* parent = nullptr);

    // Starts the command; finished follows once, later.
    void start();
    // SIGINT, SIGTERM or SIGHUP: a running update stops as when the window closes (the
    // partial download stays for the next --install), then the command ends.
    void interrupt(int signalNumber);

signals:
    void finished(int exitCode);

private:
    void onStatus(const LKStatus& status);
    void onProgress(qint64 written, qint64 expected);
    void onVerifyProgress(qint64 done, qint64 total);
    // Redrawn in place on a terminal, one line per tenth otherwise.
    void drawProgress(const QString& line, qint64 done, qint64 total);
    void onOperation(LKSession::Operation operation, bool ok);
    void afterCheck(bool ok);
    // Prints the result, then ends the command.
    void finish(int exitCode, bool ok);
    void printResult(int exitCode, bool ok);
    void end(int exitCode);
    int checkExitCode() const;
    QJsonObject report(int exitCode, bool ok) const;
    // The check's fields: status, installed and published builds, trust.
    QJsonObject releaseReport(int exitCode, bool ok) const;
    void startVerify();
    void afterVerify();
    QJsonObject verifyReport(int exitCode, bool ok) const;
    void startRepair();
    void afterRepair();
    QJsonObject repairReport(int exitCode, bool ok) const;
    QString textReport() const;
    void printErr(const QString& text);

    LKSession& m_session;
    LKCommandLine m_command;
    QIODevice& m_out;
    QIODevice& m_err;
    ProgressStyle m_style;
    LKStatus m_status;
    int m_signal = 0;
    int m_lastTenth = -1;
    bool m_progressLineOpen = false;
    bool m_updateStarted = false;
    bool m_repairStarted = false;
    bool m_done = false;  // the result is printed
    bool m_ended = false; // finished was sent
    // The download's rate: bytes and time since its first tick.
    QElapsedTimer m_clock;
    qint64 m_firstWritten = -1;
    qint64 m_lastDrawMs = -1;
};

// "12 MB z 256 MB (4%)", with the rate and the time left when known: "· 3,2 MB/s · zostało
// 1:15".
QString lkProgressLine(qint64 written, qint64 expected, double bytesPerSecond);
