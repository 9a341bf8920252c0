#include "paths.h"

#include <QDir>
#include <QStandardPaths>

QString lkApplicationSupportDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

QString lkTemporaryDir()
{
    return QDir::tempPath();
}
