/*
 * Returns Qt's generic per-user data folder, which may not exist yet.
 */
#include "paths.h"

#include <QStandardPaths>

QString lkApplicationSupportDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}
