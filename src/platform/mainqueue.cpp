/*
 * Queues the work on the event loop of the context's thread, or of the application object's when
 * context is null, so a caller already on that thread still returns before the work runs.
 */
#include "mainqueue.h"

#include <QCoreApplication>
#include <QTimer>

void lkPostMain(QObject* context, std::function<void()> work)
{
    QObject* target = context ? context : QCoreApplication::instance();
    QMetaObject::invokeMethod(target, std::move(work), Qt::QueuedConnection);
}

void lkPostMainAfter(int milliseconds, QObject* context, std::function<void()> work)
{
    // A timer started from another thread would belong to that thread; hop first.
    QObject* target = context ? context : QCoreApplication::instance();
    QMetaObject::invokeMethod(
        target,
        [milliseconds, target, work = std::move(work)]() mutable {
            // The delay counts from here, so time spent waiting in the queue comes on top of it.
            QTimer::singleShot(milliseconds, target, std::move(work));
        },
        Qt::QueuedConnection);
}
