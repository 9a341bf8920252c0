#include "workspace.h"

#include "environment.h"
#include "mainqueue.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifndef Q_OS_MACOS
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#ifdef Q_OS_MACOS

void lkLaunchApplication(const QString& appPath, QObject* context,
                         std::function<void(const std::optional<LKError>&)> completion,
                         std::function<void(const LKGameExit&)>)
{
    // open(1) reports a missing or damaged bundle through its exit status.
    auto* process = new QProcess(context);
    process->setProcessEnvironment(lkPlayerEnvironment());
    auto done = [process, context, appPath, completion](bool ok) {
        process->deleteLater();
        std::optional<LKError> result;
        if (!ok)
            result = lkPosixError(QFileInfo::exists(appPath) ? ENOEXEC : ENOENT, appPath);
        lkPostMain(context, [completion, result] { completion(result); });
    };
    QObject::connect(process, &QProcess::finished, process,
                     [process, done](int code, QProcess::ExitStatus status) {
                         process->disconnect();
                         done(status == QProcess::NormalExit && code == 0);
                     });
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [process, done](QProcess::ProcessError error) {
                         if (error != QProcess::FailedToStart)
                             return;
                         process->disconnect();
                         done(false);
                     });
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start(QStringLiteral("/usr/bin/open"), {appPath});
}

#else

namespace {

// Watches a game this process started and reaps it, so its exit status reaches the log; a
// pidfd wakes the main loop when the game ends, a slow poll stands in on older kernels.
class GameWatch : public QObject
{
public:
    GameWatch(pid_t pid, QObject* parent, std::function<void(const LKGameExit&)> exited)
        : QObject(parent), m_pid(pid), m_exited(std::move(exited))
    {
        m_pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
        if (m_pidfd >= 0) {
            m_notifier = new QSocketNotifier(m_pidfd, QSocketNotifier::Read, this);
            connect(m_notifier, &QSocketNotifier::activated, this, [this] { reap(); });
        } else {
            auto* timer = new QTimer(this);
            connect(timer, &QTimer::timeout, this, [this, timer] {
                if (reap())
                    timer->stop();
            });
            timer->start(250);
        }
    }

    ~GameWatch() override
    {
        // One last look: a game that has just ended is still reported as ended.
        if (!reap() && m_exited)
            m_exited({m_pid, LKGameExit::How::stillRunning, 0});
        delete m_notifier;
        if (m_pidfd >= 0)
            ::close(m_pidfd);
    }

private:
    bool reap()
    {
        if (m_done)
            return true;
        siginfo_t info = {};
        if (::waitid(P_PID, id_t(m_pid), &info, WEXITED | WNOHANG) != 0) {
            if (errno == EINTR)
                return false;
            m_done = true; // reaped elsewhere: nothing true left to say
            return true;
        }
        if (info.si_pid == 0)
            return false;
        m_done = true;
        if (m_notifier)
            m_notifier->setEnabled(false);
        const auto how =
            info.si_code == CLD_EXITED ? LKGameExit::How::exited : LKGameExit::How::signalled;
        if (m_exited)
            m_exited({m_pid, how, info.si_status});
        return true;
    }

    pid_t m_pid;
    std::function<void(const LKGameExit&)> m_exited;
    int m_pidfd = -1;
    QSocketNotifier* m_notifier = nullptr;
    bool m_done = false;
};

// Everything the child needs, made before the fork: after it, only async-signal-safe calls.
struct ExecPlan
{
    QByteArray program;
    QByteArray folder;
    QList<QByteArray> environment;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// The game is started as our own child (fork, setsid, exec) rather than detached through
// an intermediate process: only a parent learns the exit code. It still runs on when the
// launcher ends, as the orphan of a session of its own.
std::optional<LKError> spawn(const QString& program, const QString& folder, const QString& appPath,
                             pid_t* pid)
{
    ExecPlan plan;
    plan.program = QFile::encodeName(program);
    plan.folder = QFile::encodeName(folder);
    for (const QString& entry : lkPlayerEnvironment().toStringList())
        plan.environment.append(entry.toLocal8Bit());
    plan.argv = {plan.program.data(), nullptr};
    for (QByteArray& entry : plan.environment)
        plan.envp.push_back(entry.data());
    plan.envp.push_back(nullptr);

    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0)
        return lkPosixError(errno, appPath);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(devNull);
        return lkPosixError(error, appPath);
    }

    const pid_t child = ::fork();
    if (child == 0) {
        // The launcher's signal handling is its own: the game starts with the defaults.
        sigset_t none;
        sigemptyset(&none);
        ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
        struct sigaction fallback = {};
        fallback.sa_handler = SIG_DFL;
        for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber)
            ::sigaction(signalNumber, &fallback, nullptr);
        int error = 0;
        if (::setsid() < 0 || ::chdir(plan.folder.constData()) != 0 ||
            ::dup2(devNull, STDIN_FILENO) < 0 || ::dup2(devNull, STDOUT_FILENO) < 0 ||
            ::dup2(devNull, STDERR_FILENO) < 0)
            error = errno;
        if (error == 0) {
            // No descriptor of the launcher (its lock, log, sockets) reaches the game.
            ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
            ::execve(plan.program.constData(), plan.argv.data(), plan.envp.data());
            error = errno;
        }
        [[maybe_unused]] const auto written = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    const int forkError = errno;
    ::close(report[1]);
    ::close(devNull);
    if (child < 0) {
        ::close(report[0]);
        return lkPosixError(forkError, appPath);
    }

    // The pipe closes on exec; an int in it is why the game did not start.
    int error = 0;
    ssize_t got = 0;
    do
        got = ::read(report[0], &error, sizeof error);
    while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == ssize_t(sizeof error)) {
        ::waitpid(child, nullptr, 0);
        return lkPosixError(error, error == ENOEXEC ? appPath : program);
    }
    *pid = child;
    return std::nullopt;
}

// An application folder follows the AppDir convention: its program is "AppRun".
std::optional<LKError> startApplication(const QString& appPath, pid_t* pid)
{
    const QFileInfo app(appPath);
    if (!app.exists())
        return lkPosixError(ENOENT, appPath);
    QString program = app.absoluteFilePath();
    if (app.isDir()) {
        program = QDir(program).filePath(QStringLiteral("AppRun"));
        const QFileInfo run(program);
        if (!run.exists())
            return lkPosixError(ENOENT, program);
        if (run.isDir() || !run.isExecutable())
            return lkPosixError(EACCES, program);
    } else if (!app.isExecutable()) {
        return lkPosixError(EACCES, appPath);
    }

    // The game is the player's program, not the launcher's: it gets the environment the
    // player started the launcher with, none of the launcher's standard streams (a pipe
    // reading the launcher would otherwise wait for the game to end) and a session of its
    // own, so a terminal's hang-up or Ctrl+C meant for the launcher never reaches it.
    return spawn(program, app.absolutePath(), appPath, pid);
}

} // namespace

qint64 lkRunningApplication(const QString& appPath)
{
    const QFileInfo app(appPath);
    const QByteArray program = QFile::encodeName(app.canonicalFilePath());
    if (program.isEmpty())
        return 0;
    const QByteArray inside = program + '/';
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return 0;
    qint64 found = 0;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == self)
            continue;
        // Another user's process, a zombie or one that has just ended cannot be read: not ours.
        char link[PATH_MAX];
        const QByteArray exePath = QByteArray("/proc/") + entry->d_name + "/exe";
        const ssize_t length = ::readlink(exePath.constData(), link, sizeof link);
        if (length <= 0 || size_t(length) >= sizeof link)
            continue;
        const QByteArray exe(link, length);
        if (exe == program || (app.isDir() && exe.startsWith(inside))) {
            found = pid;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

void lkLaunchApplication(const QString& appPath, QObject* context,
                         std::function<void(const std::optional<LKError>&)> completion,
                         std::function<void(const LKGameExit&)> exited)
{
    pid_t pid = 0;
    const std::optional<LKError> result = startApplication(appPath, &pid);
    if (!result)
        new GameWatch(pid, context ? context : QCoreApplication::instance(), std::move(exited));
    lkPostMain(context, [completion = std::move(completion), result] { completion(result); });
}

#endif

#ifdef Q_OS_MACOS
qint64 lkRunningApplication(const QString&)
{
    return 0;
}
#endif

QString lkGameExitText(const LKGameExit& exit)
{
    switch (exit.how) {
    case LKGameExit::How::exited:
        return QStringLiteral("Game (pid %1) exited with code %2").arg(exit.pid).arg(exit.code);
    case LKGameExit::How::signalled: {
        const char* name = ::sigabbrev_np(exit.code);
        return QStringLiteral("Game (pid %1) was ended by signal %2 (SIG%3)")
            .arg(exit.pid)
            .arg(exit.code)
            .arg(QLatin1String(name ? name : "?"));
    }
    case LKGameExit::How::stillRunning:
        break;
    }
    return QStringLiteral("Launcher quits while the game (pid %1) still runs; its exit status "
                          "stays unknown")
        .arg(exit.pid);
}
