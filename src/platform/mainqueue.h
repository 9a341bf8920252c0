#pragma once

#include <QObject>
#include <functional>

// Runs work on the main thread later, never from inside the call. The work is dropped
// when the context object is destroyed before it runs.
void lkPostMain(QObject* context, std::function<void()> work);
void lkPostMainAfter(int milliseconds, QObject* context, std::function<void()> work);
