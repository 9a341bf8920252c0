#pragma once

#include "install/archive/download.h"
#include "install/place/location.h"
#include "install/place/teststop.h"
#include "install/stream/streamupdate.h"
#include "platform/error.h"
#include "release/records.h"

#include <QObject>
#include <QPointer>
#include <atomic>
#include <memory>
#include <optional>

class LKFolderLock;

// Test hooks of the installation, passed through unchanged.
struct LKInstallHooks
{
    LKSwapMode swapMode = LKSwapMode::exchange;
    // Called on the installation's thread at its named moments.
    LKTestStop testStop;
};

struct LKUpdateOptions
{
    LKDownloadTimings timings;
    LKInstallHooks hooks;
    // Installs entry by entry while the archive arrives whenever the server and the archive
    // allow it; false: always the whole archive first.
    bool streamed = true;
};

// Why an update did not happen. Each has one Polish text (lkUpdateErrorText); where the
// reason names a folder, a status or a size, the text comes with the detail.
enum class LKUpdateError {
    none,
    badAddress, // the server named an archive that is not an HTTPS address
    folder,     // the base folder cannot hold the game
    locked,     // another launcher is changing the base folder
    network,    // the transfer failed on the network
    badStatus,  // the server answered the archive's request with another status
    download,   // the archive could not be received whole (its size, the disk)
    install,    // the archive could not be installed
    cancelled,  // Cancel, or the launcher closing
};

// How one update ended: the record of the installed build, or why not.
struct LKUpdateResult
{
    std::optional<LKInstalled> record;
    LKUpdateError error = LKUpdateError::none;
    // What the failing part reported (domain, code, its own description), for the log.
    LKError detail;
};

// The Polish note for a failure: fixed for the network, the address and the cancellation;
// otherwise the failing part's own description (it names the folder, the status or the
// sizes).
QString lkUpdateErrorText(const LKUpdateResult& result);

// The bytes of the build's archive an earlier, stopped update kept at the location, which the
// next one will not fetch again: a partial download's length, or what a streamed
// installation's journal took in. Reads only the launcher's own small files.
qint64 lkKeptDownloadBytes(const LKLocation& where, const LKBuild& build);

// One update of the game at one location to one build: checks the base folder, takes its
// lock, then installs the entries while they arrive (LKStreamUpdate) or, where the server
// or the archive does not allow that, downloads the archive (LKDownload) and installs it
// (lkInstall) on the thread pool, holding the lock until the installation has ended. Cancel deletes
// a partial download; stop (the launcher closing, also the destructor) keeps it for the next start.
// Both stop an installation before its swap; once the swap is done the installation completes.
class LKUpdateJob : public QObject
{
    Q_OBJECT
public:
    enum class Phase { download, install };
    Q_ENUM(Phase)

    LKUpdateJob(const LKBuild& build, const LKLocation& where, const LKUpdateOptions& options = {},
                QObject* parent = nullptr);
    ~LKUpdateJob() override;

    // Checks the address, the folder and the lock, then starts the download. False when one
    // of them refuses: nothing was started, result() says why and finished never comes.
    // Otherwise finished follows once, later.
    bool start();
    void cancel();
    void stop();

    const LKBuild& build() const { return m_build; }
    const LKLocation& location() const { return m_where; }
    Phase phase() const { return m_phase; }
    const LKUpdateResult& result() const { return m_result; }

signals:
    // Bytes of the archive so far; expected is the published size when the server sends no
    // length.
    void progress(qint64 written, qint64 expected);
    // The connection broke; the download resumes after delayMs.
    void retrying(int attempt, int delayMs);
    void phaseChanged(LKUpdateJob::Phase phase);
    void finished(const LKUpdateResult& result);

private:
    void startStream(const QUrl& url);
    void startDownload(const QUrl& url);
    // A resumed archive that does not hold together (bytes of another file spliced in) is
    // downloaded once more from the start; false when that is not due.
    bool startOver();
    void onArchiveReady(const QString& path, const QString& sha256);
    void finish(LKUpdateResult result);
    LKUpdateResult failure(const LKError& error) const;

    LKBuild m_build;
    LKLocation m_where;
    LKUpdateOptions m_options;
    Phase m_phase = Phase::download;
    LKUpdateResult m_result;
    QPointer<LKDownload> m_download;
    QPointer<LKStreamUpdate> m_stream;
    // Shared with the installation, which may outlive this object (the launcher quitting):
    // the folder stays locked until it has ended.
    std::shared_ptr<LKFolderLock> m_lock;
    std::shared_ptr<std::atomic_bool> m_installCancel;
    std::shared_ptr<std::atomic_bool> m_keepArchive;
    bool m_stopped = false;
    bool m_cancelled = false;
    bool m_done = false;
    bool m_resumed = false;
    bool m_startedOver = false;
};

Q_DECLARE_METATYPE(LKUpdateResult)
