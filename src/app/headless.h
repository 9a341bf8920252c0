#pragma once

#include "commandline.h"
#include "launcher.h"

#include <QJsonObject>
#include <QObject>

class QIODevice;

// Runs --check, --install or --play through the launcher's own controller, whose window is
// never shown: the same release check, download, installation and game start as the
// buttons. Results go to `out` (text, or one JSON object), progress to `err`.
//
// Exit codes: --check 0 up to date, 10 a build to download, 1 error; --install and --play
// 0 success, 1 failure.
class LKHeadless : public QObject
{
    Q_OBJECT
public:
    static constexpr int updateAvailable = 10;

    // progressOnTerminal: err is a terminal, so the download's progress rewrites one line.
    LKHeadless(Launcher& launcher, const LKCommandLine& command, QIODevice& out, QIODevice& err,
               bool progressOnTerminal = false, QObject* parent = nullptr);

    // Starts the command; finished follows once, later.
    void start();

signals:
    void finished(int exitCode);

private:
    void onStatus(LKStateIcon::State state, const QString& title, const QString& note);
    void onProgress(qint64 written, qint64 expected);
    void onOperation(Launcher::Operation operation, bool ok);
    void afterCheck(bool ok);
    void finish(int exitCode, bool ok);
    int checkExitCode() const;
    QJsonObject report(int exitCode, bool ok) const;
    void printText();
    void printErr(const QString& text);

    Launcher& m_launcher;
    LKCommandLine m_command;
    QIODevice& m_out;
    QIODevice& m_err;
    LKStateIcon::State m_state = LKStateIcon::State::ok;
    QString m_title;
    QString m_note;
    int m_lastTenth = -1;
    bool m_progressOnTerminal = false;
    bool m_progressLineOpen = false;
    bool m_downloadStarted = false;
    bool m_done = false;
};
