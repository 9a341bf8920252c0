#include "log.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <cstdio>

Q_LOGGING_CATEGORY(lkLog, "boiskor", QtInfoMsg)

namespace {

// The handler is a plain function; it reaches the one sink that installed it.
LKLogSink* activeSink = nullptr;

const char* levelName(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "DEBUG";
    case QtInfoMsg:
        return "INFO";
    case QtWarningMsg:
        return "WARNING";
    case QtCriticalMsg:
        return "CRITICAL";
    case QtFatalMsg:
        return "FATAL";
    }
    return "?";
}

} // namespace

QString lkLogFilePath()
{
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || QDir::isRelativePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/Boiskor/launcher.log");
}

LKLogSink::LKLogSink(const QString& path, bool verbose, qint64 maxBytes)
    : m_file(path), m_verbose(verbose), m_maxBytes(maxBytes)
{
    const QFileInfo info(path);
    // The log may tell about the player's folders: only the owner reads it.
    QDir().mkpath(info.absolutePath());
    QFile::setPermissions(info.absolutePath(),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        m_file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    activeSink = this;
    m_previous = qInstallMessageHandler(&LKLogSink::handle);
}

LKLogSink::~LKLogSink()
{
    qInstallMessageHandler(m_previous);
    activeSink = nullptr;
}

QByteArray LKLogSink::formatLine(QtMsgType type, const char* category, const QString& message)
{
    QByteArray line = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8() + ' ' +
                      levelName(type);
    if (category && qstrcmp(category, "default") != 0)
        line += ' ' + QByteArray(category) + ':';
    QString text = message;
    text.replace(QLatin1Char('\n'), QLatin1String("\n    ")); // one entry stays recognisable
    return line + ' ' + text.toUtf8() + '\n';
}

void LKLogSink::handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (activeSink)
        activeSink->write(type, context, message);
}

void LKLogSink::write(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtDebugMsg)
        return;
    const QByteArray line = formatLine(type, context.category, message);
    QMutexLocker lock(&m_mutex);
    if (m_file.isOpen()) {
        rotateIfNeeded(line.size());
        m_file.write(line);
    }
    if (m_verbose || type != QtInfoMsg) {
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        std::fflush(stderr);
    }
}

void LKLogSink::rotateIfNeeded(qint64 incoming)
{
    if (m_file.size() + incoming <= m_maxBytes || m_file.size() == 0)
        return;
    const QString path = m_file.fileName();
    const QString older = path + QStringLiteral(".1");
    m_file.close();
    QFile::remove(older);
    QFile::rename(path, older);
    if (m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        m_file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
}
