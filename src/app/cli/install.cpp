/*
 * Chains two operations of the session: a good release check leads to checked, which starts the
 * update, and the end of the install gives the exit code.
 */
#include "install.h"

void LKInstallCommand::begin()
{
    session().check();
}

void LKInstallCommand::checked()
{
    // A check that ends again must not start a second update.
    if (m_updateStarted)
        return;
    if (!session().hasBuildToInstall()) {
        finish(0, true); // nothing newer to install; the status says so
        return;
    }
    m_updateStarted = true;
    if (!session().update(false))
        finish(1, false); // refused at once; the status says why
}

void LKInstallCommand::operationEnded(LKSession::Operation operation, bool ok)
{
    if (operation != LKSession::Operation::install)
        return;
    // Looked at before ok, so an interrupted install exits with 128 plus the signal rather than 1.
    if (signalNumber()) {
        setStatus({LKStatus::State::error, QStringLiteral("Przerwano instalację."),
                   QStringLiteral("Zainstalowana gra nie została zmieniona. Pobrana część "
                                  "zostaje na dysku: polecenie boiskor-launcher --install "
                                  "dokończy pobieranie.")});
        finish(128 + signalNumber(), false);
        return;
    }
    finish(ok ? 0 : 1, ok);
}
