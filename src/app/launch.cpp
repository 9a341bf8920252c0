#include "launcher.h"
#include "platform/mainqueue.h"
#include "platform/workspace.h"

void Launcher::launchGame()
{
    QPointer<Launcher> self(this);
    lkLaunchApplication(appURL(), this, [self](const std::optional<LKError>& error) {
        if (!self)
            return;
        if (error) {
            self->setStatus(LKStateIcon::State::error,
                            QStringLiteral("Nie udało się uruchomić gry."), error->description);
            return;
        }
        lkPostMainAfter(self->m_options.quitAfterLaunchMs, self,
                        [self] { emit self->terminateRequested(); });
    });
}
