/*
 * Runs an LKStreamWorker through a job runner and turns its end into a single finished signal;
 * cancel() and stop() differ only in the flag they give requestStop.
 */
#include "install/stream/streamupdate.h"

#include "install/stream/streamworker.h"

LKStreamUpdate::LKStreamUpdate(const QUrl& url, const LKBuild& build, const LKLocation& where,
                               const LKDownloadTimings& timings, const LKInstallControl& control,
                               QObject* parent)
    : QObject(parent),
      m_worker(std::make_unique<LKStreamWorker>(this, url, build, where, timings, control))
{}

LKStreamUpdate::~LKStreamUpdate()
{
    if (m_runner.started()) {
        // The running job holds a bare pointer to the worker, so it has to end before m_worker is
        // destroyed.
        m_worker->requestStop(true);
        m_runner.wait();
    }
}

bool LKStreamUpdate::start()
{
    return m_runner.start([worker = m_worker.get()] { worker->run(); });
}

void LKStreamUpdate::cancel()
{
    m_worker->requestStop(false);
}

void LKStreamUpdate::stop()
{
    m_worker->requestStop(true);
}

void LKStreamUpdate::onFinished(const LKInstallResult& result)
{
    // The first result is the one reported; later ones are dropped.
    if (m_done)
        return;
    m_done = true;
    emit finished(result);
}
