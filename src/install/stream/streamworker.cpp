#include "install/stream/streamworker.h"

#include "install/archive/partial.h"
#include "install/net/rangefetch.h"
#include "install/net/retrypolicy.h"
#include "install/place/installerror.h"
#include "install/place/recovery.h"
#include "install/stream/streamfiles.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "platform/log.h"
#include "release/format.h"

#include <QDir>
#include <cerrno>
#include <limits>
#include <thread>

namespace {

// Start-overs for an archive that changes under the request; then the whole-archive path.
constexpr int maxStartOvers = 2;

} // namespace

LKStreamWorker::LKStreamWorker(LKStreamUpdate* owner, const QUrl& url, const LKBuild& build,
                               const LKLocation& where, const LKDownloadTimings& timings,
                               const LKInstallControl& control)
    : m_owner(owner), m_url(url), m_build(build), m_where(where), m_timings(timings),
      m_control(control), m_staging(lkStreamStagingPath(where.launcherDir, build.uuid)),
      m_journal(lkStreamJournalPath(where.launcherDir, build.uuid)), m_transfer(this, timings)
{
    m_control.cancel = std::make_shared<std::atomic_bool>(false);
}

LKStreamWorker::~LKStreamWorker()
{
    m_transfer.drop();
    m_stream.reset();
}

void LKStreamWorker::requestStop(bool keep)
{
    if (keep)
        m_keep = true; // before the cancel, which the work watches
    else
        m_discard = true;
    m_control.cancel->store(true);
    m_transfer.wakeUp();
}

void LKStreamWorker::run()
{
    for (int startOvers = 0;; ++startOvers) {
        const LKRemoteDirectory directory = lkFetchRemoteDirectory(
            m_url, m_build.sizeBytes, m_timings, m_control.cancel.get(),
            [this](int attempt, int delay) {
                post([owner = m_owner, attempt, delay] { emit owner->retrying(attempt, delay); });
            });
        switch (directory.outcome) {
        case LKRemoteDirectory::Outcome::failed:
            fail(stopping() ? lkInstallCancelled() : directory.error);
            return;
        case LKRemoteDirectory::Outcome::fallback:
            qCInfo(lkLog).noquote() << "stream: taking the whole archive:" << directory.why;
            post([owner = m_owner] { emit owner->fallback(); });
            return;
        case LKRemoteDirectory::Outcome::refused:
            qCWarning(lkLog).noquote() << "stream: archive refused:" << directory.why;
            lkRemoveStream(m_where.launcherDir, m_build.uuid);
            fail(directory.error, true);
            return;
        case LKRemoteDirectory::Outcome::ready:
            break;
        }
        qCInfo(lkLog) << "stream:" << directory.entries << "entries," << directory.unpackedBytes
                      << "bytes unpacked, directory at" << directory.archive.directoryOffset;
        Pass outcome = deltaPass(directory);
        if (outcome == Pass::fallback)
            outcome = pass(directory);
        if (outcome == Pass::done)
            return;
        if (outcome == Pass::startOver && startOvers < maxStartOvers) {
            qCInfo(lkLog).noquote() << "stream: starting over:" << m_why;
            continue;
        }
        qCInfo(lkLog).noquote() << "stream: taking the whole archive:" << m_why;
        post([owner = m_owner] { emit owner->fallback(); });
        return;
    }
}

LKStreamWorker::Pass LKStreamWorker::pass(const LKRemoteDirectory& directory)
{
    m_delta = nullptr;
    m_ranges = {{0, directory.archive.directoryOffset}};
    m_expected = m_build.sizeBytes;
    if (!prepare(directory.archive, directory.unpackedBytes))
        return Pass::done;
    Pass startOver = Pass::done;
    if (!receive(directory, directory.archive, &startOver)) {
        if (startOver != Pass::done) {
            // Another archive now: what was written belongs to the old one.
            m_stream.reset();
            lkRemoveStream(m_where.launcherDir, m_build.uuid);
        }
        return startOver;
    }
    const std::optional<QString> digest = m_stream->finish();
    if (!digest) {
        fail(streamError(), m_stream->badArchive());
        return Pass::done;
    }
    // Nothing is placed before the whole archive is known to be the published one.
    if (m_build.sha256 && digest->toLower() != *m_build.sha256) {
        qCWarning(lkLog).noquote() << "stream: archive of build" << m_build.uuid << "has SHA-256"
                                   << *digest << "but the index publishes" << *m_build.sha256;
        fail(lkFail(lkDigestMismatchText), true);
        return Pass::done;
    }
    qCInfo(lkLog).noquote() << "stream: every entry checked, SHA-256" << *digest
                            << (m_build.sha256 ? "(as published)" : "(none published)");
    place(digest->toLower(), {});
    return Pass::done;
}

bool LKStreamWorker::prepare(const LKStreamArchive& archive, qint64 unpackedBytes)
{
    LKError error;
    if (!lkCheckBaseDir(m_where, &error)) {
        fail(error);
        return false;
    }
    // A link at any of our names is the player's, and nothing behind it is touched.
    auto refused = lkCheckStreamNames(m_where.launcherDir, m_build.uuid);
    if (!refused)
        refused = lkCheckDownloadNames(m_where.launcherDir, m_build.uuid);
    if (refused) {
        qCWarning(lkLog).noquote() << "stream: refused:" << refused->description;
        fail(*refused);
        return false;
    }
    lkRecoverFolders(m_where);
    // Interrupted installations of other builds must not pile up.
    lkRemoveOtherStreams(m_where.launcherDir, m_build.uuid);
    lkRemoveOtherPartials(m_where.launcherDir, m_build.uuid);
    if (!openStream(archive))
        return false;

    // No archive on disk: the game's bytes and the margin, less what is staged already.
    qint64 needed = 0;
    if (__builtin_add_overflow(unpackedBytes,
                               lkUnpackMargin(unpackedBytes, int(archive.entries.size())), &needed))
        needed = std::numeric_limits<qint64>::max();
    // A delta's staging holds links to the installed files, which take no space, and is not
    // walked: with many files that costs more than the update.
    if (!m_delta)
        needed -= std::min(needed, lkItemBytes(m_staging));
    const std::optional<qint64> available = lkFreeBytes(m_where.baseDir);
    if (available && *available < needed) {
        qCWarning(lkLog) << "stream: not enough space to unpack:" << needed << "needed,"
                         << *available << "free in" << m_where.baseDir;
        const bool empty = m_stream->resumeOffset() <= archive.entries.value(0).offset;
        m_stream.reset();
        if (empty)
            lkRemoveStream(m_where.launcherDir, m_build.uuid);
        fail(lkFail(QStringLiteral("Za mało miejsca na dysku, by rozpakować grę: "
                                   "potrzeba %1, wolne jest %2 (folder „%3”).")
                        .arg(lkMegabytes(needed), lkMegabytes(*available),
                             QDir::toNativeSeparators(m_where.baseDir))));
        return false;
    }
    return true;
}

bool LKStreamWorker::openStream(const LKStreamArchive& archive)
{
    m_stream.reset(); // its journal is complete before the next one reads it
    m_stream = std::make_unique<LKEntryStream>(archive, m_staging, m_journal, &m_discard);
    if (!m_stream->open(&m_failure)) {
        fail(stopping() ? lkInstallCancelled() : streamError());
        return false;
    }
    // A staging folder the stream could not take up was made anew, without them.
    QString path;
    if (const int e = m_delta ? lkStageReused(m_staging, *m_delta, m_where, &path) : 0) {
        fail(e == ESTALE ? lkFail(QStringLiteral("Pliki gry zmieniły się podczas aktualizacji."))
             : e == ENOSPC || e == EDQUOT ? lkFolderError(e, m_where.baseDir)
                                          : lkPosixError(e, path));
        return false;
    }
    return true;
}

// Requests the ranges' bytes from the first entry not done on, each range in one request, again
// from the next byte after a drop. True once every byte went into the stream; otherwise the outcome
// is posted, or *startOver says why not.
bool LKStreamWorker::receive(const LKRemoteDirectory& directory, const LKStreamArchive& archive,
                             Pass* startOver)
{
    m_directory = &directory;
    const quint64 end = archive.directoryOffset;
    const QByteArray ifRange = directory.etag.isEmpty() ? directory.lastModified : directory.etag;
    m_sinceReport.start();
    bool resumed = false;
    quint64 at = m_stream->resumeOffset(); // the stream's next byte
    LKRetryPolicy retry(m_timings.retryDelaysMs);
    for (;;) {
        m_from = at;
        m_received = 0;
        m_decision = Decision::none;
        // The range the next byte is in; the bytes before it are no entry's of this stream.
        const auto range = std::find_if(m_ranges.cbegin(), m_ranges.cend(),
                                        [&](const auto& r) { return r.second > m_from; });
        const quint64 from = range == m_ranges.cend() ? end : std::max(range->first, m_from);
        if (from > m_from && !m_stream->skipTo(from)) {
            fail(stopping() ? lkInstallCancelled() : streamError(), m_stream->badArchive());
            return false;
        }
        m_from = from;
        report(true);
        if (m_from >= end)
            return true;
        m_rangeEnd = range->second;
        if (!resumed && m_from > archive.entries.value(0).offset)
            qCInfo(lkLog) << "stream: resuming at" << m_from << "of" << end << "bytes";
        resumed = true;
        m_transfer.send(m_url, qint64(m_from), ifRange, qint64(m_rangeEnd - 1));
        std::optional<LKTransferEnd> done;
        while (!(done = m_transfer.perform())) {
            // A quit lets the entry being written reach a point it can go on from.
            if (stopping() && m_keep)
                m_stream->stop();
            if (stopping() && (!m_keep || m_stream->stopped())) {
                m_transfer.drop();
                fail(lkInstallCancelled());
                return false;
            }
            report(false);
            m_transfer.wait(int(std::clamp<qint64>(
                std::min<qint64>(m_transfer.msUntilIdle(), m_timings.progressIntervalMs), 1, 50)));
        }
        if (m_decision == Decision::startOver) {
            *startOver = Pass::startOver;
            return false;
        }
        if (m_decision == Decision::fail) {
            fail(m_failure, m_failureBad);
            return false;
        }
        if (stopping()) {
            fail(lkInstallCancelled());
            return false;
        }
        if (done->how == LKTransferEnd::How::complete && m_from + m_received == m_rangeEnd) {
            at = m_rangeEnd; // the next range
            continue;
        }
        if (done->how == LKTransferEnd::How::resend) {
            at = m_from + m_received; // a pause, not a drop: no retry is spent
            continue;
        }
        // A connection that broke, fell silent or ended short, or a busy server: asked again
        // from the exact next byte, into the same stream, so nothing received is lost.
        const bool retryable = done->how != LKTransferEnd::How::failed || done->retryable;
        const std::optional<int> delay =
            retryable ? retry.next(m_received, done->retryAfterMs) : std::nullopt;
        if (!delay) {
            qCWarning(lkLog) << "stream: failed after" << retry.attempts()
                             << "retries:" << done->detail;
            fail(done->how == LKTransferEnd::How::failed
                     ? done->error
                     : lkURLError(lkURLErrorNetworkConnectionLost));
            return false;
        }
        at = m_from + m_received;
        qCInfo(lkLog) << "stream: request ended (" << done->detail << ") at" << at << "bytes; retry"
                      << retry.attempts() << "in" << *delay << "ms";
        post([owner = m_owner, attempt = retry.attempts(), delay = *delay] {
            emit owner->retrying(attempt, delay);
        });
        if (!lkSleepUnlessCancelled(*delay, m_control.cancel.get())) {
            fail(lkInstallCancelled());
            return false;
        }
    }
}

LKTransferReceiver::Take LKStreamWorker::onHead(const LKResponseHead& head)
{
    if (head.status == 0 || (head.status >= 300 && head.status < 400))
        return Take::skip;
    const quint64 end = m_rangeEnd;
    const auto over = [this](const QString& why) {
        m_decision = Decision::startOver;
        m_why = why;
        return Take::stop;
    };
    if (head.status == 200)
        return over(QStringLiteral("the server sent the whole archive: it changed"));
    if (head.status == 416)
        return over(QStringLiteral("the server refused the range"));
    if (head.status != 206) {
        m_decision = Decision::fail;
        m_failure =
            lkLauncherError(lkLauncherErrorBadStatus,
                            QStringLiteral("Serwer odpowiedział kodem %1.").arg(head.status));
        return Take::stop;
    }
    if (head.contentRange != lkContentRange(m_from, end - 1, quint64(m_build.sizeBytes)))
        return over(QStringLiteral("the server sent another range (%1)")
                        .arg(QString::fromLatin1(head.contentRange)));
    if ((!m_directory->etag.isEmpty() && head.etag != m_directory->etag) ||
        (m_directory->etag.isEmpty() && head.lastModified != m_directory->lastModified))
        return over(QStringLiteral("the archive changed on the server"));
    return Take::body;
}

bool LKStreamWorker::onBody(const char* data, size_t size)
{
    if (m_from + m_received + size > m_rangeEnd) {
        m_decision = Decision::startOver;
        m_why = QStringLiteral("the server sent more than the range");
        return false;
    }
    if (!m_stream->feed(data, size)) {
        m_decision = Decision::fail;
        m_failure = stopping() ? lkInstallCancelled() : streamError();
        m_failureBad = !stopping() && m_stream->badArchive();
        return false;
    }
    m_received += size;
    return true;
}

void LKStreamWorker::place(const std::optional<QString>& digest, QList<LKExtractedFile> reused)
{
    post([owner = m_owner, size = m_expected] {
        emit owner->progress(size, size);
        emit owner->installing();
    });
    // One list, made once at its size: with many files each copy is large.
    QList<LKExtractedFile> written = std::move(reused);
    {
        // Read as const: the stream's own list is shared, never copied.
        const QList<LKListedFile> files = m_stream->files();
        written.reserve(written.size() + files.size());
        for (const LKListedFile& file : files)
            written.append({file.path, file.size, file.crc32, file.sha256, file.mode, file.chunks});
    }
    m_stream.reset();
    const LKInstallResult result =
        lkPlaceStaged(m_staging, m_build, digest, m_where, m_control, std::move(written));
    // Placed or not, what was staged is gone or no longer resumable.
    lkRemoveStream(m_where.launcherDir, m_build.uuid);
    post([owner = m_owner, result] { owner->onFinished(result); });
}

void LKStreamWorker::fail(const LKError& error, bool badArchive)
{
    m_transfer.drop();
    m_stream.reset();
    const bool cancelled = error.domain == lkURLErrorDomain && error.code == lkURLErrorCancelled;
    const bool network = error.domain == lkURLErrorDomain && !cancelled;
    // Kept for the next start only when quitting or when the network failed.
    if (!(cancelled && m_keep) && !network)
        lkRemoveStream(m_where.launcherDir, m_build.uuid);
    post([owner = m_owner, result = LKInstallResult{std::nullopt, error, badArchive}] {
        owner->onFinished(result);
    });
}

LKError LKStreamWorker::streamError() const
{
    LKError error = m_stream ? m_stream->error() : m_failure;
    // A full disk (of blocks or of inodes) is the base folder's problem.
    if (error.domain == lkPOSIXErrorDomain && (error.code == ENOSPC || error.code == EDQUOT))
        return lkFolderError(int(error.code), m_where.baseDir);
    if (error.domain == lkPOSIXErrorDomain && lkNoRoomLeft(m_where.baseDir))
        return lkFolderError(ENOSPC, m_where.baseDir);
    if (m_stream && m_stream->badArchive()) {
        LKError bad = lkFail(QStringLiteral("Nie udało się rozpakować paczki z grą."));
        bad.detail = error.detail; // which entry, and what did not hold, for the log
        return bad;
    }
    return error;
}

void LKStreamWorker::report(bool force)
{
    // The bytes of the ranges so far.
    const quint64 at = m_from + m_received;
    qint64 written = 0;
    for (const auto& [from, to] : std::as_const(m_ranges))
        written += qint64(std::clamp(at, from, to) - from);
    if (!force && (written == m_reported || m_sinceReport.elapsed() < m_timings.progressIntervalMs))
        return;
    m_reported = written;
    m_sinceReport.start();
    post([owner = m_owner, written, expected = m_expected] {
        emit owner->progress(written, expected);
    });
}

// The object on the owner's thread --------------------------------------------------------

LKStreamUpdate::LKStreamUpdate(const QUrl& url, const LKBuild& build, const LKLocation& where,
                               const LKDownloadTimings& timings, const LKInstallControl& control,
                               QObject* parent)
    : QObject(parent),
      m_worker(std::make_unique<LKStreamWorker>(this, url, build, where, timings, control))
{}

LKStreamUpdate::~LKStreamUpdate()
{
    if (m_runner.started()) {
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
    if (m_done)
        return;
    m_done = true;
    emit finished(result);
}
