#pragma once

#include "install/archive/downloadstate.h"
#include "install/archive/downloadtarget.h"
#include "install/net/downloadtimings.h"
#include "platform/error.h"
#include "platform/jobrunner.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <memory>

class LKDownloadWorker;

// One HTTPS download of a build archive. The transfer runs on a thread of its own (libcurl),
// the writing and the SHA-256 on another, so the main thread only sees throttled progress. The
// bytes go into
// "<uuid>.zip.part" (with "<uuid>.zip.part.json" holding what a resume needs) and the finished
// archive is renamed to "<uuid>.zip". A dropped connection or a time-out resumes with Range and
// If-Range after the retry delays; a partial left by an earlier run of the same build (same
// uuid and size) is resumed too, and partials of other builds are deleted.
//
// Ends with exactly one of archiveReady or failed, always after start() has returned. The
// archive handed over by archiveReady belongs to the receiver. cancel() deletes the partial;
// destroying the object, or failing on the network or with a bad status, keeps it for the
// next attempt, as stop() does; a size mismatch or a write error deletes it.
class LKDownload : public QObject
{
    Q_OBJECT
public:
    explicit LKDownload(const LKDownloadTarget& target, const LKDownloadTimings& timings = {},
                        QObject* parent = nullptr);
    ~LKDownload() override;

    // Only the first call starts anything.
    void start();
    // Ends a running download with the cancellation error (-999) and deletes the partial;
    // does nothing once the outcome is known.
    void cancel();
    // The same, but the partial stays for the next start: the launcher is closing.
    void stop();

    // Where the archive and the partial of a build live in the folder.
    static QString archivePath(const QString& folder, const QString& uuid);
    static QString partialPath(const QString& folder, const QString& uuid);

signals:
    // written counts the whole archive so far (a resumed part included); expected is the
    // published size. At most one per progress interval, plus the last one.
    void progress(qint64 written, qint64 expected);
    // The connection broke or the server was busy; the download resumes after delayMs.
    // attempt counts from 1.
    void retrying(int attempt, int delayMs);
    // The archive is complete and has the published size; httpStatus is the status of the
    // response that ended it (200, or 206 for a resumed one), sha256 the hex digest of the
    // whole file.
    void archiveReady(const QString& path, int httpStatus, const QString& sha256);
    void failed(const LKError& error);

private:
    using State = LKDownloadState;

    void onProgress(qint64 written, qint64 expected);
    void onReady(const QString& path, int status, const QString& sha256);
    void onFailed(const LKError& error);
    void end(bool keepPartial);

    LKDownloadTarget m_target;
    LKDownloadTimings m_timings;
    std::unique_ptr<LKDownloadWorker> m_worker;
    State m_state = State::idle;
    LKJobRunner m_runner{this, "download"};
};
