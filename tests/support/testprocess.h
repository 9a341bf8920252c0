#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// How a program run by a test ended, with everything it wrote.
struct LKProcessResult
{
    int exitCode = -1; // -2: crashed; -1: did not end in time (then killed)
    QString out;
    QString err;
};

// Runs the program to its end, at most timeoutMs, while the test's event loop keeps serving
// (the servers the program talks to live on it).
LKProcessResult lkRunProcess(const QString& program, const QStringList& arguments,
                             const QProcessEnvironment& env, int timeoutMs = 30000);
