/*
 * Turns the window's buttons, menu entries and keys into calls on the session, which does the work
 * and answers through its signals. Folders and web pages go to the desktop's handler instead, and
 * a failure there returns to the same status line through the session. The window's closing also
 * passes through here: the event filter stops the session first, and m_quitting, shared with
 * quitFor, keeps the log to one reason for the end.
 */
#include "launcher.h"
#include "platform/desktop.h"
#include "platform/log.h"
#include "ui/layout.h"
#include "ui/switch.h"

#include <QAction>
#include <QActionGroup>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QUrl>

void Launcher::playTapped()
{
    m_session->play();
}

void Launcher::checkTapped()
{
    m_session->checkOrUpdate();
}

void Launcher::cancelTapped()
{
    m_session->cancel();
}

void Launcher::toggleAuto()
{
    // Copies the switch's present position instead of inverting a stored value, so running this
    // twice does no harm.
    m_session->setAutoUpdate(m_autoSwitch->isOn());
}

void Launcher::openGameFolder()
{
    const QUrl folder = QUrl::fromLocalFile(gameDir());
    if (const auto error = lkOpenURL(folder))
        reportOpenFailure(folder, QStringLiteral("Nie udało się otworzyć folderu gry."), *error);
}

void Launcher::openLogFolder()
{
    const QUrl folder = QUrl::fromLocalFile(lkLogFolder());
    if (const auto error = lkOpenURL(folder))
        reportOpenFailure(folder, QStringLiteral("Nie udało się otworzyć folderu dziennika."),
                          *error);
}

void Launcher::openWebsite(const QUrl& url)
{
    if (const auto error = lkOpenURL(url))
        reportOpenFailure(url, QStringLiteral("Nie udało się otworzyć strony gry."), *error);
}

// The log gets the address and the error's log text, the player the title and description. The
// status goes through the session, whose statusChanged signal brings it to showStatus.
void Launcher::reportOpenFailure(const QUrl& url, const QString& title, const LKError& error)
{
    qCWarning(lkLog).noquote() << "Could not open" << url.toString() << "-"
                               << lkErrorLogText(error);
    m_session->setStatus({LKStatus::State::error, title, error.description});
}

void Launcher::quitFor(const QString& reason)
{
    // Set before the signal, so a Close event that follows finds it set and eventFilter logs no
    // second reason.
    m_quitting = true;
    qCInfo(lkLog).noquote() << "Quitting:" << reason;
    emit terminateRequested();
}

void Launcher::raiseWindow()
{
    qCInfo(lkLog) << "Another start of the launcher: bringing the window to the front";
    QWidget* w = window();
    // A minimized window counts as shown already, so show() alone would leave it in the task bar.
    if (w->isMinimized())
        w->showNormal();
    w->show();
    w->raise();
    w->activateWindow();
}

void Launcher::chooseFolder()
{
    if (busy())
        return;
    QFileDialog* dialog =
        folderDialog(QStringLiteral("Wybierz katalog, w którym powstanie folder Boiskor."),
                     QStringLiteral("folderDialog"));
    // open() returns at once, so the choice arrives by this signal. Cancelling sends none, and the
    // base folder stays as it was.
    connect(dialog, &QFileDialog::fileSelected, this, &Launcher::applyFolderChoice);
    dialog->open();
}

QFileDialog* Launcher::folderDialog(const QString& message, const QString& objectName)
{
    // Qt's own dialog, so the message can be shown inside it on every desktop.
    auto* dialog = new QFileDialog(window(), message, baseDir());
    dialog->setObjectName(objectName);
    // Set ahead of the other properties, as Qt requires; the layout extended below belongs to Qt's
    // own dialog.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Wybierz"));
    if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout())) {
        auto* label = new QLabel(message, dialog);
        label->setObjectName(QStringLiteral("folderMessage"));
        label->setWordWrap(true);
        // Rows count from 0, so rowCount() is the first free one: with rows 0 to 3 the message
        // lands in row 4, across all columns.
        grid->addWidget(label, grid->rowCount(), 0, 1, grid->columnCount());
    }
    // The dialog frees itself once closed, so a caller connects to it before open() and keeps no
    // pointer.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    return dialog;
}

void Launcher::applyFolderChoice(const QString& path)
{
    m_session->setBaseDir(path);
}

void Launcher::installKeys()
{
    // Escape stops a running download as the Cancel button does.
    auto* cancel = new QAction(window());
    cancel->setObjectName(QStringLiteral("cancelAction"));
    cancel->setShortcut(QKeySequence(Qt::Key_Escape));
    cancel->setShortcutContext(Qt::WindowShortcut);
    connect(cancel, &QAction::triggered, this, [this] {
        if (busy())
            cancelTapped();
    });
    // A shortcut works only when its action belongs to a widget. On the window, Escape is heard
    // whichever of its controls has the focus.
    window()->addAction(cancel);
}

bool Launcher::windowShouldClose()
{
    // Reported like Cancel, but the launcher is closing: a partial download stays on disk for
    // the next start.
    m_session->stop();
    return true;
}

bool Launcher::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == window() && event->type() == QEvent::Close) {
        if (!windowShouldClose()) {
            event->ignore();
        } else if (!m_quitting) {
            // The last window closing ends the application.
            m_quitting = true;
            qCInfo(lkLog) << "Quitting: the window was closed";
        }
    }
    return QObject::eventFilter(watched, event);
}

void Launcher::togglePause()
{
    // The session alone holds the paused state, so no copy here can disagree with it.
    m_session->setPaused(!m_session->paused());
}

void Launcher::verifyFiles()
{
    m_session->verifyFiles();
}
