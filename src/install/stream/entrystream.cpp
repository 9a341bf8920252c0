/*
 * Forwards each call to a worker that hashes and queues the fed bytes on the caller's thread and
 * writes the entries on another.
 */
#include "install/stream/entrystream.h"

#include "install/stream/entrystreamworker.h"

LKEntryStream::LKEntryStream(const LKStreamArchive& archive, const QString& stagingDir,
                             const QString& journalPath, const std::atomic_bool* cancel)
    : m_worker(std::make_unique<LKEntryStreamWorker>(archive, stagingDir, journalPath, cancel))
{}

// Defined here because unique_ptr needs the worker's complete type to delete it; the header only
// declares it.
LKEntryStream::~LKEntryStream() = default;

bool LKEntryStream::open(LKError* error)
{
    if (m_worker->open())
        return true;
    // A null pointer is allowed; error() still gives the reason.
    if (error)
        *error = m_worker->error();
    return false;
}

quint64 LKEntryStream::resumeOffset() const
{
    return m_worker->resumeOffset();
}

bool LKEntryStream::feed(const char* data, size_t size)
{
    return m_worker->feed(data, size);
}

bool LKEntryStream::skipTo(quint64 offset)
{
    return m_worker->skipTo(offset);
}

// Joins the worker's thread, so a second call returns nothing.
std::optional<QString> LKEntryStream::finish()
{
    return m_worker->finish();
}

void LKEntryStream::stop()
{
    m_worker->stop();
}

bool LKEntryStream::stopped() const
{
    return m_worker->stopped();
}

LKError LKEntryStream::error() const
{
    return m_worker->error();
}

bool LKEntryStream::badArchive() const
{
    return m_worker->badArchive();
}

// Empty until that thread has ended without a failure.
QList<LKListedFile> LKEntryStream::files() const
{
    return m_worker->files();
}
