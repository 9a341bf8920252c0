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
    stop();
    if (m_thread.joinable())
        m_thread.join();
}

void LKRepairJob::cancel()
{
    m_cancel = true;
}

void LKRepairJob::stop()
{
    m_quitting = true;
    m_cancel = true;
}

void LKRepairJob::start()
{
    m_thread = std::thread([this] {
        // Progress at most once per percent, queued to the job's thread.
        std::atomic<int> lastPercent{-1};
        const LKRepairResult result = lkRepairGame(
            m_where, m_published, m_url, m_options, &m_cancel,
            [this, &lastPercent](qint64 done, qint64 total) {
                const int percent = total > 0 ? int(done * 100 / total) : 100;
                if (lastPercent.exchange(percent) != percent)
                    QMetaObject::invokeMethod(
                        this, [this, done, total] { emit progress(done, total); },
                        Qt::QueuedConnection);
            },
            &m_quitting);
        QMetaObject::invokeMethod(
            this, [this, result] { emit finished(result); }, Qt::QueuedConnection);
    });
}
