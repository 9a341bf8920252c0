#pragma once

#include "httpsserver.h"

#include <QByteArray>
#include <QList>
#include <functional>
#include <memory>

// A build archive served the way a real file server does (Range with or without its end,
// If-Range, ETag,
// Last-Modified), with faults on request: connections that drop or fall silent part-way, a
// flaky link that drops every N bytes, a busy server (503/429 with Retry-After), a server that
// ignores ranges or refuses them, and one that never stops sending.
struct LKServedArchive
{
    enum class Ranges { honour, ignore, refuse };
    // slow: from `after` on, the rest comes in 16 KiB pieces 20 ms apart (800 KiB/s).
    enum class FaultKind { close, stall, slow };
    struct Fault
    {
        FaultKind kind = FaultKind::close;
        qint64 after = 0; // body bytes sent before the fault
    };

    QByteArray bytes;
    QByteArray etag;         // empty: no ETag header
    QByteArray lastModified; // empty: no Last-Modified header
    Ranges ranges = Ranges::honour;
    // Serves the range even when If-Range names another version, as some servers do.
    bool ignoreIfRange = false;
    // One entry per response, in order; responses past the list are served whole.
    QList<Fault> faults;
    // Every response's connection drops after this many body bytes (0: never).
    qint64 dropEvery = 0;
    // busyAnswers requests from the one numbered busyFrom (from 0) get busyStatus, with
    // Retry-After when it is set.
    int busyFrom = 0;
    int busyAnswers = 0;
    int busyStatus = 503;
    QByteArray busyRetryAfter;
    // Sends pattern bytes without a length until the client goes away.
    bool endless = false;
    // When set, the Content-Range of every 206 answer instead of the true one (the bytes sent
    // stay those asked for).
    QByteArray contentRange;
    // Called with each request before it is answered: a test changes the archive here.
    std::function<void(LKServedArchive&, const LKHttpRequest&)> onRequest;

    // What was sent: body bytes over all responses, and the requests seen.
    qint64 bodyBytesSent = 0;
    QList<LKHttpRequest> requests;
    // The first byte each ranged request asked for, in order.
    QList<qint64> rangeStarts;
};

// A handler serving the archive at any path.
LKHttpsServer::Handler lkServeArchive(std::shared_ptr<LKServedArchive> archive);
