/*
 * Runs one check through the session, waits for a size estimate still under way, then finishes
 * with 1 without a build, updateAvailable with one to install, otherwise 0.
 */
#include "check.h"

void LKCheckCommand::begin()
{
    session().check();
}

void LKCheckCommand::checked()
{
    // The offered update's size belongs to the answer.
    if (session().estimating()) {
        connect(
            &session(), &LKSession::estimateFinished, this, [this] { afterCheck(true); },
            Qt::SingleShotConnection);
        return;
    }
    if (!session().build())
        finish(1, true);
    else
        finish(session().hasBuildToInstall() ? updateAvailable : 0, true);
}
