#include "workspace.h"

#include "environment.h"
#include "mainqueue.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <cerrno>

#ifdef Q_OS_MACOS

void lkLaunchApplication(const QString& appPath, QObject* context,
                         std::function<void(const std::optional<LKError>&)> completion)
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

// An application folder follows the AppDir convention: its program is "AppRun".
std::optional<LKError> startApplication(const QString& appPath)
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
    QProcess process;
    process.setProgram(program);
    process.setWorkingDirectory(app.absolutePath());
    process.setProcessEnvironment(lkPlayerEnvironment());
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    if (!process.startDetached())
        return lkPosixError(ENOEXEC, appPath);
    return std::nullopt;
}

} // namespace

void lkLaunchApplication(const QString& appPath, QObject* context,
                         std::function<void(const std::optional<LKError>&)> completion)
{
    const std::optional<LKError> result = startApplication(appPath);
    lkPostMain(context, [completion = std::move(completion), result] { completion(result); });
}

#endif
