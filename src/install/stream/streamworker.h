#pragma once

#include "install/delta/deltasetup.h"
#include "install/net/transfer.h"
#include "install/remotezip/remotedirectory.h"
#include "install/stream/entrystream.h"
#include "install/stream/streamupdate.h"

#include <QElapsedTimer>
#include <atomic>
#include <memory>

// The work behind LKStreamUpdate, on its own thread: the directory, the entries' request
// (again after a drop, from the next byte, into the same stream), the digest, the placement.
// Decisions taken inside a libcurl callback are carried out once libcurl has returned.
class LKStreamWorker final : public LKTransferReceiver
{
public:
    LKStreamWorker(LKStreamUpdate* owner, const QUrl& url, const LKBuild& build,
                   const LKLocation& where, const LKDownloadTimings& timings,
                   const LKInstallControl& control);
    ~LKStreamWorker();
    LKStreamWorker(const LKStreamWorker&) = delete;
    LKStreamWorker& operator=(const LKStreamWorker&) = delete;

    // Returns once the outcome is posted to the owner.
    void run();
    // From any thread: ends the work as soon as the worker notices; keep leaves the staging
    // folder and its journal for the next start.
    void requestStop(bool keep);

private:
    // How one pass over the archive ended.
    enum class Pass { done, startOver, fallback };
    // What a response or a body byte decided.
    enum class Decision { none, startOver, fail };

    Take onHead(const LKResponseHead& head) override;
    bool onBody(const char* data, size_t size) override;

    Pass pass(const LKRemoteDirectory& directory);
    // Only the entries the installed game lacks; fallback: the whole archive instead.
    Pass deltaPass(const LKRemoteDirectory& directory);
    // The delta's big files put together from installed chunks into staging, appended to
    // files; nothing when they are, else how the pass ends (its outcome posted when done).
    std::optional<Pass> assemble(const LKRemoteDirectory& directory, const LKDeltaSetup& setup,
                                 QList<LKExtractedFile>* files);
    bool prepare(const LKStreamArchive& archive, qint64 unpackedBytes);
    bool openStream(const LKStreamArchive& archive);
    bool receive(const LKRemoteDirectory& directory, const LKStreamArchive& archive,
                 Pass* startOver);
    // reused: the delta's installed files, the placed list's first entries.
    void place(const std::optional<QString>& digest, QList<LKExtractedFile> reused);
    bool stopping() const { return m_control.cancel->load(); }
    void report(bool force);
    LKError streamError() const;
    void fail(const LKError& error, bool badArchive = false);
    template <typename Call> void post(Call call)
    {
        QMetaObject::invokeMethod(m_owner, std::move(call), Qt::QueuedConnection);
    }

    LKStreamUpdate* const m_owner;
    const QUrl m_url;
    const LKBuild m_build;
    const LKLocation m_where;
    const LKDownloadTimings m_timings;
    LKInstallControl m_control;
    const QString m_staging;
    const QString m_journal;
    std::atomic_bool m_keep{false};
    // The stream's own flag, set by Cancel only: a quit lets it journal what is done.
    std::atomic_bool m_discard{false};
    LKTransfer m_transfer;
    std::unique_ptr<LKEntryStream> m_stream;

    // The delta's plan while one runs: its installed files are staged again after a reopen.
    const LKDeltaSetup* m_delta = nullptr;
    // The archive's byte ranges to fetch, in order, and the bytes they hold.
    QList<std::pair<quint64, quint64>> m_ranges;
    qint64 m_expected = 0;

    // The current request.
    const LKRemoteDirectory* m_directory = nullptr;
    quint64 m_from = 0;
    quint64 m_rangeEnd = 0;
    quint64 m_received = 0;
    Decision m_decision = Decision::none;
    LKError m_failure;
    bool m_failureBad = false;
    QString m_why;
    QElapsedTimer m_sinceReport;
    qint64 m_reported = -1;
};
