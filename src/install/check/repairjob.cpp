/*
 * Gives the status texts for a repair's outcome and runs lkRepairGame through a job runner. Work
 * and callbacks reach the job through this, so its fields must outlive the run, and two atomic
 * flags are the only way the job tells the running repair to stop.
 */
#include "install/check/repair.h"
#include "release/format.h"

QString lkRepairTitle(const LKRepairResult& result)
{
    switch (result.outcome) {
    case LKRepairResult::Outcome::intact:
        return QStringLiteral("Pliki gry są w porządku.");
    case LKRepairResult::Outcome::repaired:
        return QStringLiteral("Naprawiono pliki gry.");
    case LKRepairResult::Outcome::needsInstall:
        return QStringLiteral("Nie da się naprawić plików gry.");
    case LKRepairResult::Outcome::failed:
        // Shares the return after the switch, which also serves a value outside the enum.
        break;
    }
    return QStringLiteral("Nie udało się naprawić plików gry.");
}

QString lkRepairNote(const LKRepairResult& result)
{
    switch (result.outcome) {
    case LKRepairResult::Outcome::intact:
        return QStringLiteral("Nie było czego naprawiać.");
    case LKRepairResult::Outcome::repaired:
        return QStringLiteral("Pobrano ponownie plików: %1 (%2).")
            .arg(result.repaired.size())
            .arg(lkSizeText(result.bytesFetched));
    case LKRepairResult::Outcome::needsInstall:
        return QStringLiteral("Pobierz całą grę od nowa przyciskiem „Pobierz aktualizację”.");
    case LKRepairResult::Outcome::failed:
        break;
    }
    return result.error.description;
}

LKRepairJob::LKRepairJob(const LKLocation& where, const LKBuild& published, const QUrl& archiveUrl,
                         const LKRepairOptions& options, QObject* parent)
    : QObject(parent), m_where(where), m_published(published), m_url(archiveUrl), m_options(options)
{
    qRegisterMetaType<LKRepairResult>();
}

LKRepairJob::~LKRepairJob()
{
    // The flags must be raised before the wait, or it would last until the repair ended by itself.
    stop();
    m_runner.wait();
}

void LKRepairJob::cancel()
{
    m_cancel = true;
}

void LKRepairJob::stop()
{
    // Raised before m_cancel: a repair that sees the cancel then also sees that it is a quit, and
    // can save a checkpoint before it stops.
    m_quitting = true;
    m_cancel = true;
}

bool LKRepairJob::start()
{
    return m_runner.start(
        [this, report = m_runner.progress(
                   [this](qint64 done, qint64 total) { emit progress(done, total); })] {
            return lkRepairGame(m_where, m_published, m_url, m_options, &m_cancel, report,
                                &m_quitting);
        },
        [this](const LKRepairResult& result) { emit finished(result); });
}
