#pragma once

#include "install/location.h"
#include "platform/error.h"
#include "platform/settings.h"
#include "platform/swap.h"
#include "release/format.h"
#include "release/records.h"
#include "release/trust.h"
#include "ui/changelogview.h"
#include "ui/stateicon.h"

#include <QMenuBar>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <atomic>
#include <memory>
#include <optional>

class LKButton;
class LKChangelogView;
class LKDownload;
class LKFolderLock;
class LKLayout;
class LKPathField;
class LKSegments;
class LKSwitch;
class LKVersionPanel;
class LKLabel;
class QWidget;

// "--preview <path> [state]" as the first arguments after the program; anything else starts
// normally. The state defaults to "newer"; later arguments are ignored.
struct LKPreviewRequest
{
    QString path;
    QString state;
};
std::optional<LKPreviewRequest> lkPreviewRequest(const QStringList& arguments);

// The launcher's one controller: holds every piece of state, owns the window and its
// controls, and runs the release check, downloads, installations and the game start.
// Everything here runs on the main thread.
class Launcher : public QObject
{
    Q_OBJECT
public:
    // What operationFinished reports on.
    enum class Operation { check, install, launch };
    Q_ENUM(Operation)

    // Time-outs and the delays are parameters so tests can shorten them.
    struct Options
    {
        int fetchIdleTimeoutMs = 20000;
        int downloadIdleTimeoutMs = 60000;
        QList<int> downloadRetryDelaysMs{1000, 2000, 4000};
        int quitAfterLaunchMs = 800;
        int previewDelayMs = 400;
        LKSwapMode swapMode = LKSwapMode::exchange;
        // Called on the installation's thread at its named moments, for tests.
        LKCheckpoint installCheckpoint;
        // Off for the command line: a check there only reports, whatever the switch says.
        bool updateOnCheck = true;
    };

    explicit Launcher(LKSettings& defaults, Options options, QObject* parent = nullptr);
    explicit Launcher(LKSettings& defaults, QObject* parent = nullptr)
        : Launcher(defaults, Options(), parent)
    {}
    ~Launcher() override;

    // Start-up: assemble, menu, record, refresh, show, then preview or release check.
    void applicationDidFinishLaunching(const QStringList& arguments);

    // Release check and status line.
    void checkRelease();
    void setStatus(LKStateIcon::State state, const QString& title, const QString& note);
    void describeRelease();

    void refreshUI();

    // Commands.
    void playTapped();
    void checkTapped();
    void cancelTapped();
    void toggleAuto();
    void openGameFolder();
    void chooseFolder();
    void openWebsite(const QUrl& url);
    // A second start of the launcher hands over to this one: the window comes to the front.
    void raiseWindow();
    bool windowShouldClose();
    void launchGame();

    // Download and installation.
    void startDownload(bool playAfter);
    void finishDownload(const LKError& error);
    void finishInstall(const LKInstalled& record);

    void runPreview(const QString& path, const QString& state);

    // Install location and record, read from the settings on every call.
    QString baseDir() const;
    QString gameDir() const;
    QString appURL() const;
    QString stateURL() const;
    void loadInstalled();
    // Under the folder lock: puts back a game an interrupted swap left aside and clears what an
    // interrupted installation left; skipped while another process installs.
    void recoverInstallation();

    // State, readable by tests.
    const std::optional<LKBuild>& build() const { return m_build; }
    const std::optional<LKInstalled>& installed() const { return m_installed; }
    const std::optional<LKAvailability>& availability() const { return m_availability; }
    bool busy() const { return m_busy; }
    bool playAfterInstall() const { return m_playAfterInstall; }
    bool cancelled() const { return m_cancelled; }
    // What the last release check made of the publisher's signature.
    LKTrust trust() const { return m_trust; }
    LKTrustRefusal trustRefusal() const { return m_trustRefusal; }

    LKLayout& ui() { return *m_ui; }
    QWidget* window() const;

signals:
    // The application should end (quit item, game started, preview written).
    void terminateRequested();
    // Every change of the status line, as the window shows it.
    void statusChanged(LKStateIcon::State state, const QString& title, const QString& note);
    // Bytes of the running download; expected is the published size when the server sends
    // no length.
    void downloadProgress(qint64 written, qint64 expected);
    // A release check, an installation (download included) or a game start has ended.
    void operationFinished(Launcher::Operation operation, bool ok);

private:
    void createControls();
    void assembleWindow();
    void setUpKeyboard();
    void installKeys();
    void installMenu();
    void applyIndex(const LKIndex& index);
    void onDownloadProgress(qint64 written, qint64 expected);
    void onArchiveReady(const QString& path, int httpStatus, const QString& sha256);
    void install(const QString& zip, const QString& sha256, const LKBuild& build);
    void applyFolderChoice(const QString& path);
    bool eventFilter(QObject* watched, QEvent* event) override;
    void reportOpenFailure(const QString& title, const LKError& error);

    Options m_options;
    std::unique_ptr<LKLayout> m_ui;
    LKSettings& m_defaults;

    // Controls, created with the controller and placed by assembleWindow.
    LKVersionPanel* m_versions = nullptr;
    LKSwitch* m_autoSwitch = nullptr;
    LKPathField* m_pathField = nullptr;
    LKButton* m_play = nullptr;
    LKButton* m_cancel = nullptr;
    LKButton* m_openFolder = nullptr;
    LKStateIcon* m_statusIcon = nullptr;
    LKLabel* m_statusTitle = nullptr;
    LKLabel* m_statusNote = nullptr;
    LKButton* m_check = nullptr;
    LKChangelogView* m_changelog = nullptr;
    LKLabel* m_progressText = nullptr;
    LKLabel* m_progressVersion = nullptr;
    LKSegments* m_segments = nullptr;
    std::unique_ptr<QMenuBar> m_menuBar;

    // State.
    std::optional<LKBuild> m_build;
    std::optional<LKInstalled> m_installed;
    std::optional<LKAvailability> m_availability;
    LKTrust m_trust = LKTrust::none;
    LKTrustRefusal m_trustRefusal = LKTrustRefusal::none;
    bool m_busy = false;
    bool m_playAfterInstall = false;
    QPointer<LKDownload> m_task;
    bool m_cancelled = false;
    // Held from the start of a download to the end of its installation; the installation
    // job holds it too, so it stays locked while the job runs whatever happens here.
    std::shared_ptr<LKFolderLock> m_lock;
    // The running installation's cancel flag, shared with its job.
    std::shared_ptr<std::atomic_bool> m_installCancel;
    // The build the running download started with; a check answering meanwhile can't change it.
    std::optional<LKBuild> m_downloadBuild;
    QNetworkAccessManager m_network;
};

// The release library's changelog entry as the changelog view shows it.
std::optional<LKChangelogView::Entry>
lkChangelogViewEntry(const std::optional<LKChangelogEntry>& entry);

// "Wersja " + installed time ("brak" without one) + " → " + the build's time.
QString lkVersionLine(const std::optional<LKInstalled>& installed, const LKBuild& build);

// The availability as a word for logs and the command line: "current", "newer",
// "localIsNewer", "unknown", or "notInstalled" for none.
QString lkAvailabilityName(const std::optional<LKAvailability>& availability);
