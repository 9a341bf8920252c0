#include "install/archive/downloadworker.h"

#include "install/archive/downloadchecks.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "platform/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

void LKDownloadWorker::run()
{
    prepare();
    while (m_state != State::done) {
        if (const Stop stop = m_stop.load(); stop != Stop::none) {
            qCInfo(lkLog) << "download: cancelled at" << m_received << "bytes, partial"
                          << (stop == Stop::keepPartial ? "kept" : "deleted");
            fail(lkURLError(lkURLErrorCancelled), stop == Stop::keepPartial);
            return;
        }
        step();
        if (m_state != State::done)
            m_transfer.wait(waitMs());
    }
}

void LKDownloadWorker::requestStop(bool keepPartial)
{
    Stop none = Stop::none;
    m_stop.compare_exchange_strong(none, keepPartial ? Stop::keepPartial : Stop::deletePartial);
    m_transfer.wakeUp();
}

void LKDownloadWorker::prepare()
{
    m_state = State::preparing;
    if (!QDir().mkpath(m_target.folder)) {
        const int error = QFileInfo(m_target.folder).exists() ? ENOTDIR : EACCES;
        fail(lkPosixError(error, m_target.folder), true);
        return;
    }
    // A link at any of our names is the player's, and nothing behind it is touched.
    if (const auto refused = lkCheckDownloadNames(m_target.folder, m_target.uuid)) {
        qCWarning(lkLog).noquote() << "download: refused:" << refused->description;
        fail(*refused, true);
        return;
    }
    // Interrupted downloads of other builds must not pile up, and a finished archive of this
    // build lying around was never installed: it is fetched again.
    lkRemoveOtherPartials(m_target.folder, m_target.uuid);
    lkRemoveOwnFile(m_archive);
    resumeFromDisk();
    if (!openPartial())
        return;
    if (const auto shortage = lkSpaceShortage(
            m_target.folder, std::max<qint64>(0, m_target.sizeBytes - m_received))) {
        fail(*shortage, true);
        return;
    }
    m_writer = std::make_unique<LKHashingWriter>(m_fd, &m_digest, m_received);
    if (m_target.sizeBytes > 0 && m_received == m_target.sizeBytes) {
        // An earlier run received everything but ended before handing it over.
        complete(200);
        return;
    }
    m_sinceReport.start();
    m_sinceSubmit.start();
    request();
}

void LKDownloadWorker::resumeFromDisk()
{
    const auto resumable = lkResumablePartial(m_partial, m_target.uuid, m_target.sizeBytes);
    LKError error;
    // The digest covers the whole archive, so what is already on disk is read once more.
    if (!resumable || !m_digest.updateFromFile(m_partial, resumable->first, &error)) {
        m_digest.reset();
        lkRemovePartial(m_partial);
        return;
    }
    m_received = resumable->first;
    m_reached = m_received;
    m_record = resumable->second;
    qCInfo(lkLog) << "download: resuming a partial archive at" << m_received << "of"
                  << m_target.sizeBytes << "bytes";
}

bool LKDownloadWorker::openPartial()
{
    const QByteArray native = QFile::encodeName(m_partial);
    // O_NOFOLLOW: never write through a link someone placed under our name.
    m_fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (m_fd < 0) {
        fail(lkPosixError(errno, m_partial), true);
        return false;
    }
    if (::lseek(m_fd, m_received, SEEK_SET) < 0 || ::ftruncate(m_fd, m_received) != 0) {
        fail(writeError(errno), false);
        return false;
    }
    return true;
}

// One turn of the loop: move bytes and see whether the request ended, or whether a retry is due.
void LKDownloadWorker::step()
{
    if (m_transfer.busy()) {
        const qint64 before = m_received;
        const std::optional<LKTransferEnd> end = m_transfer.perform();
        // A quiet connection or a slow one must not keep bytes from the disk and the bar.
        if (m_writer &&
            (m_received == before || m_sinceSubmit.elapsed() >= m_timings.progressIntervalMs)) {
            m_writer->submit();
            m_sinceSubmit.start();
        }
        if (end)
            onEnd(*end);
    } else if (m_state == State::waitingToRetry && m_retryClock.elapsed() >= m_retryDelayMs) {
        if (m_received > 0 && m_record.etag.isEmpty() && m_record.lastModified.isEmpty())
            startOver("no validator to resume with");
        else
            request();
    }
    if (m_state != State::done)
        report(false);
}

int LKDownloadWorker::waitMs() const
{
    qint64 wait = m_timings.progressIntervalMs;
    if (m_transfer.busy())
        wait = std::min(wait, m_transfer.msUntilIdle());
    else if (m_state == State::waitingToRetry)
        wait = std::min(wait, m_retryDelayMs - m_retryClock.elapsed());
    return int(std::max<qint64>(1, wait));
}

void LKDownloadWorker::request()
{
    m_state = State::requesting;
    m_requested = m_received;
    m_transfer.send(m_target.url, m_requested,
                    m_record.etag.isEmpty() ? m_record.lastModified : m_record.etag);
}

LKTransferReceiver::Take LKDownloadWorker::onHead(const LKResponseHead& head)
{
    const LKJudgement judgement =
        lkJudgeResponse(head, m_requested, m_record.etag, m_target.sizeBytes);
    switch (judgement.take) {
    case LKJudgement::Take::skip:
        return Take::skip;
    case LKJudgement::Take::restart:
        m_state = State::restarting;
        m_decision = {LKError(), true, judgement.why};
        return Take::stop;
    case LKJudgement::Take::fail:
        return decideFailure(judgement.error, judgement.keepPartial);
    case LKJudgement::Take::whole:
        // Whatever came before is discarded, and the digest starts over.
        if (m_received > 0) {
            qCInfo(lkLog) << "download: the server sent the whole archive; starting over";
            if (const auto error = truncateFile())
                return decideFailure(*error, false);
        }
        m_requested = 0;
        m_record.etag = head.etag;
        m_record.lastModified = head.lastModified;
        // Without it the partial is simply not resumed; the download itself goes on.
        lkWriteResumeRecord(m_partial, m_record);
        break;
    case LKJudgement::Take::append:
        break;
    }
    m_state = State::receiving;
    return Take::body;
}

bool LKDownloadWorker::onBody(const char* data, size_t size)
{
    if (m_received + qint64(size) > m_target.sizeBytes) {
        // The published size is a hard cap: an endless or oversized answer ends here.
        qCWarning(lkLog) << "download: the server sent more than the published"
                         << m_target.sizeBytes << "bytes";
        decideFailure(lkSizeMismatch(), false);
        return false;
    }
    if (!m_writer->append(data, size)) {
        decideFailure(writeError(m_writer->error()), false);
        return false;
    }
    m_received += qint64(size);
    return true;
}

LKTransferReceiver::Take LKDownloadWorker::decideFailure(const LKError& error, bool keepPartial)
{
    m_state = State::failing;
    m_decision = {error, keepPartial, ""};
    return Take::stop;
}

void LKDownloadWorker::onEnd(const LKTransferEnd& end)
{
    if (m_state == State::failing) {
        fail(m_decision.error, m_decision.keepPartial);
        return;
    }
    if (m_state == State::restarting) {
        startOver(m_decision.why);
        return;
    }
    if (end.how == LKTransferEnd::How::resend) {
        request(); // a pause, not a drop: no retry is spent
        return;
    }
    if (end.how == LKTransferEnd::How::failed) {
        if (end.retryable) {
            const qint64 gained = std::max<qint64>(0, m_received - m_reached);
            m_reached = std::max(m_reached, m_received);
            if (const std::optional<int> delay = m_retry.next(quint64(gained), end.retryAfterMs)) {
                retryLater(end, *delay);
                return;
            }
        }
        qCWarning(lkLog) << "download: failed after" << m_retry.attempts()
                         << "retries:" << end.detail;
        fail(end.error, true);
        return;
    }
    if (!m_writer->flush()) {
        fail(writeError(m_writer->error()), false);
        return;
    }
    if (m_received != m_target.sizeBytes) {
        qCWarning(lkLog) << "download: ended at" << m_received << "of" << m_target.sizeBytes
                         << "bytes";
        fail(lkSizeMismatch(), false);
        return;
    }
    complete(end.status);
}

void LKDownloadWorker::startOver(const char* why)
{
    qCInfo(lkLog) << "download: starting over:" << why;
    m_transfer.drop();
    m_record.etag.clear();
    m_record.lastModified.clear();
    if (const auto error = truncateFile()) {
        fail(*error, false);
        return;
    }
    m_reached = 0; // another version of the archive: all of it is new
    lkRemovePartialRecord(m_partial);
    request();
}

void LKDownloadWorker::retryLater(const LKTransferEnd& end, int delay)
{
    qCInfo(lkLog) << "download: request ended (" << end.detail << ") at" << m_received
                  << "bytes; retry" << m_retry.attempts() << "in" << delay << "ms";
    m_writer->flush();
    report(true);
    post([retrying = m_events.retrying, attempt = m_retry.attempts(), delay] {
        retrying(attempt, delay);
    });
    m_state = State::waitingToRetry;
    m_retryDelayMs = delay;
    m_retryClock.start();
}

void LKDownloadWorker::complete(int status)
{
    m_state = State::completing;
    const bool written = m_writer->flush();
    m_writer.reset();
    report(true);
    // The name "<uuid>.zip" only ever points at a whole archive.
    const int closed = ::close(m_fd);
    m_fd = -1;
    if (!written || closed != 0) {
        fail(writeError(written ? errno : EIO), false);
        return;
    }
    if (::rename(QFile::encodeName(m_partial).constData(),
                 QFile::encodeName(m_archive).constData()) != 0) {
        fail(lkPosixError(errno, m_archive), false);
        return;
    }
    lkRemovePartialRecord(m_partial);
    m_finished = m_archive;
    m_state = State::done;
    qCInfo(lkLog) << "download: archive complete," << m_received << "bytes, status" << status;
    post([ready = m_events.ready, path = m_archive, status, digest = m_digest.hex()] {
        ready(path, status, digest);
    });
}

void LKDownloadWorker::fail(const LKError& error, bool keepPartial)
{
    m_state = State::done;
    m_transfer.drop();
    // What is queued still goes to the file: a kept partial must hold every byte received.
    m_writer.reset();
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!keepPartial || m_received == 0)
        lkRemovePartial(m_partial);
    post([failed = m_events.failed, error] { failed(error); });
}

LKDownloadWorker::~LKDownloadWorker()
{
    m_transfer.drop();
    m_writer.reset();
    if (m_fd >= 0)
        ::close(m_fd);
}

std::optional<LKError> LKDownloadWorker::truncateFile()
{
    // The writer is idle after a flush, so the file and the digest are ours to reset.
    const bool written = m_writer->flush();
    m_digest.reset();
    m_received = 0;
    m_requested = 0;
    m_writer->resetOnDisk(0);
    if (!written)
        return writeError(m_writer->error());
    if (::ftruncate(m_fd, 0) != 0 || ::lseek(m_fd, 0, SEEK_SET) < 0)
        return writeError(errno);
    return std::nullopt;
}

// Progress counts what is on disk, so a crash right after a report keeps at least as much.
void LKDownloadWorker::report(bool force)
{
    const qint64 onDisk = m_writer ? m_writer->onDisk() : m_received;
    if (!force && (onDisk == m_reported || m_sinceReport.elapsed() < m_timings.progressIntervalMs))
        return;
    m_reported = onDisk;
    m_sinceReport.start();
    post([progress = m_events.progress, onDisk, expected = m_target.sizeBytes] {
        progress(onDisk, expected);
    });
}

// A full disk (of blocks or of inodes) is the base folder's problem, whichever file hit it.
LKError LKDownloadWorker::writeError(int errnum) const
{
    if (errnum == ENOSPC || errnum == EDQUOT)
        return lkFolderError(errnum, QFileInfo(m_target.folder).path());
    return lkPosixError(errnum, m_partial);
}
