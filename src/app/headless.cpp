/*
 * Drives a Launcher through one command by reacting to its signals. start sets the first operation
 * going, onOperation decides what follows when one ends, and finish writes the result and emits
 * finished. An installation takes two operations, the release check and then the download that
 * afterCheck starts. m_state, m_title and m_note keep the latest status, and the final output is
 * built from them, so code that ends a command with no fitting status fills them in first.
 */
#include "headless.h"

#include "platform/log.h"
#include "release/format.h"

#include <QIODevice>
#include <QJsonDocument>

namespace {

// These words go into the JSON report. With no default case, a compiler can warn when a new state
// is not handled; until then it reads as "error".
QString stateName(LKStateIcon::State state)
{
    switch (state) {
    case LKStateIcon::State::ok:
        return QStringLiteral("ok");
    case LKStateIcon::State::working:
        return QStringLiteral("working");
    case LKStateIcon::State::error:
        break;
    }
    return QStringLiteral("error");
}

// An empty time becomes "?", and an empty uuid drops the bracketed part, so a record with neither
// gives just "?".
QString versionText(const QString& buildTime, const QString& uuid)
{
    QString text = buildTime.isEmpty() ? QStringLiteral("?") : lkPrettyTime(buildTime);
    if (!uuid.isEmpty())
        text += QStringLiteral(" (build %1)").arg(lkShortID(uuid));
    return text;
}

} // namespace

// The launcher and both devices are held by reference and must outlive this object; the command is
// copied. Connecting here means that signals sent during start are already heard.
LKHeadless::LKHeadless(Launcher& launcher, const LKCommandLine& command, QIODevice& out,
                       QIODevice& err, bool progressOnTerminal, QObject* parent)
    : QObject(parent), m_launcher(launcher), m_command(command), m_out(out), m_err(err),
      m_progressOnTerminal(progressOnTerminal)
{
    connect(&m_launcher, &Launcher::statusChanged, this, &LKHeadless::onStatus);
    connect(&m_launcher, &Launcher::downloadProgress, this, &LKHeadless::onProgress);
    connect(&m_launcher, &Launcher::operationFinished, this, &LKHeadless::onOperation);
}

void LKHeadless::start()
{
    qCInfo(lkLog).noquote() << "Command" << lkModeName(m_command.mode) << "for"
                            << m_launcher.gameDir();
    // Recovery runs before the record is read, so that the record describes the folder as recovery
    // left it.
    m_launcher.recoverInstallation();
    m_launcher.loadInstalled();
    m_launcher.refreshUI();
    // Check and install both begin with the release check and go on in onOperation when it ends.
    // Play needs no check.
    if (m_command.mode != LKCommandLine::Mode::play) {
        m_launcher.checkRelease();
        return;
    }
    if (!m_launcher.installed()) {
        m_state = LKStateIcon::State::error;
        m_title = QStringLiteral("Gra nie jest zainstalowana.");
        m_note = QStringLiteral("Zainstaluj ją poleceniem boiskor-launcher --install.");
        // Queued so that finished comes after start has returned, as the header promises. With
        // this as the receiver, the call is dropped if the object is destroyed first.
        QMetaObject::invokeMethod(
            this, [this] { finish(1, false); }, Qt::QueuedConnection);
        return;
    }
    m_launcher.launchGame();
}

void LKHeadless::onStatus(LKStateIcon::State state, const QString& title, const QString& note)
{
    m_state = state;
    m_title = title;
    m_note = note;
    // Only work under way is printed at once. A final status waits for finish, which would
    // otherwise print it a second time.
    if (state == LKStateIcon::State::working)
        printErr(title + QLatin1Char('\n'));
}

void LKHeadless::onProgress(qint64 written, qint64 expected)
{
    if (expected <= 0)
        return;
    // Whole percent, rounded down: 15 of 40 million bytes gives 37. The limit of 100 covers a
    // download larger than the expected size.
    const int percent = int(std::min<qint64>(100, written * 100 / expected));
    const QString line = QStringLiteral("Pobieranie plików gry… %1 z %2 (%3%)")
                             .arg(lkMegabytes(written), lkMegabytes(expected))
                             .arg(percent);
    if (m_progressOnTerminal) {
        // The carriage return goes back to the start of the line and the escape sequence clears
        // what a longer text left behind.
        printErr(QStringLiteral("\r") + line + QStringLiteral("\x1b[K"));
        m_progressLineOpen = true;
    } else if (percent / 10 != m_lastTenth) {
        // Into a file or a pipe: one line per tenth, not one per packet.
        m_lastTenth = percent / 10;
        printErr(line + QLatin1Char('\n'));
    }
}

void LKHeadless::onOperation(Launcher::Operation operation, bool ok)
{
    switch (operation) {
    case Launcher::Operation::check:
        afterCheck(ok);
        return;
    case Launcher::Operation::install:
        // Ends the command only in install mode.
        if (m_command.mode == LKCommandLine::Mode::install)
            finish(ok ? 0 : 1, ok);
        return;
    case Launcher::Operation::launch:
        // A started game gets its title here, with the game's path as the note. After a failure
        // the last status received stays and is printed.
        if (ok) {
            m_state = LKStateIcon::State::ok;
            m_title = QStringLiteral("Gra została uruchomiona.");
            m_note = m_launcher.appURL();
        }
        finish(ok ? 0 : 1, ok);
        return;
    }
}

void LKHeadless::afterCheck(bool ok)
{
    if (m_command.mode == LKCommandLine::Mode::check || !ok) {
        finish(ok ? checkExitCode() : 1, ok);
        return;
    }
    // m_downloadStarted keeps the end of a further check from starting a second download.
    if (m_command.mode != LKCommandLine::Mode::install || m_downloadStarted)
        return;
    const auto availability = m_launcher.availability();
    // A local build newer than the published one counts as done and is not replaced. An empty
    // availability equals neither value and so goes on to the download.
    if (availability == LKAvailability::current || availability == LKAvailability::localIsNewer) {
        finish(0, true); // nothing newer to install; the status says so
        return;
    }
    m_downloadStarted = true;
    m_launcher.startDownload(false);
    // A download refused at once may send no operationFinished, and the command would then wait
    // for ever. If one did arrive during the call, m_done makes this finish do nothing.
    if (!m_launcher.busy()) {
        m_state = LKStateIcon::State::error;
        m_title = QStringLiteral("Nie udało się pobrać gry.");
        m_note = QStringLiteral("Serwer podał adres paczki, którego launcher nie użyje.");
        finish(1, false);
    }
}

// No known build gives 1; an installed game that is current or newer gives 0; an older or missing
// game gives updateAvailable.
int LKHeadless::checkExitCode() const
{
    if (!m_launcher.build())
        return 1;
    const auto availability = m_launcher.availability();
    const bool current =
        availability == LKAvailability::current || availability == LKAvailability::localIsNewer;
    return m_launcher.installed() && current ? 0 : updateAvailable;
}

void LKHeadless::finish(int exitCode, bool ok)
{
    // Several paths can lead here for one command; the first decides the exit code and the output.
    if (m_done)
        return;
    m_done = true;
    if (m_progressLineOpen) {
        m_err.write("\n");
        m_progressLineOpen = false;
    }
    qCInfo(lkLog).noquote() << "Command" << lkModeName(m_command.mode) << "ended with" << exitCode
                            << "-" << m_title;
    if (m_command.json)
        m_out.write(QJsonDocument(report(exitCode, ok)).toJson(QJsonDocument::Compact) + '\n');
    else
        printText();
    // Emitted after the output is written, so a receiver may end the program.
    emit finished(exitCode);
}

// Unknown values are written as null instead of being left out, so a reader finds the same keys
// after success and failure.
QJsonObject LKHeadless::report(int exitCode, bool ok) const
{
    QJsonObject object{
        {"command", lkModeName(m_command.mode)}, {"exitCode", exitCode}, {"ok", ok},
        {"state", stateName(m_state)},           {"title", m_title},     {"note", m_note}};
    const auto& installed = m_launcher.installed();
    object.insert("installed", installed ? QJsonObject{{"uuid", installed->uuid},
                                                       {"buildTime", installed->buildTime}}
                                         : QJsonValue());
    const auto& build = m_launcher.build();
    object.insert("published", build ? QJsonObject{{"uuid", build->uuid},
                                                   {"buildTime", build->buildTime},
                                                   {"filename", build->filename},
                                                   {"sizeBytes", build->sizeBytes}}
                                     : QJsonValue());
    object.insert("availability",
                  build ? QJsonValue(lkAvailabilityName(m_launcher.availability())) : QJsonValue());
    // The signature check's outcome ("signed", "unsigned", "refused"), null when the check
    // ended before it; a refusal's reason beside it.
    const QString trust = lkTrustName(m_launcher.trust());
    object.insert("trust", trust.isEmpty() ? QJsonValue() : QJsonValue(trust));
    const QString reason = lkTrustRefusalName(m_launcher.trustRefusal());
    object.insert("trustReason", reason.isEmpty() ? QJsonValue() : QJsonValue(reason));
    return object;
}

void LKHeadless::printText()
{
    QString text = m_title + QLatin1Char('\n');
    if (!m_note.isEmpty())
        text += m_note + QLatin1Char('\n');
    const auto& installed = m_launcher.installed();
    text +=
        QStringLiteral("Zainstalowana: ") +
        (installed ? versionText(installed->buildTime, installed->uuid) : QStringLiteral("brak")) +
        QLatin1Char('\n');
    // Play makes no release check, so there is no published build to speak of.
    if (m_command.mode != LKCommandLine::Mode::play) {
        const auto& build = m_launcher.build();
        text += QStringLiteral("Opublikowana: ") +
                (build ? versionText(build->buildTime, build->uuid) : QStringLiteral("nieznana")) +
                QLatin1Char('\n');
    }
    m_out.write(text.toUtf8());
}

void LKHeadless::printErr(const QString& text)
{
    // Text that starts with a carriage return overwrites the open progress line; other text first
    // gets a line break, or it would be glued to the end of that line.
    if (m_progressLineOpen && !text.startsWith(QLatin1Char('\r'))) {
        m_err.write("\n");
        m_progressLineOpen = false;
    }
    m_err.write(text.toUtf8());
}
