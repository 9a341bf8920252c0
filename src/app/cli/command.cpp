/*
 * Turns one session operation into a printed result and an exit code. The constructor ties the
 * session's signals to the progress output and the handlers here; start then starts the session
 * and makes the subclass's own request. What follows comes back through onStatus, which keeps the
 * latest status, and onOperation, which sends a release check to afterCheck and the rest to the
 * subclass. Those paths lead to finish, which prints one result, and on to end, which emits
 * finished once. The status kept in m_status is what both the text and the JSON result are built
 * from.
 */
#include "command.h"

#include "platform/log.h"
#include "release/format.h"

#include <QIODevice>
#include <QJsonDocument>
#include <cstring>

namespace {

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

// An empty build time shows as "?", and an empty uuid leaves out the build part altogether.
QString versionText(const QString& buildTime, const QString& uuid)
{
    QString text = buildTime.isEmpty() ? QStringLiteral("?") : lkPrettyTime(buildTime);
    if (!uuid.isEmpty())
        text += QStringLiteral(" (build %1)").arg(lkShortID(uuid));
    return text;
}

// What an exit code means, for the log.
QString exitGist(int exitCode, int signalNumber)
{
    // The signal is looked at before the code, so 130 after SIGINT is logged as "stopped by signal
    // 2" and not as "failed".
    if (signalNumber)
        return QStringLiteral("stopped by signal %1").arg(signalNumber);
    switch (exitCode) {
    case 0:
        return QStringLiteral("done");
    case LKCliCommand::updateAvailable:
        return QStringLiteral("a build to install is published");
    default:
        return QStringLiteral("failed");
    }
}

const QString installHint = QStringLiteral("Zainstaluj ją poleceniem boiskor-launcher --install.");

} // namespace

LKCliCommand::LKCliCommand(LKSession& session, const LKCommandLine& line, QIODevice& out,
                           QIODevice& err, LKCliProgress::Style style, QObject* parent)
    : QObject(parent), m_session(session), m_json(line.json), m_out(out), m_err(err),
      m_progress(err, style)
{
    // Connected here rather than in start, so that whatever the session emits while it starts
    // already reaches the command.
    connect(&m_session, &LKSession::statusChanged, this, &LKCliCommand::onStatus);
    connect(&m_session, &LKSession::downloadProgress, this,
            [this](qint64 written, qint64 expected) { m_progress.download(written, expected); });
    connect(&m_session, &LKSession::verifyProgress, this,
            [this](qint64 done, qint64 total) { m_progress.verify(done, total); });
    connect(&m_session, &LKSession::operationFinished, this, &LKCliCommand::onOperation);
}

QString LKCliCommand::name() const
{
    return lkModeName(mode());
}

void LKCliCommand::start()
{
    qCInfo(lkLog).noquote() << "Command" << name() << "for" << m_session.location().gameDir;
    // The session goes first, because begin may ask it at once whether a game is installed.
    m_session.start();
    begin();
}

void LKCliCommand::interrupt(int signalNumber)
{
    // Gives the name without its prefix, "INT" for 2, and null for a number it does not know.
    const char* abbreviation = ::sigabbrev_np(signalNumber);
    qCInfo(lkLog).noquote().nospace()
        << "Signal " << signalNumber << " (SIG" << (abbreviation ? abbreviation : "?")
        << ") on the command line: stopping " << name();
    // Kept before the session is told to stop: a subclass reads it through signalNumber when the
    // operation ends, to tell an interruption from a failure.
    m_signal = signalNumber;
    if (m_done) {
        end(128 + signalNumber); // the result is out
        return;
    }
    if (m_session.busy()) {
        m_session.stop(); // the update's end finishes the command
        return;
    }
    // With nothing running, no operation's end will come to finish the command, so it is done
    // here. SIGTERM, 15, gives exit code 143.
    m_status = {LKStatus::State::error, QStringLiteral("Przerwano."), QString()};
    finish(128 + signalNumber, false);
}

bool LKCliCommand::requireInstalled()
{
    if (m_session.installed())
        return true;
    // An error, not damage (11): there is nothing to check or mend.
    m_status = {LKStatus::State::error, QStringLiteral("Gra nie jest zainstalowana."), installHint};
    // Queued, so that finished is emitted from the event loop and not from inside start. If a
    // signal finishes the command before the queued call runs, m_done turns that call into
    // nothing.
    QMetaObject::invokeMethod(
        this, [this] { finish(1, false); }, Qt::QueuedConnection);
    return false;
}

void LKCliCommand::onStatus(const LKStatus& status)
{
    // Every state is kept, since the last one becomes the result, but only working titles are
    // printed at once; the title of an end state appears in the result.
    m_status = status;
    if (status.state == LKStatus::State::working)
        m_progress.print(status.title + QLatin1Char('\n'));
}

void LKCliCommand::onOperation(LKSession::Operation operation, bool ok)
{
    // The release check is common to several commands and is judged here; the meaning of any other
    // operation's end belongs to the subclass.
    if (operation == LKSession::Operation::check)
        afterCheck(ok);
    else
        operationEnded(operation, ok);
}

void LKCliCommand::operationEnded(LKSession::Operation /*operation*/, bool /*ok*/) {}

void LKCliCommand::afterCheck(bool ok)
{
    // Without an installed game the session's note is replaced by one naming the published version
    // and the command that installs it. The word on a kept download follows after a space, and
    // only when there is one.
    if (ok && !m_session.installed() && m_session.build()) {
        const QString kept = m_session.keptDownloadNote();
        m_status.note = QStringLiteral("Wersja %1 czeka na serwerze. ")
                            .arg(lkFromTime(m_session.build()->buildTime)) +
                        installHint + (kept.isEmpty() ? QString() : u' ' + kept);
    }
    // Because a failed check ends here, a subclass's checked can count on a good one.
    if (!ok) {
        finish(1, false);
        return;
    }
    checked();
}

void LKCliCommand::finish(int exitCode, bool ok)
{
    // The first result wins: a later call neither prints again nor changes the exit code.
    if (m_done)
        return;
    printResult(exitCode, ok);
    end(exitCode);
}

void LKCliCommand::end(int exitCode)
{
    // Tested apart from m_done, because interrupt can come here directly once the result is
    // printed.
    if (m_ended)
        return;
    m_ended = true;
    qCInfo(lkLog).noquote().nospace()
        << "Quitting: the command " << name() << " ended with exit code " << exitCode << " ("
        << exitGist(exitCode, m_signal) << ")";
    emit finished(exitCode);
}

void LKCliCommand::printResult(int exitCode, bool ok)
{
    m_done = true;
    // Must come before the write, or on a terminal the result would continue the open progress
    // line.
    m_progress.closeLine();
    // JSON goes to out after a failure too, so a script reads one stream whatever happened; only
    // text is divided between out and err by ok.
    if (m_json)
        m_out.write(QJsonDocument(report(exitCode, ok)).toJson(QJsonDocument::Compact) + '\n');
    else if (ok)
        m_out.write(textReport().toUtf8());
    else
        m_err.write(textReport().toUtf8());
}

QJsonObject LKCliCommand::report(int exitCode, bool ok) const
{
    return releaseReport(exitCode, ok);
}

QJsonObject LKCliCommand::statusReport(int exitCode, bool ok) const
{
    // Without a game the key stays in the object with a null value, so a reader finds the same
    // fields each time.
    const auto& installed = m_session.installed();
    return {{"command", name()},
            {"exitCode", exitCode},
            {"ok", ok},
            {"state", stateName(m_status.state)},
            {"title", m_status.title},
            {"note", m_status.note},
            {"installed",
             installed ? QJsonObject{{"uuid", installed->uuid}, {"buildTime", installed->buildTime}}
                       : QJsonValue()}};
}

QJsonObject LKCliCommand::releaseReport(int exitCode, bool ok) const
{
    // Builds on the status fields, so a change to statusReport shows up in this report as well.
    QJsonObject object = statusReport(exitCode, ok);
    const auto& build = m_session.build();
    object.insert("published", build ? QJsonObject{{"uuid", build->uuid},
                                                   {"buildTime", build->buildTime},
                                                   {"filename", build->filename},
                                                   {"sizeBytes", build->sizeBytes}}
                                     : QJsonValue());
    // An availability is given only beside a published build; without one it is null, like
    // "published" itself.
    object.insert("availability",
                  build ? QJsonValue(lkAvailabilityName(m_session.availability())) : QJsonValue());
    // The signature check's outcome ("signed", "unsigned", "refused"), null when the check
    // ended before it; a refusal's reason beside it.
    const QString trust = lkTrustName(m_session.trust());
    object.insert("trust", trust.isEmpty() ? QJsonValue() : QJsonValue(trust));
    // What the offered update downloads: only part of the archive where the installed game
    // has the rest; null when no update is offered.
    const std::optional<qint64> toDownload = m_session.toDownload();
    object.insert("toDownloadBytes", toDownload ? QJsonValue(*toDownload) : QJsonValue());
    const QString reason = lkTrustRefusalName(m_session.trustRefusal());
    object.insert("trustReason", reason.isEmpty() ? QJsonValue() : QJsonValue(reason));
    return object;
}

QString LKCliCommand::textReport() const
{
    return statusText() + installedLine() + publishedLine();
}

QString LKCliCommand::statusText() const
{
    QString text = m_status.title + QLatin1Char('\n');
    if (!m_status.note.isEmpty())
        text += m_status.note + QLatin1Char('\n');
    return text;
}

QString LKCliCommand::installedLine() const
{
    const auto& installed = m_session.installed();
    return QStringLiteral("Zainstalowana: ") +
           (installed ? versionText(installed->buildTime, installed->uuid)
                      : QStringLiteral("brak")) +
           QLatin1Char('\n');
}

QString LKCliCommand::publishedLine() const
{
    const auto& build = m_session.build();
    return QStringLiteral("Opublikowana: ") +
           (build ? versionText(build->buildTime, build->uuid) : QStringLiteral("nieznana")) +
           QLatin1Char('\n');
}
