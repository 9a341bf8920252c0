#pragma once

#include "install/archive/downloadstate.h"
#include "install/archive/downloadtarget.h"
#include "install/archive/partial.h"
#include "install/net/downloadtimings.h"
#include "install/net/retrypolicy.h"
#include "install/net/transfer.h"
#include "platform/digest.h"
#include "platform/error.h"
#include "platform/hashwriter.h"

#include <QElapsedTimer>
#include <QObject>
#include <atomic>
#include <functional>
#include <memory>

// The state machine behind LKDownload, on the download's own thread: preparing, then
// requesting and receiving (with waitingToRetry and restarting between requests) until it
// completes or fails, then done. Decisions taken inside a libcurl callback (failing,
// restarting) are carried out once libcurl has returned. The bytes go through an
// LKHashingWriter; progress and the outcome are posted to the owner's thread.
// What the worker tells the download it runs for, each call posted to the owner's thread.
struct LKDownloadEvents
{
    QObject* owner = nullptr;
    std::function<void(qint64 written, qint64 expected)> progress;
    std::function<void(int attempt, int delayMs)> retrying;
    std::function<void(const QString& path, int status, const QString& sha256)> ready;
    std::function<void(const LKError& error)> failed;
};

class LKDownloadWorker final : public LKTransferReceiver
{
public:
    using State = LKDownloadState;

    LKDownloadWorker(LKDownloadEvents events, const LKDownloadTarget& target,
                     const LKDownloadTimings& timings)
        : m_events(std::move(events)), m_target(target), m_timings(timings),
          m_archive(lkArchivePath(target.folder, target.uuid)),
          m_partial(lkPartialPath(target.folder, target.uuid)),
          m_transfer(this, timings), m_record{target.uuid, target.sizeBytes, {}, {}},
          m_retry(timings.retryDelaysMs)
    {}
    ~LKDownloadWorker();
    LKDownloadWorker(const LKDownloadWorker&) = delete;
    LKDownloadWorker& operator=(const LKDownloadWorker&) = delete;

    // Returns once the outcome is posted to the owner, or a stop was asked for.
    void run();
    // From any thread: ends the download as soon as the worker notices.
    void requestStop(bool keepPartial);
    // After run() returned: the archive it completed, if any.
    QString finishedArchive() const { return m_finished; }

private:
    enum class Stop { none, keepPartial, deletePartial };
    // What the failing or restarting state carries out once libcurl has returned.
    struct Decision
    {
        LKError error;
        bool keepPartial = true;
        const char* why = "";
    };

    Take onHead(const LKResponseHead& head) override;
    bool onBody(const char* data, size_t size) override;

    void prepare();
    void resumeFromDisk();
    bool openPartial();
    void step();
    void request();
    void onEnd(const LKTransferEnd& end);
    void startOver(const char* why);
    void retryLater(const LKTransferEnd& end, int delay);
    void complete(int status);
    Take decideFailure(const LKError& error, bool keepPartial);
    void fail(const LKError& error, bool keepPartial);
    std::optional<LKError> truncateFile();
    LKError writeError(int errnum) const;
    void report(bool force);
    int waitMs() const;
    template <typename Call> void post(Call call)
    {
        QMetaObject::invokeMethod(m_events.owner, std::move(call), Qt::QueuedConnection);
    }

    const LKDownloadEvents m_events;
    const LKDownloadTarget m_target;
    const LKDownloadTimings m_timings;
    const QString m_archive;
    const QString m_partial;
    QString m_finished;
    LKTransfer m_transfer;
    std::atomic<Stop> m_stop{Stop::none};

    State m_state = State::idle;
    Decision m_decision;

    int m_fd = -1;
    LKSha256 m_digest;
    std::unique_ptr<LKHashingWriter> m_writer;
    qint64 m_received = 0;  // bytes handed to the writer, counted from the start of the file
    qint64 m_requested = 0; // where the current request starts
    // The furthest m_received has been: a server that sends the archive from its start again
    // (ignoring Range) only makes progress once it passes it.
    qint64 m_reached = 0;
    LKResumeRecord m_record;
    LKRetryPolicy m_retry;
    int m_retryDelayMs = 0;
    QElapsedTimer m_retryClock;
    QElapsedTimer m_sinceSubmit;
    QElapsedTimer m_sinceReport;
    qint64 m_reported = -1;
};
