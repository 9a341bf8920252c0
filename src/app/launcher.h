#pragma once

#include "app/commandline.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/settings.h"
#include "release/availability.h"
#include "release/format.h"
#include "release/records.h"
#include "session/session.h"
#include "ui/changelogview.h"
#include "ui/stateicon.h"

#include <QMenuBar>
#include <QObject>
#include <memory>
#include <optional>

class LKButton;
class LKChangelogView;
class LKLayout;
class LKPathField;
class LKSegments;
class LKSwitch;
class LKVersionPanel;
class LKLabel;
class LKMenuButton;
class QAction;
class QMenu;
class QPoint;
class QActionGroup;
class QWidget;

// The window: owns the controls and the session they show. It renders the session (refreshUI
// and the status and progress lines) and forwards the player's actions to it. Everything here
// runs on the main thread.
class Launcher : public QObject
{
    Q_OBJECT
public:
    using Operation = LKSession::Operation;

    // Time-outs and the delays are parameters so tests can shorten them.
    struct Options
    {
        int fetchIdleTimeoutMs = 20000;
        int downloadIdleTimeoutMs = 60000;
        QList<int> downloadRetryDelaysMs = lkDefaultRetryDelaysMs();
        // How long a started game is watched for a crash before the window leaves it the stage.
        int gameWatchMs = 800;
        int previewDelayMs = 400;
        // The installation's test hooks, passed through to the update job.
        LKInstallHooks installHooks;
        // False: always the whole archive first (see LKUpdateOptions::streamed).
        bool streamedInstall = true;
    };

    explicit Launcher(LKSettings& defaults, Options options, QObject* parent = nullptr);
    explicit Launcher(LKSettings& defaults, QObject* parent = nullptr)
        : Launcher(defaults, Options(), parent)
    {}
    ~Launcher() override;

    // Start-up: assemble, menu, record, refresh, show, then the preview (when the command
    // line asks for one) or the release check.
    void applicationDidFinishLaunching(const LKCommandLine& command);
    void applicationDidFinishLaunching(const QStringList& arguments);

    // Release check and status line.
    void checkRelease();
    void setStatus(LKStateIcon::State state, const QString& title, const QString& note);

    void refreshUI();

    // Commands.
    void playTapped();
    void checkTapped();
    void cancelTapped();
    void toggleAuto();
    void openGameFolder();
    // "Pokaż dziennik": the log's folder with the desktop's handler.
    void openLogFolder();
    // "Sprawdź pliki gry": the installed game's files against their list, off the main
    // thread; the outcome in the status line.
    void verifyFiles();
    // "Wstrzymaj pobieranie" / "Wznów pobieranie" (Ctrl+P): the running download.
    void togglePause();
    void chooseFolder();
    // "Przenieś grę…": a folder dialog, then the move to its folder/Boiskor.
    void moveGame();
    // "Odinstaluj grę…": asks first (window-modal, naming the folder), then removes the game.
    void uninstallGame();
    void openWebsite(const QUrl& url);
    // A second start of the launcher hands over to this one: the window comes to the front.
    void raiseWindow();
    bool windowShouldClose();
    void launchGame();

    // Download and installation.
    void startDownload(bool playAfter);

    void runPreview(const QString& path, const QString& state);

    // Install location and record, read from the settings on every call.
    QString baseDir() const;
    QString gameDir() const;
    QString appURL() const;
    QString stateURL() const;
    void loadInstalled();
    void recoverInstallation();

    // State, readable by tests.
    LKSession& session() { return *m_session; }
    const std::optional<LKBuild>& build() const { return m_session->build(); }
    const std::optional<LKInstalled>& installed() const { return m_session->installed(); }
    const std::optional<LKAvailability>& availability() const { return m_session->availability(); }
    bool busy() const { return m_session->busy(); }
    bool playAfterInstall() const { return m_session->playAfterInstall(); }
    bool cancelled() const { return m_session->cancelled(); }

    LKLayout& ui() { return *m_ui; }
    QWidget* window() const;
    // The application menu bar, the global menu where the desktop has one; null before
    // start-up. Its one menu is the window's own (the menu button, a right-click, F10).
    QMenuBar* menuBar() const { return m_menuBar.get(); }
    QMenu* appMenu() const { return m_menu; }
    // Pops the application menu up with its top right corner at the menu button's bottom
    // right, or, for a right-click, its top left at that point (global coordinates). From
    // the keyboard its first item is current, as in a desktop's menus.
    void openMenu(bool fromKeyboard);
    void openMenuAt(const QPoint& globalPosition);

signals:
    // The application should end (quit item, game started, preview written).
    void terminateRequested();
    // Every change of the status line, as the window shows it.
    void statusChanged(LKStateIcon::State state, const QString& title, const QString& note);
    // Bytes of the running download; expected is the published size when the server sends
    // no length.
    void downloadProgress(qint64 written, qint64 expected);
    // A release check, an installation (download included) or a game start has ended.
    void operationFinished(LKSession::Operation operation, bool ok);

private:
    void createControls();
    void assembleWindow();
    void setUpKeyboard();
    void installKeys();
    void installMenu();
    void connectSession();
    void showStatus(const LKStatus& status);
    void showProgress();
    void showDownloadProgress();
    void applyFolderChoice(const QString& path);
    // Qt's own folder dialog with the message shown inside, window-modal; deletes itself.
    class QFileDialog* folderDialog(const QString& message, const QString& objectName);
    bool eventFilter(QObject* watched, QEvent* event) override;
    void reportOpenFailure(const QUrl& url, const QString& title, const LKError& error);
    // The launcher decides to end: the reason goes to the log, then terminateRequested.
    void quitFor(const QString& reason);

    Options m_options;
    std::unique_ptr<LKLayout> m_ui;
    LKSettings& m_defaults;
    std::unique_ptr<LKSession> m_session;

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
    LKMenuButton* m_menuButton = nullptr;
    std::unique_ptr<QMenuBar> m_menuBar;
    QMenu* m_menu = nullptr; // a child of the window
    QAction* m_verifyAction = nullptr;
    QAction* m_repairAction = nullptr;
    QAction* m_moveAction = nullptr;
    QAction* m_uninstallAction = nullptr;
    QAction* m_pauseAction = nullptr;
    // "Ogranicz prędkość pobierania…": each choice's data is its bytes per second.
    QActionGroup* m_limitRateActions = nullptr;
    // A reason to quit is logged; the window's close that follows is not a second one.
    bool m_quitting = false;
};

// The release library's changelog entry as the changelog view shows it.
std::optional<LKChangelogView::Entry>
lkChangelogViewEntry(const std::optional<LKChangelogEntry>& entry);

// The session's state as the state icon shows it.
LKStateIcon::State lkStateIconState(LKStatus::State state);
