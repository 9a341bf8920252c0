/*
 * Starts the installed game, reports the outcome through operationFinished and, after a success,
 * asks for the launcher to end.
 */
#include "launcher.h"
#include "platform/log.h"
#include "platform/mainqueue.h"
#include "platform/workspace.h"

void Launcher::launchGame()
{
    // The callback may come after the launcher is destroyed; the guarded pointer is null then.
    QPointer<Launcher> self(this);
    lkLaunchApplication(appURL(), this, [self](const std::optional<LKError>& error) {
        if (!self)
            return;
        if (error) {
            qCWarning(lkLog).noquote()
                << "Game start failed:" << error->domain << error->code << error->description;
            self->setStatus(LKStateIcon::State::error,
                            QStringLiteral("Nie udało się uruchomić gry."), error->description);
            emit self->operationFinished(Operation::launch, false);
            return;
        }
        qCInfo(lkLog) << "Game started";
        emit self->operationFinished(Operation::launch, true);
        // Listeners hear of the start first; the request to end follows after the delay, 800 ms by
        // default.
        lkPostMainAfter(self->m_options.quitAfterLaunchMs, self,
                        [self] { emit self->terminateRequested(); });
    });
}
