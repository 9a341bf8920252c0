#pragma once

#include "install/net/downloadtimings.h"
#include "install/place/location.h"
#include "platform/jobrunner.h"
#include "release/records.h"

#include <QObject>
#include <QUrl>
#include <atomic>

// What an update of the game at the location to the build will download: the bytes of the
// entries the installed game lacks when the archive's directory can be read (one small ranged
// request) and an update may take part of the archive, else the whole archive. Installed
// files are checked as the update's plan checks them: kept while their stat data match the
// list, else only if their SHA-256 does, so it may read them whole. With the manifest (fetched
// and checked as the update does), a big file whose chunks it states counts its chunk plan's
// bytes. Blocks.
qint64 lkEstimateDownload(const QUrl& url, const LKBuild& build, const LKLocation& where,
                          const LKDownloadTimings& timings,
                          const std::atomic_bool* cancel = nullptr);

// The estimate on a thread of its own; finished follows once, on the object's thread.
// Deleting the object stops a running estimate and waits for it. Only the first start() runs
// an estimate; it returns false for any other.
class LKDownloadEstimate : public QObject
{
    Q_OBJECT
public:
    LKDownloadEstimate(const QUrl& url, const LKBuild& build, const LKLocation& where,
                       const LKDownloadTimings& timings, QObject* parent = nullptr);
    ~LKDownloadEstimate() override;

    bool start();

signals:
    void finished(qint64 bytes);

private:
    const QUrl m_url;
    const LKBuild m_build;
    const LKLocation m_where;
    const LKDownloadTimings m_timings;
    std::atomic_bool m_cancel{false};
    LKJobRunner m_runner{this, "estimate"};
};
