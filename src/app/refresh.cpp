/*
 * Brings the window and the menu in line with the session: each run reads the installed build, the
 * known build and the running jobs, and sets texts, symbols, enabled states and check marks from
 * them. It keeps no state of its own between runs, so it can simply be called again after a
 * change. The menu's actions come from installMenu and are skipped while they are null.
 */
#include "launcher.h"
#include "platform/files.h"
#include "ui/button.h"
#include "ui/label.h"
#include "ui/layout.h"
#include "ui/pathfield.h"
#include "ui/switch.h"
#include "ui/versionpanel.h"

#include <QAction>
#include <QActionGroup>
#include <QDir>

void Launcher::refreshUI()
{
    const auto& installed = m_session->installed();
    const auto& build = m_session->build();
    const bool busy = m_session->busy();
    const QString dash = QStringLiteral("—");
    QString path = QDir::toNativeSeparators(gameDir());
    const QString home = QDir::toNativeSeparators(QDir::homePath());
    // QString::replace with an empty search text would put a ~ around every character, so an empty
    // home path is left out.
    if (!home.isEmpty())
        path.replace(home, QStringLiteral("~"));
    m_pathField->setText(path);

    if (!installed) {
        m_versions->setLeftValue(dash);
        m_versions->setLeftNote(QStringLiteral("nie zainstalowano"));
    } else {
        // The build time and the uuid can be missing independently, so each has its own fallback:
        // a build with a uuid but no time shows ? together with its short ID.
        m_versions->setLeftValue(installed->buildTime.isEmpty()
                                     ? QStringLiteral("?")
                                     : lkPrettyTime(installed->buildTime));
        m_versions->setLeftNote(installed->uuid.isEmpty()
                                    ? QStringLiteral("wersja nieznana")
                                    : QStringLiteral("build ") + lkShortID(installed->uuid));
    }
    m_versions->setRightValue(build ? lkPrettyTime(build->buildTime) : dash);
    m_versions->setRightNote(build ? QStringLiteral("build ") + lkShortID(build->uuid) : QString());
    m_versions->update();

    if (installed) {
        m_play->setTitle(QStringLiteral("Graj"));
        m_play->setSymbolName(QStringLiteral("play_arrow"));
    } else {
        m_play->setTitle(QStringLiteral("Pobierz i graj"));
        m_play->setSymbolName(QStringLiteral("file_download"));
    }
    // While busy the button falls back to the plain check text, even if the session still offers
    // an update; the table below disables it then.
    if (m_session->offersUpdate() && !busy) {
        m_check->setTitle(QStringLiteral("Pobierz aktualizację"));
        m_check->setSymbolName(QStringLiteral("file_download"));
    } else {
        m_check->setTitle(QStringLiteral("Sprawdź aktualizacje"));
        m_check->setSymbolName(QStringLiteral("refresh"));
    }

    // Controls are enabled before others are disabled, so keyboard focus leaving a control
    // that is switched off finds the one that takes over (Play hands over to Cancel).
    // While the game moves or is removed nothing starts or replaces it.
    const bool placing = m_session->placing();
    const QList<std::pair<QWidget*, bool>> enabled = {
        {m_autoSwitch, !busy && !placing},
        {m_openFolder, lkEntryExists(gameDir())},
        {m_play, !busy && !placing && (installed || build)},
        {m_cancel, busy},
        {m_check, !busy && !placing},
    };
    // When busy turns true, the first pass enables m_cancel and the second then disables
    // m_autoSwitch, m_play and m_check.
    for (const bool pass : {true, false})
        for (const auto& [control, on] : enabled)
            if (on == pass)
                control->setEnabled(on);

    const bool filesBusy = m_session->verifying() || m_session->repairing();
    if (m_verifyAction)
        m_verifyAction->setEnabled(!busy && installed && !filesBusy);
    if (m_repairAction)
        m_repairAction->setEnabled(!busy && installed && !filesBusy && m_session->damageFound());
    for (QAction* action : {m_moveAction, m_uninstallAction})
        if (action)
            action->setEnabled(!busy && installed && !filesBusy && !m_session->placing());
    if (m_pauseAction) {
        m_pauseAction->setEnabled(m_session->downloading());
        m_pauseAction->setText(m_session->paused() ? QStringLiteral("Wznów pobieranie")
                                                   : QStringLiteral("Wstrzymaj pobieranie"));
    }
    // setChecked does not emit triggered, so marking a choice here does not call setLimitRate
    // again. A limit of 5242880 checks "5 MB/s", whose data is 5 * 1024 * 1024.
    if (m_limitRateActions) {
        // The setting's own value when it is none of the choices (set on another machine).
        for (QAction* choice : m_limitRateActions->actions())
            choice->setChecked(choice->data().toLongLong() == m_session->limitRate());
    }

    // While an update runs, the line it started with.
    m_progressVersion->setText(m_session->progress().versionLine);
}
