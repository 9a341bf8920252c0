#pragma once

#include <QString>
#include <QUrl>

// What to fetch and where it goes: the archive of one build, kept in the launcher's folder
// beside the game under a name made from the build's uuid.
struct LKDownloadTarget
{
    QUrl url;
    QString folder;
    QString uuid;
    qint64 sizeBytes = 0; // the published size: the archive is never allowed to grow past it
};
