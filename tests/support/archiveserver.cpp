/*
 * Turns an archive held in memory into HTTPS answers that can misbehave on demand. The handler
 * records each request, picks a busy, refused, partial or whole answer, writes the head and fills
 * a Pump with the span to send and the point where a fault strikes. Step then moves the body to
 * the socket in pieces, first called by the handler and later whenever the socket has written
 * encrypted data. The archive is shared with the caller, who can change its settings and read its
 * counters between responses.
 */
#include "archiveserver.h"

#include <QElapsedTimer>
#include <QSslSocket>
#include <QTimer>

namespace {

// "bytes=N-" → N and -1, "bytes=N-M" → N and M; first -1 for anything else (suffix
// ranges included).
std::pair<qint64, qint64> range(const QByteArray& value)
{
    const qsizetype dash = value.indexOf('-');
    // A dash before index 7 leaves no digit after the six characters of "bytes=", so "bytes=-500"
    // is turned away here, as is a value without a dash (-1).
    if (!value.startsWith("bytes=") || dash < 7 || value.contains(','))
        return {-1, -1};
    bool ok = false;
    const qint64 first = value.mid(6, dash - 6).toLongLong(&ok);
    if (!ok)
        return {-1, -1};
    if (dash == value.size() - 1)
        return {first, -1};
    const qint64 last = value.mid(dash + 1).toLongLong(&ok);
    return ok && last >= first ? std::pair{first, last} : std::pair<qint64, qint64>{-1, -1};
}

// One response body in progress. Step is copied into the signal connection and the timers, so this
// state sits behind a shared pointer and each copy goes on from the same position.
struct Pump
{
    std::shared_ptr<LKServedArchive> archive;
    qint64 position = 0;
    qint64 end = 0;   // one past the last byte to send
    qint64 limit = 0; // where a fault strikes; end without one
    bool stall = false;
    qint64 slowFrom = -1; // where the trickle starts; -1: never
    QElapsedTimer sinceSlow;
    bool waiting = false; // for the trickle's next piece
};

// Writes while the socket's buffers have room, up to the pump's limit.
struct Step
{
    QSslSocket* socket;
    std::shared_ptr<Pump> pump;

    void operator()() const
    {
        static constexpr qint64 chunk = 64 * 1024;
        static constexpr qint64 slowPiece = 16 * 1024;
        static constexpr qint64 slowMs = 20;
        // Nothing more once the client went (a trickle's timer may outlive it).
        while (socket->state() == QAbstractSocket::ConnectedState &&
               socket->encryptedBytesToWrite() + socket->bytesToWrite() < 4 * chunk) {
            const bool slow = pump->slowFrom >= 0 && pump->position >= pump->slowFrom;
            // The timer is invalid until the first slow piece, which therefore goes out at once.
            if (slow && pump->sinceSlow.isValid() && pump->sinceSlow.elapsed() < slowMs) {
                // The socket's signal can call this again during the wait; the flag keeps it to
                // one pending timer.
                if (!pump->waiting) {
                    pump->waiting = true;
                    QTimer::singleShot(slowMs - pump->sinceSlow.elapsed(), socket, [step = *this] {
                        step.pump->waiting = false;
                        step();
                    });
                }
                return;
            }
            // The size depends on where a piece begins, so the one crossing slowFrom goes out
            // whole: with slowFrom at 100000 in a body sent from 0, the pieces at 0 and 65536 are
            // full and the trickle starts at 131072.
            const qint64 n = std::min(slow ? slowPiece : chunk, pump->limit - pump->position);
            // A body sent in full ends here too, and its connection closes unless the fault is a
            // stall. Data already queued is still written before the close.
            if (n <= 0) {
                // A stalled response keeps the connection open and silent.
                if (!pump->stall)
                    socket->disconnectFromHost();
                return;
            }
            if (slow)
                pump->sinceSlow.start();
            QByteArray data;
            if (pump->archive->endless) {
                data = QByteArray(n, char(pump->position & 0x7f));
            } else {
                // Read from the live archive, not a snapshot: replacing bytes in mid-response
                // changes the rest of the body, while end and limit stay as they were.
                data = pump->archive->bytes.mid(pump->position, n);
            }
            socket->write(data);
            pump->position += n;
            pump->archive->bodyBytesSent += n;
        }
    }
};

} // namespace

LKHttpsServer::Handler lkServeArchive(std::shared_ptr<LKServedArchive> archive)
{
    return [archive](const LKHttpRequest& request, QSslSocket* socket) {
        // Runs before any setting is read, so a change made here already shapes this answer; the
        // request is not yet in the list.
        if (archive->onRequest)
            archive->onRequest(*archive, request);
        archive->requests.append(request);
        // Counts all requests from 0, busy and refused ones included, so those use up entries of
        // faults as well. With busyFrom 1 and busyAnswers 2, requests 1 and 2 are busy and
        // faults[1] and faults[2] go unused.
        const qsizetype index = archive->requests.size() - 1;
        if (index >= archive->busyFrom && index < archive->busyFrom + archive->busyAnswers) {
            QList<QPair<QByteArray, QByteArray>> busy;
            if (!archive->busyRetryAfter.isEmpty())
                busy.append({"Retry-After", archive->busyRetryAfter});
            LKHttpsServer::respond(socket, archive->busyStatus, "busy", busy);
            return;
        }
        const bool faulty = index < archive->faults.size();
        const LKServedArchive::Fault fault =
            faulty ? archive->faults[index] : LKServedArchive::Fault{};
        const qint64 size = archive->bytes.size();

        QList<QPair<QByteArray, QByteArray>> headers = {{"Content-Type", "application/zip"}};
        if (!archive->etag.isEmpty())
            headers.append({"ETag", archive->etag});
        if (!archive->lastModified.isEmpty())
            headers.append({"Last-Modified", archive->lastModified});

        auto pump = std::make_shared<Pump>();
        pump->archive = archive;
        pump->end = size;
        const auto [first, asked] = range(request.headers.value("range"));
        // Noted even if the range is then ignored or refused, but not for busy answers, which
        // returned above.
        if (first >= 0)
            archive->rangeStarts.append(first);
        const QByteArray ifRange = request.headers.value("if-range");
        // The ETag takes precedence over the date. An If-Range that differs from it makes the
        // range invalid, and the whole archive is sent with 200.
        const QByteArray current = archive->etag.isEmpty() ? archive->lastModified : archive->etag;
        const bool rangeValid =
            first >= 0 && (ifRange.isEmpty() || ifRange == current || archive->ignoreIfRange);

        if (archive->endless) {
            pump->end = std::numeric_limits<qint64>::max();
            LKHttpsServer::writeHead(socket, 200, -1, headers);
        } else if (first >= 0 && archive->ranges == LKServedArchive::Ranges::refuse) {
            LKHttpsServer::respond(socket, 416, {},
                                   {{"Content-Range", "bytes */" + QByteArray::number(size)}});
            return;
        } else if (rangeValid && archive->ranges == LKServedArchive::Ranges::honour) {
            // For 1000 bytes, "bytes=1000-" gets 416 while "bytes=999-" gets the last byte.
            if (first >= size) {
                LKHttpsServer::respond(socket, 416, {},
                                       {{"Content-Range", "bytes */" + QByteArray::number(size)}});
                return;
            }
            pump->position = first;
            // The asked end is inclusive, ours is not: "bytes=100-199" of 1000 gives end 200,
            // length 100 and "bytes 100-199/1000". An end past the archive is cut to its size.
            pump->end = asked >= 0 ? std::min(size, asked + 1) : size;
            headers.append({"Content-Range", !archive->contentRange.isEmpty()
                                                 ? archive->contentRange
                                                 : "bytes " + QByteArray::number(first) + '-' +
                                                       QByteArray::number(pump->end - 1) + '/' +
                                                       QByteArray::number(size)});
            LKHttpsServer::writeHead(socket, 206, pump->end - first, headers);
        } else {
            LKHttpsServer::writeHead(socket, 200, size, headers);
        }
        const bool slow = faulty && fault.kind == LKServedArchive::FaultKind::slow;
        // The head has already promised the full length, so a cut shows up as a short body. Faults
        // count from the response's first byte: a range from 500 with after 200 breaks at 700.
        pump->limit =
            faulty && !slow ? std::min(pump->end, pump->position + fault.after) : pump->end;
        if (slow)
            pump->slowFrom = pump->position + fault.after;
        // The earlier of the two cuts wins.
        if (archive->dropEvery > 0)
            pump->limit = std::min(pump->limit, pump->position + archive->dropEvery);
        pump->stall = faulty && fault.kind == LKServedArchive::FaultKind::stall;

        const Step step{socket, pump};
        // The socket is the context object, so the connection and its copy of the pump go when the
        // socket does.
        QObject::connect(socket, &QSslSocket::encryptedBytesWritten, socket, step);
        step();
    };
}
