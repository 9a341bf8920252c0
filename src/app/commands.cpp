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
#include <QMenu>
#include <QMenuBar>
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

void Launcher::reportOpenFailure(const QUrl& url, const QString& title, const LKError& error)
{
    qCWarning(lkLog).noquote() << "Could not open" << url.toString() << "-"
                               << lkErrorLogText(error);
    m_session->setStatus({LKStatus::State::error, title, error.description});
}

void Launcher::quitFor(const QString& reason)
{
    m_quitting = true;
    qCInfo(lkLog).noquote() << "Quitting:" << reason;
    emit terminateRequested();
}

void Launcher::raiseWindow()
{
    qCInfo(lkLog) << "Another start of the launcher: bringing the window to the front";
    QWidget* w = window();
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
    const QString message = QStringLiteral("Wybierz katalog, w którym powstanie folder Boiskor.");
    // Qt's own dialog, so the message can be shown inside it on every desktop.
    auto* dialog = new QFileDialog(window(), message, baseDir());
    dialog->setObjectName(QStringLiteral("folderDialog"));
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
        grid->addWidget(label, grid->rowCount(), 0, 1, grid->columnCount());
    }
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, &Launcher::applyFolderChoice);
    dialog->open();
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

void Launcher::installMenu()
{
    // A parentless menu bar becomes the global menu where the desktop has one; the window's
    // own Quit action makes Ctrl+Q work everywhere else too.
    m_menuBar = std::make_unique<QMenuBar>(nullptr);
    QMenu* appMenu = m_menuBar->addMenu(QString());
    QAction* quit = appMenu->addAction(QStringLiteral("Zakończ Boiskor Launcher"));
    quit->setObjectName(QStringLiteral("quitAction"));
    // Ctrl+Q everywhere, plus whatever else the desktop calls Quit.
    QList<QKeySequence> keys = {QKeySequence(Qt::CTRL | Qt::Key_Q)};
    for (const QKeySequence& key : QKeySequence::keyBindings(QKeySequence::Quit))
        if (!keys.contains(key))
            keys.append(key);
    quit->setShortcuts(keys);
    quit->setShortcutContext(Qt::ApplicationShortcut);
    quit->setMenuRole(QAction::QuitRole);
    connect(quit, &QAction::triggered, this,
            [this] { quitFor(QStringLiteral("the quit item or its shortcut was chosen")); });
    window()->addAction(quit);

    QAction* showLog = appMenu->addAction(QStringLiteral("Pokaż dziennik"));
    showLog->setObjectName(QStringLiteral("showLogAction"));
    connect(showLog, &QAction::triggered, this, &Launcher::openLogFolder);

    // Off while an update or a check of the files runs (refreshUI keeps it so).
    m_verifyAction = appMenu->addAction(QStringLiteral("Sprawdź pliki gry"));
    m_verifyAction->setObjectName(QStringLiteral("verifyAction"));
    connect(m_verifyAction, &QAction::triggered, this, &Launcher::verifyFiles);

    // On only once a check of the files found damage and nothing runs.
    m_repairAction = appMenu->addAction(QStringLiteral("Napraw pliki gry"));
    m_repairAction->setObjectName(QStringLiteral("repairAction"));
    connect(m_repairAction, &QAction::triggered, this, [this] { m_session->repairFiles(); });

    // On while a download runs; its text says what choosing it does (refreshUI keeps both).
    m_pauseAction = appMenu->addAction(QStringLiteral("Wstrzymaj pobieranie"));
    m_pauseAction->setObjectName(QStringLiteral("pauseAction"));
    m_pauseAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_P));
    m_pauseAction->setShortcutContext(Qt::WindowShortcut);
    connect(m_pauseAction, &QAction::triggered, this, &Launcher::togglePause);
    window()->addAction(m_pauseAction);

    // The choices of the speed limit, one of them checked: the setting's.
    QMenu* limits = appMenu->addMenu(QStringLiteral("Ogranicz prędkość pobierania…"));
    limits->menuAction()->setObjectName(QStringLiteral("limitRateMenu"));
    m_limitRateActions = new QActionGroup(limits);
    for (const int megabytes : {0, 1, 2, 5, 10, 20}) {
        QAction* choice =
            limits->addAction(megabytes == 0 ? QStringLiteral("bez ograniczenia")
                                             : QStringLiteral("%1 MB/s").arg(megabytes));
        choice->setObjectName(QStringLiteral("limitRate%1").arg(megabytes));
        choice->setCheckable(true);
        choice->setData(qint64(megabytes) * 1024 * 1024);
        m_limitRateActions->addAction(choice);
        connect(choice, &QAction::triggered, this,
                [this, choice] { m_session->setLimitRate(choice->data().toLongLong()); });
    }
}

void Launcher::togglePause()
{
    m_session->setPaused(!m_session->paused());
}

void Launcher::verifyFiles()
{
    m_session->verifyFiles();
}
