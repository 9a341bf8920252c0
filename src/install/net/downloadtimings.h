#pragma once

#include <QList>
#include <memory>

class LKTransferControl;

// 1, 2 and 4 s: the default retry delays. Out of line: gcc 12 takes the initializer list's
// array, inlined into every constructor of a struct holding the timings, for uninitialized.
QList<int> lkDefaultRetryDelaysMs();

// The time limits; tests shorten them.
struct LKDownloadTimings
{
    int idleTimeoutMs = 60000;
    // The response headers complete within this, each request.
    int headersTimeoutMs = 30000;
    // Slower than this over the window counts as stalled and goes to the retries.
    int minBytesPerSecond = 1024;
    int speedWindowMs = 60000;
    // The delays of retries in a row that bring no byte (a dropped connection, a time-out, a
    // busy server without Retry-After); a retry that brought bytes starts them again.
    QList<int> retryDelaysMs = lkDefaultRetryDelaysMs();
    int progressIntervalMs = 33;
    // The player's pause and speed limit, shared by every transfer these timings reach; none:
    // never paused, no limit.
    std::shared_ptr<LKTransferControl> control;
};
