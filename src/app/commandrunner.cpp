/*
 * Drives one headless command over the session and turns its signals into progress lines, one
 * final report and an exit code. start() picks the first session operation, or queues a failure
 * when the game it needs is not installed. onStatus keeps the newest status, the progress slots
 * draw on the error stream, and onOperation passes each ended operation to its after… method or
 * straight to finish(). finish() prints the report from that kept status and the session's last
 * results, then emits finished. Two flags, m_done and m_ended, keep both steps to a single run,
 * even when interrupt() comes in late.
 */
#include "commandrunner.h"

#include "platform/log.h"
#include "release/format.h"

#include <QIODevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <cmath>
#include <cstring>

namespace {

// Gives the "state" word of the JSON reports. The error case leaves the switch, so the last return
// also covers a value outside the enum.
QString stateName(LKStatus::State state)
{
    switch (state) {
    case LKStatus::State::ok:
        return QStringLiteral("ok");
    case LKStatus::State::working:
        return QStringLiteral("working");
    case LKStatus::State::error:
        break;
    }
    return QStringLiteral("error");
}

// Joins a build's time and short id for the text report. An empty time shows as "?", and an empty
// uuid drops the bracketed part.
QString versionText(const QString& buildTime, const QString& uuid)
{
    QString text = buildTime.isEmpty() ? QStringLiteral("?") : lkPrettyTime(buildTime);
    if (!uuid.isEmpty())
        text += QStringLiteral(" (build %1)").arg(lkShortID(uuid));
    return text;
}

// Formats seconds as minutes and seconds, with hours from 3600 up: 75 gives "1:15", and 3725 gives
// "1:02:05". The leading part is not padded; those after it take two digits.
QString duration(qint64 seconds)
{
    if (seconds >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(seconds / 3600)
            .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
            .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// What an exit code means, for the log.
QString exitGist(int exitCode, int signalNumber)
{
    // The signal is looked at first, so a stopped command is logged as stopped whatever its exit
    // code.
    if (signalNumber)
        return QStringLiteral("stopped by signal %1").arg(signalNumber);
    switch (exitCode) {
    case 0:
        return QStringLiteral("done");
    case LKCommandRunner::updateAvailable:
        return QStringLiteral("a build to install is published");
    default:
        return QStringLiteral("failed");
    }
}

// The game's start for --play: null when it did not start; its pid when known, whether it
// already ran, and the exit code or the signal of a game that ended within the watch.
QJsonValue gameReport(const std::optional<LKGameStart>& start)
{
    if (!start)
        return QJsonValue();
    // One number, exit->code, serves both endings and exit->how decides which key gets it. A game
    // ended by signal 11 gives running false, exitCode null and signal 11; one still running has
    // null in both.
    const auto& exit = start->exit;
    const bool signalled = exit && exit->how == LKGameExit::How::signalled;
    return QJsonObject{{"pid", start->pid ? QJsonValue(start->pid) : QJsonValue()},
                       {"alreadyRunning", start->alreadyRunning},
                       {"running", !exit},
                       {"exitCode", exit && !signalled ? QJsonValue(exit->code) : QJsonValue()},
                       {"signal", signalled ? QJsonValue(exit->code) : QJsonValue()}};
}

// Stands alone as the note when a command needs an installed game, and follows the published
// version's sentence in afterCheck().
const QString installHint = QStringLiteral("Zainstaluj ją poleceniem boiskor-launcher --install.");

} // namespace

// Expects a non-zero `expected`, as it divides by it; onProgress() returns early for totals of
// zero or less. For 12 MiB of 256 MiB at 3.2 MiB a second it shows 4%, "3,2 MB/s" and "1:17" left.
QString lkProgressLine(qint64 written, qint64 expected, double bytesPerSecond)
{
    // Capped at 100 for the case that more bytes arrive than were announced. The division rounds
    // down, so 100% does not show before the last byte.
    const int percent = int(std::min<qint64>(100, written * 100 / expected));
    QString line = QStringLiteral("Pobieranie plików gry… %1 z %2 (%3%)")
                       .arg(lkMegabytes(written), lkMegabytes(expected))
                       .arg(percent);
    // A rate of 0 means not known yet. Leaving out both the speed and the time left also keeps the
    // division below away from zero.
    if (bytesPerSecond > 0 && std::isfinite(bytesPerSecond)) {
        const QLocale polish(QLocale::Polish, QLocale::Poland);
        line +=
            QStringLiteral(" · %1 MB/s").arg(polish.toString(bytesPerSecond / 1048576.0, 'f', 1));
        // Rounded up, so an unfinished download shows at least 0:01: 244 MiB left at 3.2 MiB a
        // second is 76.25 s, shown as 77 s.
        if (written < expected)
            line += QStringLiteral(" · zostało ") +
                    duration(qint64(std::ceil(double(expected - written) / bytesPerSecond)));
    }
    return line;
}

// The session and both devices are held by reference and must outlive the runner; the command is
// copied. The slots are connected here, before start() sets the session going, so they also get
// what is emitted during that call.
LKCommandRunner::LKCommandRunner(LKSession& session, const LKCommandLine& command, QIODevice& out,
                                 QIODevice& err, ProgressStyle style, QObject* parent)
    : QObject(parent), m_session(session), m_command(command), m_out(out), m_err(err),
      m_style(style)
{
    connect(&m_session, &LKSession::statusChanged, this, &LKCommandRunner::onStatus);
    connect(&m_session, &LKSession::downloadProgress, this, &LKCommandRunner::onProgress);
    connect(&m_session, &LKSession::verifyProgress, this, &LKCommandRunner::onVerifyProgress);
    connect(&m_session, &LKSession::operationFinished, this, &LKCommandRunner::onOperation);
}

// Call it once, after connecting to finished. --verify and --play go straight to their operation,
// while --check, --install and --repair begin with the release check and continue in afterCheck().
void LKCommandRunner::start()
{
    qCInfo(lkLog).noquote() << "Command" << lkModeName(m_command.mode) << "for"
                            << m_session.location().gameDir;
    m_session.start();
    if (m_command.mode == LKCommandLine::Mode::verify) {
        startVerify();
        return;
    }
    if (m_command.mode == LKCommandLine::Mode::repair && !m_session.installed()) {
        // Nothing to repair: an error, as for --verify and --play, not damage (11).
        m_status = {LKStatus::State::error, QStringLiteral("Gra nie jest zainstalowana."),
                    installHint};
        // Queued, so that finished is emitted from the event loop and not while the caller is
        // still inside start(). With `this` as the context, the call is dropped if the runner is
        // destroyed first.
        QMetaObject::invokeMethod(
            this, [this] { finish(1, false); }, Qt::QueuedConnection);
        return;
    }
    if (m_command.mode != LKCommandLine::Mode::play) {
        m_session.check();
        return;
    }
    if (!m_session.installed()) {
        m_status = {LKStatus::State::error, QStringLiteral("Gra nie jest zainstalowana."),
                    installHint};
        QMetaObject::invokeMethod(
            this, [this] { finish(1, false); }, Qt::QueuedConnection);
        return;
    }
    m_session.launchGame();
}

// Logs, allocates and emits, so it must be called from ordinary code and not from within a signal
// handler. The exit code is 128 plus the number: SIGINT, 2, gives 130.
void LKCommandRunner::interrupt(int signalNumber)
{
    // Gives the name without its SIG prefix, or null for an unknown number, hence the "?" below.
    const char* name = ::sigabbrev_np(signalNumber);
    qCInfo(lkLog).noquote().nospace()
        << "Signal " << signalNumber << " (SIG" << (name ? name : "?")
        << ") on the command line: stopping " << lkModeName(m_command.mode);
    // Stored before stop(), because onOperation() and the log line in end() read it to tell a
    // stopped command from a failed one.
    m_signal = signalNumber;
    if (m_done) {
        end(128 + signalNumber); // the result is out
        return;
    }
    if (m_session.busy()) {
        m_session.stop(); // the update's end finishes the command
        return;
    }
    m_status = {LKStatus::State::error, QStringLiteral("Przerwano."), QString()};
    finish(128 + signalNumber, false);
}

// The last status received is the one the final report prints. Only working titles are written as
// they come; the closing title would otherwise show up twice in text mode.
void LKCommandRunner::onStatus(const LKStatus& status)
{
    m_status = status;
    if (status.state == LKStatus::State::working)
        printErr(status.title + QLatin1Char('\n'));
}

void LKCommandRunner::onProgress(qint64 written, qint64 expected)
{
    if (expected <= 0)
        return;
    // The first tick sets the baseline for the rate, so bytes kept from an earlier run do not
    // count as speed.
    if (m_firstWritten < 0) {
        m_firstWritten = written; // a resumed part came without waiting
        m_clock.start();
    }
    const qint64 ms = m_clock.elapsed();
    // An average since the first tick, not the speed of the moment: starting at 50 MiB and
    // reaching 60 MiB after 4000 ms gives 2.5 MiB a second. Under half a second the sample is too
    // short and the rate stays 0.
    const double rate = ms >= 500 ? double(written - m_firstWritten) * 1000.0 / double(ms) : 0;
    drawProgress(lkProgressLine(written, expected, rate), written, expected);
}

void LKCommandRunner::onVerifyProgress(qint64 done, qint64 total)
{
    if (total <= 0)
        return;
    // drawProgress() reads this clock, so it has to be running before the first line is drawn.
    if (!m_clock.isValid())
        m_clock.start();
    const int percent = int(std::min<qint64>(100, done * 100 / total));
    drawProgress(QStringLiteral("Sprawdzanie plików gry… %1 z %2 (%3%)")
                     .arg(lkMegabytes(done), lkMegabytes(total))
                     .arg(percent),
                 done, total);
}

// Both progress slots end here, with a positive total and m_clock already started.
void LKCommandRunner::drawProgress(const QString& line, qint64 done, qint64 total)
{
    const qint64 ms = m_clock.elapsed();
    const int percent = int(std::min<qint64>(100, done * 100 / total));
    if (m_style == ProgressStyle::terminal) {
        // A few redraws a second are enough to read; the last one always shows.
        if (done < total && m_lastDrawMs >= 0 && ms - m_lastDrawMs < 200)
            return;
        m_lastDrawMs = ms;
        // The carriage return goes back to the start of the line, and the escape sequence erases
        // what a longer earlier text would leave behind. No newline follows, so the flag below
        // tells the next writer to add one.
        printErr(QStringLiteral("\r") + line + QStringLiteral("\x1b[K"));
        m_progressLineOpen = true;
    } else if (percent / 10 != m_lastTenth) {
        // Into a file or a pipe: one line per tenth, not one per packet.
        m_lastTenth = percent / 10;
        printErr(line + QLatin1Char('\n'));
    }
}

// Check results count in every mode that gets here, while install, verify and repair results are
// ignored unless the command asked for them.
void LKCommandRunner::onOperation(LKSession::Operation operation, bool ok)
{
    switch (operation) {
    case LKSession::Operation::check:
        afterCheck(ok);
        return;
    case LKSession::Operation::install:
        if (m_command.mode != LKCommandLine::Mode::install)
            return;
        if (m_signal) {
            m_status = {LKStatus::State::error, QStringLiteral("Przerwano instalację."),
                        QStringLiteral("Zainstalowana gra nie została zmieniona. Pobrana część "
                                       "zostaje na dysku: polecenie boiskor-launcher --install "
                                       "dokończy pobieranie.")};
            finish(128 + m_signal, false);
            return;
        }
        finish(ok ? 0 : 1, ok);
        return;
    case LKSession::Operation::verify:
        // `ok` is not passed on: afterVerify() decides from the outcome stored in the session.
        if (m_command.mode == LKCommandLine::Mode::verify)
            afterVerify();
        return;
    case LKSession::Operation::repair:
        if (m_command.mode == LKCommandLine::Mode::repair)
            afterRepair();
        return;
    case LKSession::Operation::launch:
        // The session reports the start once its watch is over: a game that failed at once
        // is an error, its code or signal in the status.
        finish(ok ? 0 : 1, ok);
        return;
    }
}

// Can run twice for one check, the second time once the size estimate is ready. The note is
// therefore assigned and not appended to, which keeps it from doubling.
void LKCommandRunner::afterCheck(bool ok)
{
    if (ok && !m_session.installed() && m_session.build())
        m_status.note = QStringLiteral("Wersja %1 czeka na serwerze. ")
                            .arg(lkFromTime(m_session.build()->buildTime)) +
                        installHint;
    // A failed check ends the command in any mode, so neither an install nor a repair starts
    // without a good release check.
    if (m_command.mode == LKCommandLine::Mode::check || !ok) {
        // The offered update's size belongs to the answer.
        if (ok && m_session.estimating()) {
            connect(
                &m_session, &LKSession::estimateFinished, this, [this] { afterCheck(true); },
                Qt::SingleShotConnection);
            return;
        }
        finish(ok ? checkExitCode() : 1, ok);
        return;
    }
    if (m_command.mode == LKCommandLine::Mode::repair && !m_repairStarted) {
        m_repairStarted = true;
        startRepair();
        return;
    }
    if (m_command.mode != LKCommandLine::Mode::install || m_updateStarted)
        return;
    if (!m_session.hasBuildToInstall()) {
        finish(0, true); // nothing newer to install; the status says so
        return;
    }
    // Set before update() is called, so another check result cannot start a second update.
    m_updateStarted = true;
    if (!m_session.update(false))
        finish(1, false); // refused at once; the status says why
}

// Used only after a check that succeeded: 10 when there is a build to install, 0 when there is
// none, and 1 when the session has no build to compare with.
int LKCommandRunner::checkExitCode() const
{
    if (!m_session.build())
        return 1;
    return m_session.hasBuildToInstall() ? updateAvailable : 0;
}

// The way out for each result. The first call wins; later ones print nothing and leave the exit
// code as it is.
void LKCommandRunner::finish(int exitCode, bool ok)
{
    if (m_done)
        return;
    printResult(exitCode, ok);
    end(exitCode);
}

// Separate from finish() so that interrupt() can end a command whose report is already printed
// without printing another.
void LKCommandRunner::end(int exitCode)
{
    if (m_ended)
        return;
    m_ended = true;
    qCInfo(lkLog).noquote().nospace()
        << "Quitting: the command " << lkModeName(m_command.mode) << " ended with exit code "
        << exitCode << " (" << exitGist(exitCode, m_signal) << ")";
    emit finished(exitCode);
}

void LKCommandRunner::printResult(int exitCode, bool ok)
{
    // Set before anything is written, so a call to finish() or interrupt() from here on adds no
    // second report.
    m_done = true;
    if (m_progressLineOpen) {
        m_err.write("\n");
        m_progressLineOpen = false;
    }
    // JSON goes to the output stream even on failure, so a reader finds its object in one place.
    // Text is split by `ok`, not by the exit code: codes 10 and 11 are answers and go to the
    // output stream.
    if (m_command.json)
        m_out.write(QJsonDocument(report(exitCode, ok)).toJson(QJsonDocument::Compact) + '\n');
    else if (ok)
        m_out.write(textReport().toUtf8());
    else
        m_err.write(textReport().toUtf8());
}

QJsonObject LKCommandRunner::report(int exitCode, bool ok) const
{
    if (m_command.mode == LKCommandLine::Mode::verify)
        return verifyReport(exitCode, ok);
    if (m_command.mode == LKCommandLine::Mode::repair)
        return repairReport(exitCode, ok);
    return releaseReport(exitCode, ok);
}

// Also the base that repairReport() adds its own keys to. Unknown values are written as null and
// their keys stay; only "game" depends on the mode.
QJsonObject LKCommandRunner::releaseReport(int exitCode, bool ok) const
{
    QJsonObject object{{"command", lkModeName(m_command.mode)},
                       {"exitCode", exitCode},
                       {"ok", ok},
                       {"state", stateName(m_status.state)},
                       {"title", m_status.title},
                       {"note", m_status.note}};
    const auto& installed = m_session.installed();
    object.insert("installed", installed ? QJsonObject{{"uuid", installed->uuid},
                                                       {"buildTime", installed->buildTime}}
                                         : QJsonValue());
    const auto& build = m_session.build();
    object.insert("published", build ? QJsonObject{{"uuid", build->uuid},
                                                   {"buildTime", build->buildTime},
                                                   {"filename", build->filename},
                                                   {"sizeBytes", build->sizeBytes}}
                                     : QJsonValue());
    object.insert("availability",
                  build ? QJsonValue(lkAvailabilityName(m_session.availability())) : QJsonValue());
    // The signature check's outcome ("signed", "unsigned", "refused"), null when the check
    // ended before it; a refusal's reason beside it.
    const QString trust = lkTrustName(m_session.trust());
    // An empty name means there is no outcome to report and becomes null, so that readers need not
    // treat an empty string as a case of its own.
    object.insert("trust", trust.isEmpty() ? QJsonValue() : QJsonValue(trust));
    // What the offered update downloads: only part of the archive where the installed game
    // has the rest; null when no update is offered.
    const std::optional<qint64> toDownload = m_session.toDownload();
    object.insert("toDownloadBytes", toDownload ? QJsonValue(*toDownload) : QJsonValue());
    const QString reason = lkTrustRefusalName(m_session.trustRefusal());
    object.insert("trustReason", reason.isEmpty() ? QJsonValue() : QJsonValue(reason));
    if (m_command.mode == LKCommandLine::Mode::play)
        object.insert("game", gameReport(m_session.lastGameStart()));
    return object;
}

QString LKCommandRunner::textReport() const
{
    QString text = m_status.title + QLatin1Char('\n');
    if (!m_status.note.isEmpty())
        text += m_status.note + QLatin1Char('\n');
    if (m_command.mode == LKCommandLine::Mode::verify) {
        const LKVerifyResult& result = m_session.lastVerify();
        // The pairs hold pointers, so the path lists are not copied. Each path gets a line of its
        // own, and an empty list prints nothing.
        for (const auto& [paths, label] :
             {std::pair{&result.changed, QStringLiteral("Zmieniony: ")},
              std::pair{&result.missing, QStringLiteral("Brakuje: ")},
              std::pair{&result.extra, QStringLiteral("Dodatkowy (zostaje): ")}})
            for (const QString& path : *paths)
                text += label + path + QLatin1Char('\n');
    }
    const auto& installed = m_session.installed();
    text +=
        QStringLiteral("Zainstalowana: ") +
        (installed ? versionText(installed->buildTime, installed->uuid) : QStringLiteral("brak")) +
        QLatin1Char('\n');
    // start() asks for no release check in these two modes, so a line about the published build
    // would have nothing to rest on.
    if (m_command.mode != LKCommandLine::Mode::play &&
        m_command.mode != LKCommandLine::Mode::verify) {
        const auto& build = m_session.build();
        text += QStringLiteral("Opublikowana: ") +
                (build ? versionText(build->buildTime, build->uuid) : QStringLiteral("nieznana")) +
                QLatin1Char('\n');
    }
    return text;
}

// Text that begins with a carriage return redraws the open progress line. Anything else first
// closes that line with a newline, so a status title does not run on from the percentage.
void LKCommandRunner::printErr(const QString& text)
{
    if (m_progressLineOpen && !text.startsWith(QLatin1Char('\r'))) {
        m_err.write("\n");
        m_progressLineOpen = false;
    }
    m_err.write(text.toUtf8());
}

void LKCommandRunner::startVerify()
{
    if (!m_session.installed()) {
        m_status = {LKStatus::State::error, QStringLiteral("Gra nie jest zainstalowana."),
                    installHint};
        QMetaObject::invokeMethod(
            this, [this] { finish(1, false); }, Qt::QueuedConnection);
        return;
    }
    m_session.verifyFiles(); // nothing else runs in this process yet
}

// Damaged files still count as a successful check, so `ok` is true with exit code 11 and the list
// of paths goes to the output stream. Outcomes without a verdict end as errors.
void LKCommandRunner::afterVerify()
{
    switch (m_session.lastVerify().outcome) {
    case LKVerifyResult::Outcome::intact:
        finish(0, true);
        return;
    case LKVerifyResult::Outcome::damaged:
        finish(filesDamaged, true);
        return;
    default:
        finish(1, false);
        return;
    }
}

QJsonObject LKCommandRunner::verifyReport(int exitCode, bool ok) const
{
    const LKVerifyResult& result = m_session.lastVerify();
    // Both must hold before the stored result is used. Otherwise the lists are empty and "intact"
    // and "repairBytes" are null, so empty lists alone do not mean an undamaged game.
    const bool checked = ok && result.checked();
    const auto& installed = m_session.installed();
    return {{"command", lkModeName(m_command.mode)},
            {"exitCode", exitCode},
            {"ok", ok},
            {"state", stateName(m_status.state)},
            {"title", m_status.title},
            {"note", m_status.note},
            {"installed",
             installed ? QJsonObject{{"uuid", installed->uuid}, {"buildTime", installed->buildTime}}
                       : QJsonValue()},
            // Null when the files could not be checked at all.
            {"intact", checked ? QJsonValue(result.outcome == LKVerifyResult::Outcome::intact)
                               : QJsonValue()},
            {"changed", QJsonArray::fromStringList(checked ? result.changed : QStringList())},
            {"missing", QJsonArray::fromStringList(checked ? result.missing : QStringList())},
            {"extra", QJsonArray::fromStringList(checked ? result.extra : QStringList())},
            {"repairBytes", checked ? QJsonValue(result.repairBytes) : QJsonValue()}};
}
