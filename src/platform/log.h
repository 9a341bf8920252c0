#pragma once

#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QString>
#include <QtGlobal>
#include <optional>

class QProcessEnvironment;

// The launcher's own messages: qCInfo(lkLog) << …; they end up in the log file.
// Never log secrets or the whole environment.
Q_DECLARE_LOGGING_CATEGORY(lkLog)

// $XDG_STATE_HOME/Boiskor/launcher.log, with ~/.local/state standing in for an unset or
// relative XDG_STATE_HOME.
QString lkLogFilePath();
// The folder holding the log and its older file ("Pokaż dziennik" opens it).
QString lkLogFolder();

// What a bug report needs to know about the machine, read from the environment given and
// an os-release file: the distribution, the desktop and the display server.
struct LKSystemFacts
{
    QString distribution;  // PRETTY_NAME, else NAME VERSION_ID; "unknown" without the file
    QString desktop;       // XDG_CURRENT_DESKTOP, "none" when unset
    QString displayServer; // "wayland", "x11" or "none", noting another session type
};
LKSystemFacts lkSystemFacts(const QProcessEnvironment& environment,
                            const QString& osReleasePath = QStringLiteral("/etc/os-release"));

// Logs the start-up facts in one line: the launcher's version, Qt's (run and built), the
// system facts of this process, and the screen scale when a GUI application exists (the
// caller reads it, so this library stays free of Gui).
void lkLogStartupFacts(const QString& launcherVersion, std::optional<qreal> screenScale);

// While it lives, every message at info level and above goes to one log file, one line
// each with a UTC timestamp, the process id (launchers sharing the file interleave), level
// and category. When the file would grow past maxBytes it becomes "<path>.1" (replacing the
// older one) and a new file starts. Warnings and worse
// also go to stderr; with verbose everything written to the file does. A file that cannot
// be opened leaves stderr only.
class LKLogSink
{
public:
    static constexpr qint64 defaultMaxBytes = 512 * 1024;

    LKLogSink(const QString& path, bool verbose, qint64 maxBytes = defaultMaxBytes);
    ~LKLogSink();
    LKLogSink(const LKLogSink&) = delete;
    LKLogSink& operator=(const LKLogSink&) = delete;

    bool isOpen() const { return m_file.isOpen(); }

    // One formatted line, as the file gets it.
    static QByteArray formatLine(QtMsgType type, const char* category, const QString& message);

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message);
    void write(QtMsgType type, const QMessageLogContext& context, const QString& message);
    void rotateIfNeeded(qint64 incoming);

    QMutex m_mutex; // messages come from worker threads too
    QFile m_file;
    bool m_verbose;
    qint64 m_maxBytes;
    QtMessageHandler m_previous = nullptr;
};
