#include "log.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Debug messages of this category are off by default; write() drops them even when logging rules
// turn them on.
Q_LOGGING_CATEGORY(lkLog, "boiskor", QtInfoMsg)

namespace {

// The handler is a plain function; it reaches the one sink that installed it. Messages come
// from worker threads too, some still running while the sink goes away at exit: the lock
// covers the pointer and the write, so the sink is never destroyed under a writer. A basic
// mutex needs no destructor, so it outlives every static one.
QBasicMutex sinkMutex;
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

// One value of an os-release file, its quotes and escapes taken off.
QString osReleaseValue(const QList<QByteArray>& lines, const QByteArray& key)
{
    for (const QByteArray& raw : lines) {
        const QByteArray line = raw.trimmed();
        if (!line.startsWith(key + '='))
            continue;
        QByteArray value = line.mid(key.size() + 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.mid(1, value.size() - 2);
        value.replace("\\\"", "\"").replace("\\$", "$").replace("\\`", "`");
        // Double backslashes come last. The text \\$ becomes \$ above and stays so; done first,
        // this step would make it \$ and the step above would then shrink it to a bare $.
        value.replace("\\\\", "\\");
        return QString::fromUtf8(value);
    }
    return {};
}

// The session type says what the desktop runs; the sockets say what this process can
// reach (a session started from a text console, XWayland).
QString displayServer(const QProcessEnvironment& environment)
{
    const QString session = environment.value(QStringLiteral("XDG_SESSION_TYPE"));
    const bool wayland = !environment.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty();
    const bool x11 = !environment.value(QStringLiteral("DISPLAY")).isEmpty();
    QString name;
    // A session type of wayland or x11 wins over the variables. For any other value, or none,
    // WAYLAND_DISPLAY is preferred to DISPLAY.
    if (session == QLatin1String("wayland") || session == QLatin1String("x11"))
        name = session;
    else
        name = wayland ? QStringLiteral("wayland")
               : x11   ? QStringLiteral("x11")
                       : QStringLiteral("none");
    // Reached with a type such as "tty": with only WAYLAND_DISPLAY set the result is "wayland
    // (session type tty)".
    if (!session.isEmpty() && session != name)
        name += QStringLiteral(" (session type ") + session + QLatin1Char(')');
    if (name == QLatin1String("wayland") && x11)
        name += QStringLiteral(" (X11 available)");
    return name;
}

// Opens the log for appending, only as a regular file: a FIFO or a link planted at its name
// must not block or redirect the launcher, which then runs without its file. The name is
// checked through a descriptor that neither follows a link nor waits at a FIFO.
void openLog(QFile& file)
{
    const int fd =
        ::open(QFile::encodeName(file.fileName()).constData(),
               O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    struct stat st = {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (regular && file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
}

} // namespace

QString lkLogFolder()
{
    return QFileInfo(lkLogFilePath()).absolutePath();
}

LKSystemFacts lkSystemFacts(const QProcessEnvironment& environment, const QString& osReleasePath)
{
    LKSystemFacts facts;
    QFile file(osReleasePath);
    if (file.open(QIODevice::ReadOnly)) {
        // The read is capped at 64 KiB, whatever the file's size.
        const QList<QByteArray> lines = file.read(64 * 1024).split('\n');
        facts.distribution = osReleaseValue(lines, "PRETTY_NAME");
        // Trimming covers a missing part: NAME=Foo alone gives "Foo", and with both missing the
        // text is empty and becomes "unknown" below.
        if (facts.distribution.isEmpty())
            facts.distribution = (osReleaseValue(lines, "NAME") + QLatin1Char(' ') +
                                  osReleaseValue(lines, "VERSION_ID"))
                                     .trimmed();
    }
    if (facts.distribution.isEmpty())
        facts.distribution = QStringLiteral("unknown");
    facts.desktop = environment.value(QStringLiteral("XDG_CURRENT_DESKTOP"));
    if (facts.desktop.isEmpty())
        facts.desktop = QStringLiteral("none");
    facts.displayServer = displayServer(environment);
    return facts;
}

void lkLogStartupFacts(const QString& launcherVersion, std::optional<qreal> screenScale)
{
    const LKSystemFacts facts = lkSystemFacts(QProcessEnvironment::systemEnvironment());
    qCInfo(lkLog).noquote().nospace()
        << "Boiskor Launcher " << launcherVersion << ", Qt " << qVersion() << " (built with "
        << QT_VERSION_STR << "); system: " << facts.distribution << "; desktop: " << facts.desktop
        << "; display server: " << facts.displayServer << "; screen scale: "
        << (screenScale ? QString::number(*screenScale) : QStringLiteral("no screen"));
}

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
    openLog(m_file);
    {
        QMutexLocker lock(&sinkMutex);
        activeSink = this;
    }
    m_previous = qInstallMessageHandler(&LKLogSink::handle);
}

LKLogSink::~LKLogSink()
{
    qInstallMessageHandler(m_previous);
    QMutexLocker lock(&sinkMutex); // a message being written ends first
    activeSink = nullptr;
}

QByteArray LKLogSink::formatLine(QtMsgType type, const char* category, const QString& message)
{
    static const QByteArray pid = QByteArray::number(qint64(::getpid()));
    QByteArray line = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8() + ' ' +
                      pid + ' ' + levelName(type);
    // "default" is the category Qt gives to messages logged without one, so it is left out. A line
    // then reads like: time 4321 WARNING boiskor: text.
    if (category && qstrcmp(category, "default") != 0)
        line += ' ' + QByteArray(category) + ':';
    QString text = message;
    text.replace(QLatin1Char('\n'), QLatin1String("\n    ")); // one entry stays recognisable
    return line + ' ' + text.toUtf8() + '\n';
}

void LKLogSink::handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    QMutexLocker lock(&sinkMutex);
    if (activeSink)
        activeSink->write(type, context, message);
}

void LKLogSink::write(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtDebugMsg)
        return;
    // Formatted before locking, so other threads wait only for the output itself.
    const QByteArray line = formatLine(type, context.category, message);
    QMutexLocker lock(&m_mutex);
    if (m_file.isOpen()) {
        rotateIfNeeded(line.size());
        m_file.write(line);
    }
    // Info is the only level that depends on verbose here, since debug has already returned.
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
    openLog(m_file);
}
