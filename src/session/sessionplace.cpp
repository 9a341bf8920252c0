// The session's move and removal of the installed game.
#include "install/place/filelist.h"
#include "platform/log.h"
#include "release/format.h"
#include "session/session.h"

#include <QDir>
#include <QFileInfo>
#include <atomic>
#include <memory>

// Moves or removes the installed game on a worker thread and then brings the session up to date.
// moveGame and uninstallGame ask mayPlace first, then give runPlacing two functions: the work,
// which fills a shared result, and the completion, which reads it on the session's thread, sets
// the status and ends with finishOperation. finishMove settles a move cut short earlier, so it
// must look at the same record path that moveGame hands to the worker.
QString LKSession::moveRecordPath() const
{
    // Beside the settings, whichever base folder they name; the log's folder when the
    // settings have no file this run.
    const QString settings = m_settings.fileName();
    const QString folder = settings.isEmpty() ? lkLogFolder() : QFileInfo(settings).path();
    return QDir(folder).filePath(QStringLiteral("move.json"));
}

void LKSession::finishMove()
{
    LKSettings& settings = m_settings;
    lkFinishMove(moveRecordPath(), [&settings](const QString& base) { settings.setBaseDir(base); });
}

bool LKSession::mayPlace(const QString& title)
{
    // m_placing is tested on its own because runPlacing sets only that flag and leaves m_busy
    // alone.
    if (!m_busy && !m_verify && !m_repair && !m_placing && !m_checking)
        return true;
    setStatus({LKStatus::State::error, title,
               QStringLiteral("Poczekaj, aż launcher skończy bieżącą pracę.")});
    return false;
}

void LKSession::runPlacing(std::function<void()> work, std::function<void()> done)
{
    m_placing = true;
    emit changed();
    // A runner per operation: one runs at a time, and each starts only once.
    m_placeRunner = std::make_unique<LKJobRunner>(this, "lk-place");
    // The runner's own success value is a constant true; the real outcome travels in the result
    // object that work and done share.
    m_placeRunner->start(
        [work = std::move(work)] {
            work();
            return true;
        },
        [this, done = std::move(done)](bool) {
            // Cleared before done, so that whoever hears the status change or finishOperation
            // already sees placing() as false.
            m_placing = false;
            done();
        });
}

bool LKSession::moveGame(const QString& folder)
{
    const QString title = QStringLiteral("Nie można przenieść gry.");
    if (!mayPlace(title))
        return false;
    const LKLocation from = location();
    const QString target = lkMoveTarget(folder);
    LKMoveControl control;
    control.recordPath = moveRecordPath();
    control.testStop = m_options.moveTestStop;
    // The worker's own settings object on the same file: QSettings objects are not shared
    // between threads. The main thread's is switched again once the move is done.
    const QString settingsFile = m_settings.fileName();
    control.switchBase = [settingsFile](const QString& base) {
        // Without a settings file there is nothing for the worker to write; the base folder then
        // changes only through the completion's setBaseDir.
        if (!settingsFile.isEmpty())
            LKSettings(settingsFile).setBaseDir(base);
    };
    // Starts at -1 so that the first report is posted even at 0 percent; it is shared so that
    // copies of the callback compare against one value.
    auto lastPercent = std::make_shared<std::atomic<int>>(-1);
    control.progress = [this, lastPercent](qint64 done, qint64 total) {
        const int percent = total > 0 ? int(done * 100 / total) : 100;
        // Only a change of the whole percent is posted to the session's thread, which keeps its
        // event queue short: 250 and then 254 of 1000 bytes both give 25, so the second is
        // dropped.
        if (lastPercent->exchange(percent) != percent)
            QMetaObject::invokeMethod(
                this,
                [this, done, total] {
                    setProgress(double(done) / double(total),
                                QStringLiteral("Przenoszenie gry… %1 z %2")
                                    .arg(lkMegabytes(done), lkMegabytes(total)));
                },
                Qt::QueuedConnection);
    };
    auto result = std::make_shared<LKMoveResult>();
    // The progress line as it was before the move, put back by the completion whether the move
    // succeeded or not.
    const double fraction = m_fraction;
    const QString text = m_progressText;
    setStatus(
        {LKStatus::State::working, QStringLiteral("Przenoszenie gry…"),
         QStringLiteral("Przenoszę folder gry do „%1”.")
             .arg(QDir::toNativeSeparators(QDir(target).filePath(QStringLiteral("Boiskor"))))});
    runPlacing([from, target, control, result] { *result = lkMoveGame(from, target, control); },
               [this, result, target, title, fraction, text] {
                   setProgress(fraction, text);
                   m_lastMove = *result;
                   if (result->ok) {
                       // Must come before loadInstalled, so that the record is read at the new
                       // place and not in the old folder.
                       m_settings.setBaseDir(target);
                       loadInstalled();
                       setStatus({LKStatus::State::ok, QStringLiteral("Przeniesiono grę."),
                                  QStringLiteral("Gra jest teraz w folderze „%1”.")
                                      .arg(QDir::toNativeSeparators(result->gameDir))});
                   } else {
                       qCWarning(lkLog).noquote()
                           << "Move of the game folder:" << result->error.description;
                       setStatus({LKStatus::State::error, title, result->error.description});
                   }
                   finishOperation(Operation::move, result->ok);
               });
    return true;
}

bool LKSession::uninstallNeedsWholeFolder() const
{
    const std::optional<LKFileList> list = lkReadFileList(location().gameDir);
    // A list counts only when its uuid equals the installed record's, so one belonging to another
    // build is treated like a missing one. With no installed record the answer is false.
    return m_installed && !(list && list->uuid == m_installed->uuid);
}

bool LKSession::uninstallGame(bool wholeFolder)
{
    if (!mayPlace(QStringLiteral("Nie można odinstalować gry.")))
        return false;
    const LKLocation where = location();
    auto result = std::make_shared<LKUninstallResult>();
    setStatus({LKStatus::State::working, QStringLiteral("Odinstalowywanie gry…"),
               QStringLiteral("Usuwam pliki gry z folderu „%1”.")
                   .arg(QDir::toNativeSeparators(where.gameDir))});
    runPlacing([where, wholeFolder, result] { *result = lkUninstallGame(where, wholeFolder); },
               [this, where, result] {
                   m_lastUninstall = *result;
                   const bool ok = result->outcome == LKUninstallResult::Outcome::removed;
                   if (ok) {
                       m_damageFound = false;
                       m_toDownload.reset();
                   } else {
                       qCWarning(lkLog).noquote()
                           << "Uninstallation:" << lkUninstallNote(*result, where);
                   }
                   // The record is read again after a failure too, so that m_installed follows
                   // what the removal left on the disk.
                   loadInstalled();
                   setStatus({ok ? LKStatus::State::ok : LKStatus::State::error,
                              lkUninstallTitle(*result), lkUninstallNote(*result, where)});
                   finishOperation(Operation::uninstall, ok);
               });
    return true;
}
