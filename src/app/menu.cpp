#include "launcher.h"
#include "ui/menubutton.h"

#include <QAction>
#include <QActionGroup>
#include <QMenu>
#include <QMenuBar>
#include <QWidget>
#include <algorithm>

void Launcher::installMenu()
{
    // One menu, one set of actions: the window opens it from its menu button, a right-click
    // anywhere and F10; a parentless menu bar holds the same menu as the global menu where
    // the desktop has one.
    m_menu = new QMenu(window());
    m_menu->setObjectName(QStringLiteral("appMenu"));
    // The window's light palette (its green for the current item), whatever the desktop's
    // colour scheme is.
    m_menu->setPalette(window()->palette());

    // Off while an update or a check of the files runs (refreshUI keeps it so).
    m_verifyAction = m_menu->addAction(QStringLiteral("Sprawdź pliki gry"));
    m_verifyAction->setObjectName(QStringLiteral("verifyAction"));
    connect(m_verifyAction, &QAction::triggered, this, &Launcher::verifyFiles);

    // On only once a check of the files found damage and nothing runs.
    m_repairAction = m_menu->addAction(QStringLiteral("Napraw pliki gry"));
    m_repairAction->setObjectName(QStringLiteral("repairAction"));
    connect(m_repairAction, &QAction::triggered, this, [this] { m_session->repairFiles(); });

    m_menu->addSeparator();
    // On while a download runs; its text says what choosing it does (refreshUI keeps both).
    m_pauseAction = m_menu->addAction(QStringLiteral("Wstrzymaj pobieranie"));
    m_pauseAction->setObjectName(QStringLiteral("pauseAction"));
    m_pauseAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_P));
    m_pauseAction->setShortcutContext(Qt::WindowShortcut);
    connect(m_pauseAction, &QAction::triggered, this, &Launcher::togglePause);
    // The window's own action too, so Ctrl+P works while the menu is closed.
    window()->addAction(m_pauseAction);

    // The choices of the speed limit, one of them checked: the setting's.
    QMenu* limits = m_menu->addMenu(QStringLiteral("Ogranicz prędkość pobierania…"));
    limits->menuAction()->setObjectName(QStringLiteral("limitRateMenu"));
    limits->setPalette(window()->palette());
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

    m_menu->addSeparator();
    // On while a game is installed and nothing else runs.
    m_moveAction = m_menu->addAction(QStringLiteral("Przenieś grę…"));
    m_moveAction->setObjectName(QStringLiteral("moveAction"));
    connect(m_moveAction, &QAction::triggered, this, &Launcher::moveGame);
    m_uninstallAction = m_menu->addAction(QStringLiteral("Odinstaluj grę…"));
    m_uninstallAction->setObjectName(QStringLiteral("uninstallAction"));
    connect(m_uninstallAction, &QAction::triggered, this, &Launcher::uninstallGame);

    m_menu->addSeparator();
    QAction* showLog = m_menu->addAction(QStringLiteral("Pokaż dziennik"));
    showLog->setObjectName(QStringLiteral("showLogAction"));
    connect(showLog, &QAction::triggered, this, &Launcher::openLogFolder);

    m_menu->addSeparator();
    QAction* quit = m_menu->addAction(QStringLiteral("Zakończ Boiskor Launcher"));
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
    // The window's own action too, so Ctrl+Q works while the menu is closed.
    window()->addAction(quit);

    m_menuBar = std::make_unique<QMenuBar>(nullptr);
    m_menuBar->addMenu(m_menu);

    // F10 opens it as it opens a desktop application's menu bar, Shift+F10 as it opens a
    // context menu.
    auto* open = new QAction(window());
    open->setObjectName(QStringLiteral("openMenuAction"));
    open->setShortcuts({QKeySequence(Qt::Key_F10), QKeySequence(Qt::SHIFT | Qt::Key_F10)});
    open->setShortcutContext(Qt::WindowShortcut);
    connect(open, &QAction::triggered, this, [this] { openMenu(true); });
    window()->addAction(open);

    // A right-click anywhere: no control of the window has a menu of its own, so the
    // request reaches the window.
    window()->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(window(), &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { openMenuAt(window()->mapToGlobal(at)); });
}

void Launcher::openMenu(bool fromKeyboard)
{
    const QPoint corner = m_menuButton->mapToGlobal(
        QPoint(m_menuButton->width() - m_menu->sizeHint().width(), m_menuButton->height() + 4));
    m_menu->popup(corner);
    if (fromKeyboard) {
        const QList<QAction*> actions = m_menu->actions();
        const auto first = std::find_if(actions.begin(), actions.end(), [](const QAction* a) {
            return a->isEnabled() && !a->isSeparator();
        });
        if (first != actions.end())
            m_menu->setActiveAction(*first);
    }
}

void Launcher::openMenuAt(const QPoint& globalPosition)
{
    m_menu->popup(globalPosition);
}
