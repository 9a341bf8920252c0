#pragma once

#include "install/net/downloadtimings.h"
#include "install/place/location.h"
#include "install/place/placement.h"
#include "platform/jobrunner.h"
#include "release/records.h"

#include <QObject>
#include <QUrl>
#include <atomic>
#include <memory>

class LKStreamWorker;

// The streamed installation of one build: reads the archive's central directory with ranged
// requests, then streams the entries in one request (If-Range) into a staging folder in the
// launcher's folder while they arrive (LKEntryStream), with no copy of the archive on disk,
// and places the checked result as lkInstall does. A dropped connection retries after the
// download's delays and resumes at the first entry not done; a changed archive starts over.
// Runs on a thread of its own, for a caller holding the base folder's lock.
//
// Ends with exactly one of fallback (the server or the archive needs the whole-archive path;
// nothing was written) or finished, always after start() has returned. cancel() removes the
// staging folder and its journal; stop() and destroying the object keep them for the next
// start. Both stop the placement before its swap; once the swap is done it completes. Only
// the first start() runs anything; it returns false for any other.
class LKStreamUpdate : public QObject
{
    Q_OBJECT
public:
    // control gives the swap mode and the checkpoints; its cancel flag is the object's own.
    LKStreamUpdate(const QUrl& url, const LKBuild& build, const LKLocation& where,
                   const LKDownloadTimings& timings, const LKInstallControl& control,
                   QObject* parent = nullptr);
    ~LKStreamUpdate() override;

    bool start();
    void cancel();
    void stop();

signals:
    // Bytes of the archive so far, of its published size.
    void progress(qint64 written, qint64 expected);
    void retrying(int attempt, int delayMs);
    // Every entry is in staging and checked: the placement begins.
    void installing();
    void fallback();
    // The record of the installed build, or why not (badArchive: the archive was refused).
    void finished(const LKInstallResult& result);

private:
    friend class LKStreamWorker;
    void onFinished(const LKInstallResult& result);

    std::unique_ptr<LKStreamWorker> m_worker;
    bool m_done = false;
    LKJobRunner m_runner{this, "stream"};
};
