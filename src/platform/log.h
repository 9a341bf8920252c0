#pragma once

#include <QFile>
#include <QLoggingCategory>
#include <QMutex>
#include <QString>
#include <QtGlobal>

// The launcher's own messages: qCInfo(lkLog) << …; they end up in the log file.
// Never log secrets or the whole environment.
Q_DECLARE_LOGGING_CATEGORY(lkLog)

// $XDG_STATE_HOME/Boiskor/launcher.log, with ~/.local/state standing in for an unset or
// relative XDG_STATE_HOME.
QString lkLogFilePath();

// While it lives, every message at info level and above goes to one log file, one line
// each with a UTC timestamp, level and category. When the file would grow past maxBytes it
// becomes "<path>.1" (replacing the older one) and a new file starts. Warnings and worse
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
