#pragma once

#include "install/check/repair.h"
#include "install/check/verify.h"
#include "install/delta/estimate.h"
#include "install/net/transfercontrol.h"
#include "install/place/location.h"
#include "install/place/move.h"
#include "install/place/uninstall.h"
#include "install/updatejob.h"
#include "platform/jobrunner.h"
#include "platform/settings.h"
#include "platform/workspace.h"
#include "release/availability.h"
#include "release/format.h"
#include "release/records.h"
#include "release/trust.h"

#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <memory>
#include <optional>
#include <thread>

// The status line: how things stand, a title and a note, in Polish.
struct LKStatus
{
    enum class State { ok, working, error };
    State state = State::ok;
    QString title;
    QString note;

    friend bool operator==(const LKStatus&, const LKStatus&) = default;
};

// The progress line: the bar's fraction (0…1), its text and the versions it moves between.
struct LKProgress
{
    double fraction = 0;
    QString text;
    QString versionLine;
};

// How the last start of the game went: it already ran, it still runs after the watch, or it
// ended within the watch (exit).
struct LKGameStart
{
    qint64 pid = 0; // known when the game was found running or has ended
    bool alreadyRunning = false;
    std::optional<LKGameExit> exit;
};

struct LKSessionOptions
{
    int fetchIdleTimeoutMs = 20000;
    // How long a started game is watched before the start counts as done: a game that ends
    // within it with a failure (a crash at start) is reported as such.
    int gameWatchMs = 800;
    LKUpdateOptions update;
    LKRepairOptions repair;
    // Off for the command line: a check there only reports, whatever the switch says.
    bool updateOnCheck = true;
    // The move's named moments, for tests (see LKMoveControl).
    LKTestStop moveTestStop;
    // The command line's speed limit (bytes per second, 0: none) instead of the setting's.
    std::optional<qint64> limitRate;
};

// One player's launcher without any interface: the published build, the installed game, how
// they relate, and the operations on them (the release check, an update, the game start).
// The window and the command line both drive it and show what it reports, by signals and by
// the values below. Runs on the main thread; long work runs in the update job.
class LKSession : public QObject
{
    Q_OBJECT
public:
    enum class Operation { check, install, launch, verify, repair, move, uninstall };
    Q_ENUM(Operation)

    using Options = LKSessionOptions;

    explicit LKSession(LKSettings& settings, Options options = {}, QObject* parent = nullptr);
    ~LKSession() override;

    // Start-up: repairs what an interrupted installation left and reads the record.
    void start();
    // Under the folder lock: puts back a game an interrupted swap left aside and clears what
    // an interrupted installation left; skipped while another process installs.
    void recoverInstallation();
    void loadInstalled();

    // Asks the server for the published build; operationFinished(check) follows.
    void check();
    // Downloads and installs the published build. False when nothing started: busy, no build,
    // or refused at once (the status says why; lastUpdate() too).
    bool update(bool playAfter);
    // Installed: starts the game (Play never updates). A build known: installs it and plays.
    // Otherwise: checks.
    void play();
    // The update offered for the installed game: downloads it; otherwise checks.
    void checkOrUpdate();
    // Stops the running update and deletes its partial download.
    void cancel();
    // The launcher is closing: stops the running update, keeping the partial download for the
    // next start; an installation stops before its swap.
    void stop();
    void setAutoUpdate(bool on);
    // Another base folder: the record there is read and the server asked again.
    void setBaseDir(const QString& path);
    // Starts the installed game, unless it already runs from this folder; operationFinished
    // (launch) follows after the watch (Options::gameWatchMs), lastGameStart() says how it went.
    void launchGame();
    // Checks the installed game's files against its list on a thread of its own, the outcome
    // in the status line and lastVerify(); operationFinished(verify) follows. False when
    // nothing started: an update or a check of the files runs.
    bool verifyFiles();
    // Repairs the broken files from the published build's archive on a thread of its own (only
    // their entries are fetched), the outcome in the status line and lastRepair();
    // operationFinished(repair) follows. When the repair cannot help, the update button
    // offers the published build. False when nothing started: an update, a check or a
    // repair runs, or no build is known (the status says so).
    bool repairFiles();

    // Moves the game folder to folder/Boiskor on a thread of its own (see lkMoveGame), then
    // reads the record at the new place; the outcome in the status line and lastMove(),
    // operationFinished(move) follows. False when nothing started: another operation runs
    // (the status says so).
    bool moveGame(const QString& folder);
    // Removes the installed game (see lkUninstallGame) on a thread of its own; wholeFolder
    // once the player confirmed removing the whole folder of a game without a file list. The
    // outcome in the status line and lastUninstall(); operationFinished(uninstall) follows.
    bool uninstallGame(bool wholeFolder);
    // The installed game has no list of its files: only its whole folder can go.
    bool uninstallNeedsWholeFolder() const;
    // Where the record of a move under way is kept: beside the settings.
    QString moveRecordPath() const;
    // Pauses or resumes the running download (an update's or a repair's): the connection
    // closes, what came stays, and the rest comes from the next byte. Only while downloading().
    void setPaused(bool paused);
    bool paused() const { return m_control->paused(); }
    // An update's download or a repair runs: a pause means something.
    bool downloading() const;
    // Every transfer's speed limit in bytes per second (0: none), kept in the settings; a
    // change takes effect on the running download.
    void setLimitRate(qint64 bytesPerSecond);
    qint64 limitRate() const { return m_control->rateLimit(); }

    // Shown in the status line (also for what the interface reports itself).
    void setStatus(const LKStatus& status);
    // A made-up state for the window's preview image; nothing is read or written.
    void stage(const LKBuild& build, const std::optional<LKInstalled>& installed,
               const std::optional<LKChangelogEntry>& changelog);
    void stageDownload(const LKProgress& progress);

    // Whether the update button offers the published build for the installed game: a newer
    // build, or any build when the installed version is unknown (never automatically).
    bool offersUpdate() const;
    // A build to install: nothing installed yet, or the update offered.
    bool hasBuildToInstall() const;
    bool autoUpdate() const;
    LKLocation location() const;

    const std::optional<LKBuild>& build() const { return m_build; }
    const std::optional<LKInstalled>& installed() const { return m_installed; }
    const std::optional<LKAvailability>& availability() const { return m_availability; }
    const std::optional<LKChangelogEntry>& changelog() const { return m_changelog; }
    const LKStatus& status() const { return m_status; }
    LKProgress progress() const;
    bool busy() const { return m_busy; }
    bool playAfterInstall() const { return m_playAfterInstall; }
    bool cancelled() const { return m_cancelled; }
    // What the last release check made of the publisher's signature.
    LKTrust trust() const { return m_trust; }
    LKTrustRefusal trustRefusal() const { return m_trustRefusal; }
    // The update while one runs, else a release check while one runs.
    std::optional<Operation> operation() const;
    // How the last update ended (or was refused).
    const LKUpdateResult& lastUpdate() const { return m_lastUpdate; }
    const std::optional<LKGameStart>& lastGameStart() const { return m_gameStart; }
    bool verifying() const { return bool(m_verify); }
    // What the offered update will download (the status note says it), once known.
    std::optional<qint64> toDownload() const { return m_toDownload; }
    // The bytes of the published build's archive a stopped download kept, read from the disk
    // (0 without a build); a note for the player when there are any.
    qint64 keptDownloadBytes() const;
    QString keptDownloadNote() const;
    bool estimating() const { return bool(m_estimate); }
    const LKVerifyResult& lastVerify() const { return m_lastVerify; }
    bool repairing() const { return bool(m_repair); }
    const LKRepairResult& lastRepair() const { return m_lastRepair; }
    // A move or an uninstallation runs.
    bool placing() const { return m_placing; }
    const LKMoveResult& lastMove() const { return m_lastMove; }
    const LKUninstallResult& lastUninstall() const { return m_lastUninstall; }
    // The last check of the files found damage that no repair or installation has mended.
    bool damageFound() const { return m_damageFound; }
    // The update running, for tests and the command line's progress.
    LKUpdateJob* job() const { return m_job; }

signals:
    // The build, the record, the availability or busy changed.
    void changed();
    void statusChanged(const LKStatus& status);
    // The fraction, the progress text or the version line changed, other than by a download
    // tick.
    void progressChanged();
    // A download tick (the progress text and fraction follow it); expected is the published
    // size when the server sends no length.
    void downloadProgress(qint64 written, qint64 expected);
    void changelogChanged();
    // A release check, an update (download included), a game start, a check or a repair of
    // the files has ended.
    void operationFinished(LKSession::Operation operation, bool ok);
    // The size of the offered update is known (toDownload()) or could not be learnt.
    void estimateFinished();
    // Bytes of the listed files read by the running check of the files.
    void verifyProgress(qint64 done, qint64 total);
    // The game this session started has ended (not sent once the session is going away).
    void gameEnded(const LKGameExit& exit);

private:
    void applyIndex(const LKIndex& index);
    void describeRelease();
    void estimateDownload();
    void setProgress(double fraction, const QString& text);
    void onJobProgress(qint64 written, qint64 expected);
    void onJobFinished(const LKUpdateResult& result);
    void finishOperation(Operation operation, bool ok);
    // The progress text of a download at done of total: its running text, or the pause's.
    void showDownloadText(const QString& running, qint64 done, qint64 total);
    // The watch of a started game is over (or the game ended within it).
    void finishLaunch();
    // Start-up: a move a kill cut short is finished or undone.
    void finishMove();
    // Whether a move or an uninstallation may start now; otherwise the status says why.
    bool mayPlace(const QString& title);
    // Runs work on the placing thread; done follows on this thread.
    void runPlacing(std::function<void()> work, std::function<void()> done);

    LKSettings& m_settings;
    Options m_options;
    std::optional<LKBuild> m_build;
    std::optional<LKInstalled> m_installed;
    std::optional<LKAvailability> m_availability;
    LKTrust m_trust = LKTrust::none;
    LKTrustRefusal m_trustRefusal = LKTrustRefusal::none;
    std::optional<LKChangelogEntry> m_changelog;
    LKStatus m_status;
    double m_fraction = 0;
    QString m_progressText;
    // The running update's version line; it stays while the update runs.
    QString m_jobVersionLine;
    bool m_busy = false;
    bool m_playAfterInstall = false;
    bool m_cancelled = false;
    bool m_checking = false;
    QPointer<LKUpdateJob> m_job;
    QPointer<LKVerifyJob> m_verify;
    QPointer<LKDownloadEstimate> m_estimate;
    std::optional<qint64> m_toDownload;
    LKVerifyResult m_lastVerify;
    QPointer<LKRepairJob> m_repair;
    LKRepairResult m_lastRepair;
    bool m_damageFound = false;
    bool m_repairNeedsInstall = false;
    LKUpdateResult m_lastUpdate;
    std::optional<LKGameStart> m_gameStart;
    // A started game is watched: started (the spawn succeeded) and the timer of its watch.
    bool m_gameWatching = false;
    bool m_gameSpawned = false;
    QPointer<QTimer> m_gameWatch;
    // Bytes when the connection was lost; the note says so until new bytes arrive.
    qint64 m_written = 0;
    qint64 m_lostAt = -1;
    QNetworkAccessManager m_network;
    bool m_placing = false;
    LKMoveResult m_lastMove;
    LKUninstallResult m_lastUninstall;
    // Shared with every transfer of the updates and repairs this session runs.
    std::shared_ptr<LKTransferControl> m_control = std::make_shared<LKTransferControl>();
    // The running download's text and figures, for the pause to show and to give back.
    QString m_runningText;
    qint64 m_done = 0;
    qint64 m_total = 0;
    // Last, so that it is joined before anything it uses goes.
    std::unique_ptr<LKJobRunner> m_placeRunner;
};

Q_DECLARE_METATYPE(LKStatus)

// "Wersja " + installed time ("brak" without one) + " → " + the build's time.
QString lkVersionLine(const std::optional<LKInstalled>& installed, const LKBuild& build);
