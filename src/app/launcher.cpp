/*
 * Builds the controls and the session, then joins them so that state flows one way: a method here
 * asks the session, and the session's signals redraw the window. Construction shows nothing;
 * applicationDidFinishLaunching must follow to assemble the window, start the session and begin
 * the preview or the first release check. The remaining methods pass requests and questions on to
 * the session, which holds the state.
 */
#include "launcher.h"

#include "platform/log.h"
#include "platform/mainqueue.h"
#include "release/server.h"
#include "ui/changelogview.h"
#include "ui/label.h"
#include "ui/layout.h"
#include "ui/segments.h"
#include "ui/switch.h"

#include <QScreen>
#include <QUrl>
#include <QWidget>
#include <algorithm>
#include <utility>

namespace {

// Fields not named here keep the session's own defaults. previewDelayMs is not handed over, as it
// belongs to the window's options alone.
LKSession::Options sessionOptions(const Launcher::Options& options)
{
    LKSession::Options session;
    session.fetchIdleTimeoutMs = options.fetchIdleTimeoutMs;
    session.gameWatchMs = options.gameWatchMs;
    session.update.timings.idleTimeoutMs = options.downloadIdleTimeoutMs;
    session.update.timings.retryDelaysMs = options.downloadRetryDelaysMs;
    session.update.hooks = options.installHooks;
    session.update.streamed = options.streamedInstall;
    return session;
}

} // namespace

LKStateIcon::State lkStateIconState(LKStatus::State state)
{
    // Without a default branch, a compiler can warn when a state is added to the enum. A value
    // outside the listed ones leaves the switch and shows as an error.
    switch (state) {
    case LKStatus::State::ok:
        return LKStateIcon::State::ok;
    case LKStatus::State::working:
        return LKStateIcon::State::working;
    case LKStatus::State::error:
        break;
    }
    return LKStateIcon::State::error;
}

// Members are initialised in their order of declaration, so m_options is filled before the session
// reads it; the options parameter has been moved from by then. The settings are held by reference
// and must outlive the launcher.
Launcher::Launcher(LKSettings& defaults, Options options, QObject* parent)
    : QObject(parent), m_options(std::move(options)),
      m_ui(std::make_unique<LKLayout>(QStringLiteral("Boiskor Launcher"), QStringLiteral("Mascot"),
                                      QUrl(lkServer()))),
      m_defaults(defaults),
      m_session(std::make_unique<LKSession>(defaults, sessionOptions(m_options)))
{
    // The controls come first because the handlers connected next use them without a null check.
    createControls();
    connectSession();
}

Launcher::~Launcher()
{
    // The session goes first, while the controls it reports to still exist; its update stops
    // before the swap and keeps a partial download.
    m_session->disconnect(this);
    m_session.reset();
}

QWidget* Launcher::window() const
{
    return m_ui->window();
}

void Launcher::connectSession()
{
    LKSession* session = m_session.get();
    connect(session, &LKSession::statusChanged, this, &Launcher::showStatus);
    connect(session, &LKSession::progressChanged, this, &Launcher::showProgress);
    // The controls are updated before the signal is passed on, so a receiver that looks at the
    // window sees the new progress.
    connect(session, &LKSession::downloadProgress, this, [this](qint64 written, qint64 expected) {
        showDownloadProgress();
        emit downloadProgress(written, expected);
    });
    connect(session, &LKSession::changed, this, &Launcher::refreshUI);
    connect(session, &LKSession::changelogChanged, this,
            [this] { m_changelog->setEntry(lkChangelogViewEntry(m_session->changelog())); });
    connect(session, &LKSession::operationFinished, this, [this](Operation operation, bool ok) {
        emit operationFinished(operation, ok);
        // The window leaves the stage to the game once it outlived its watch; a game that
        // failed at once, or one that already ran, is left to the status line.
        const auto& start = m_session->lastGameStart();
        // All four conditions are needed: a successful launch that found the game already running,
        // for example, keeps the window open.
        if (operation == Operation::launch && ok && start && !start->alreadyRunning) {
            QPointer<Launcher> self(this);
            lkPostMain(this, [self] { self->quitFor(QStringLiteral("the game started")); });
        }
    });
}

void Launcher::applicationDidFinishLaunching(const QStringList& arguments)
{
    applicationDidFinishLaunching(lkParseCommandLine(arguments));
}

void Launcher::applicationDidFinishLaunching(const LKCommandLine& command)
{
    assembleWindow();
    installMenu();
    m_session->start();
    // Comes after the session's start and before show(), so the window first appears with the
    // session's state in it.
    refreshUI();

    QWidget* w = window();
    if (const QScreen* screen = w->screen()) {
        // Centred, but a window taller or wider than the free area keeps its title bar on it.
        const QRect room = screen->availableGeometry();
        QRect frame = w->frameGeometry();
        frame.moveCenter(room.center());
        // The larger value wins, so the corner never lies left of or above the free area. With a
        // free area 1280 wide and 680 high from y = 40, a frame of 800 by 760 centres at x = 240,
        // y = 0 and is moved to 240, 40.
        w->move(std::max(frame.left(), room.left()), std::max(frame.top(), room.top()));
    }
    w->show();
    w->raise();
    w->activateWindow();

    if (command.mode == LKCommandLine::Mode::preview)
        runPreview(command.previewPath, command.previewState);
    else
        checkRelease();
}

// Status and progress --------------------------------------------------------------------

void Launcher::setStatus(LKStateIcon::State state, const QString& title, const QString& note)
{
    // The reverse of lkStateIconState. Starting from error means that an icon state other than ok
    // or working is reported as an error.
    LKStatus::State value = LKStatus::State::error;
    if (state == LKStateIcon::State::ok)
        value = LKStatus::State::ok;
    else if (state == LKStateIcon::State::working)
        value = LKStatus::State::working;
    // Handed to the session, not written to the labels: it returns through statusChanged, so
    // showStatus is the one place that draws a status.
    m_session->setStatus({value, title, note});
}

void Launcher::showStatus(const LKStatus& status)
{
    const LKStateIcon::State state = lkStateIconState(status.state);
    m_statusIcon->setState(state);
    m_statusTitle->setText(status.title);
    m_statusNote->setText(status.note);
    // Sent last, when the icon and both labels already show what the signal carries.
    emit statusChanged(state, status.title, status.note);
}

void Launcher::showProgress()
{
    const LKProgress progress = m_session->progress();
    m_segments->setFraction(progress.fraction);
    m_progressText->setText(progress.text);
    m_progressVersion->setText(progress.versionLine);
}

void Launcher::showDownloadProgress()
{
    // Repaint only what the player can see change.
    const LKProgress progress = m_session->progress();
    // The bar keeps the fraction it last drew, and the comparison is with that one. Small steps
    // therefore add up until one more segment lights, instead of each being dropped against its
    // predecessor.
    if (LKSegments::litCount(progress.fraction) != LKSegments::litCount(m_segments->fraction()))
        m_segments->setFraction(progress.fraction);
    if (m_progressText->text() != progress.text)
        m_progressText->setText(progress.text);
}

// Forwards ---------------------------------------------------------------------------------

void Launcher::checkRelease()
{
    m_session->check();
}

void Launcher::startDownload(bool playAfter)
{
    m_session->update(playAfter);
}

void Launcher::launchGame()
{
    m_session->launchGame();
}

QString Launcher::baseDir() const
{
    return m_session->location().baseDir;
}

QString Launcher::gameDir() const
{
    return m_session->location().gameDir;
}

// Returns a plain file path despite the name, as stateURL does; it needs QUrl::fromLocalFile
// before use as a URL.
QString Launcher::appURL() const
{
    return m_session->location().appPath;
}

QString Launcher::stateURL() const
{
    return m_session->location().statePath;
}

void Launcher::recoverInstallation()
{
    m_session->recoverInstallation();
}

// Returns nothing: the outcome is read through installed(), which asks the session.
void Launcher::loadInstalled()
{
    m_session->loadInstalled();
}
