/*
 * Owns one LKDownloadWorker, runs it on m_runner and turns its events into signals. m_state
 * decides which events still count: the first outcome sets it to done and later ones are dropped,
 * so one download reports one outcome. cancel() and stop() only ask a running worker to end; the
 * outcome then arrives through onFailed or onReady.
 */
#include "install/archive/download.h"

#include "install/archive/downloadworker.h"
#include "install/archive/partial.h"

#include <QFile>

LKDownload::LKDownload(const LKDownloadTarget& target, const LKDownloadTimings& timings,
                       QObject* parent)
    : QObject(parent), m_target(target), m_timings(timings)
{}

LKDownload::~LKDownload()
{
    QString unclaimed;
    if (m_runner.started()) {
        // The worker keeps the first stop it was given, so an earlier cancel() still deletes the
        // partial. The wait must come before finishedArchive() is read and the worker is freed,
        // since the job uses it through a plain pointer.
        m_worker->requestStop(true);
        m_runner.wait();
        unclaimed = m_worker->finishedArchive();
    }
    m_worker.reset();
    // An archive that never reached anyone must not be left behind.
    if (m_state != State::done && !unclaimed.isEmpty())
        QFile::remove(unclaimed);
}

QString LKDownload::archivePath(const QString& folder, const QString& uuid)
{
    return lkArchivePath(folder, uuid);
}

QString LKDownload::partialPath(const QString& folder, const QString& uuid)
{
    return lkPartialPath(folder, uuid);
}

void LKDownload::start()
{
    if (m_state == State::stopping && !m_worker) {
        // Cancelled before it started: the outcome still comes after start() returns.
        m_state = State::failing;
        // The state is now neither idle nor stopping, so a second start() cannot queue this
        // outcome twice.
        QMetaObject::invokeMethod(
            this, [this] { onFailed(lkURLError(lkURLErrorCancelled)); }, Qt::QueuedConnection);
        return;
    }
    if (m_state != State::idle)
        return;
    m_state = State::running;
    LKDownloadEvents events{
        .owner = this,
        .progress = [this](qint64 written, qint64 expected) { onProgress(written, expected); },
        .retrying = [this](int attempt, int delayMs) { emit retrying(attempt, delayMs); },
        .ready = [this](const QString& path, int status,
                        const QString& sha256) { onReady(path, status, sha256); },
        .failed = [this](const LKError& error) { onFailed(error); },
    };
    m_worker = std::make_unique<LKDownloadWorker>(std::move(events), m_target, m_timings);
    m_runner.start([worker = m_worker.get()] { worker->run(); });
}

void LKDownload::cancel()
{
    end(false);
}

void LKDownload::stop()
{
    end(true);
}

void LKDownload::end(bool keepPartial)
{
    if (m_state != State::idle && m_state != State::running)
        return;
    m_state = State::stopping;
    if (m_worker)
        m_worker->requestStop(keepPartial);
}

void LKDownload::onProgress(qint64 written, qint64 expected)
{
    // Progress still goes out while stopping; only a known outcome ends it.
    if (m_state != State::done)
        emit progress(written, expected);
}

void LKDownload::onReady(const QString& path, int status, const QString& sha256)
{
    if (m_state == State::done)
        return;
    const bool cancelled = m_state == State::stopping;
    // Set before the signals go out: once done, the destructor leaves the archive to its receiver,
    // and a cancel() from a slot does nothing.
    m_state = State::done;
    if (cancelled) {
        // The player chose to cancel while the last bytes were arriving.
        QFile::remove(path);
        emit failed(lkURLError(lkURLErrorCancelled));
        return;
    }
    emit archiveReady(path, status, sha256);
}

void LKDownload::onFailed(const LKError& error)
{
    if (m_state == State::done)
        return;
    m_state = State::done;
    emit failed(error);
}
