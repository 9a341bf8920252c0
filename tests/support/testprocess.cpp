/*
 * Runs a child process while the event loop turns, then collects its exit code and output.
 */
#include "testprocess.h"

#include <QProcess>
#include <QTest>

LKProcessResult lkRunProcess(const QString& program, const QStringList& arguments,
                             const QProcessEnvironment& env, int timeoutMs)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    LKProcessResult result;
    // A program that cannot start gives -1 and empty texts, just like one that is killed after the
    // timeout.
    if (!process.waitForStarted())
        return result;
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}
