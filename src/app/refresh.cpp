#include "launcher.h"
#include "platform/swap.h"
#include "ui/button.h"
#include "ui/label.h"
#include "ui/pathfield.h"
#include "ui/switch.h"
#include "ui/versionpanel.h"

#include <QDir>

namespace {

// The installed time for the version line: "brak" unless a record with a time is held.
QString installedTime(const std::optional<LKInstalled>& installed)
{
    return installed && !installed->buildTime.isEmpty() ? lkPrettyTime(installed->buildTime)
                                                        : QStringLiteral("brak");
}

} // namespace

QString lkVersionLine(const std::optional<LKInstalled>& installed, const LKBuild& build)
{
    return QStringLiteral("Wersja ") + installedTime(installed) + QStringLiteral(" → ") +
           lkPrettyTime(build.buildTime);
}

void Launcher::refreshUI()
{
    const QString dash = QStringLiteral("—");
    QString path = QDir::toNativeSeparators(gameDir());
    const QString home = QDir::toNativeSeparators(QDir::homePath());
    if (!home.isEmpty())
        path.replace(home, QStringLiteral("~"));
    m_pathField->setText(path);

    if (!m_installed) {
        m_versions->setLeftValue(dash);
        m_versions->setLeftNote(QStringLiteral("nie zainstalowano"));
    } else {
        m_versions->setLeftValue(m_installed->buildTime.isEmpty()
                                     ? QStringLiteral("?")
                                     : lkPrettyTime(m_installed->buildTime));
        m_versions->setLeftNote(m_installed->uuid.isEmpty()
                                    ? QStringLiteral("wersja nieznana")
                                    : QStringLiteral("build ") + lkShortID(m_installed->uuid));
    }
    m_versions->setRightValue(m_build ? lkPrettyTime(m_build->buildTime) : dash);
    m_versions->setRightNote(m_build ? QStringLiteral("build ") + lkShortID(m_build->uuid)
                                     : QString());
    m_versions->update();

    if (m_installed) {
        m_play->setTitle(QStringLiteral("Graj"));
        m_play->setSymbolName(QStringLiteral("play_arrow"));
    } else {
        m_play->setTitle(QStringLiteral("Pobierz i graj"));
        m_play->setSymbolName(QStringLiteral("file_download"));
    }
    const bool offerBuild = m_availability == LKAvailability::newer ||
                            (m_availability == LKAvailability::unknown && m_build);
    if (offerBuild && !m_busy) {
        m_check->setTitle(QStringLiteral("Pobierz aktualizację"));
        m_check->setSymbolName(QStringLiteral("file_download"));
    } else {
        m_check->setTitle(QStringLiteral("Sprawdź aktualizacje"));
        m_check->setSymbolName(QStringLiteral("refresh"));
    }

    // Controls are enabled before others are disabled, so keyboard focus leaving a control
    // that is switched off finds the one that takes over (Play hands over to Cancel).
    const QList<std::pair<QWidget*, bool>> enabled = {
        {m_autoSwitch, !m_busy},
        {m_openFolder, lkEntryExists(gameDir())},
        {m_play, !m_busy && (m_installed || m_build)},
        {m_cancel, m_busy},
        {m_check, !m_busy},
    };
    for (const bool pass : {true, false})
        for (const auto& [control, on] : enabled)
            if (on == pass)
                control->setEnabled(on);

    if (m_busy)
        return; // the version line belongs to the running download
    m_progressVersion->setText(m_build ? lkVersionLine(m_installed, *m_build) : QString());
}
