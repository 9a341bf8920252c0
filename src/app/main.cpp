#include "appicon.h"
#include "cli/check.h"
#include "cli/install.h"
#include "cli/move.h"
#include "cli/play.h"
#include "cli/repair.h"
#include "cli/uninstall.h"
#include "cli/verify.h"
#include "commandline.h"
#include "launcher.h"
#include "platform/display.h"
#include "platform/environment.h"
#include "platform/globals.h"
#include "platform/instance.h"
#include "platform/interrupt.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "release/server.h"
#include "translations.h"
#include "xdisplay.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QScreen>
#include <QStandardPaths>
#include <cstdio>
#include <malloc.h>
#include <memory>
#include <unistd.h>

namespace {

void print(FILE* stream, const QString& text)
{
    // Sized by the encoded bytes, not the characters: "Użycie" has six characters but takes seven
    // bytes. The flush hands the text over before the caller goes on.
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// Help, version and usage mistakes: answered without any application object or display.
std::optional<int> answerAtOnce(const LKCommandLine& command, const QString& program)
{
    switch (command.mode) {
    case LKCommandLine::Mode::help:
        print(stdout, lkHelpText(program));
        return 0;
    case LKCommandLine::Mode::version:
        print(stdout, command.json ? QStringLiteral("{\"command\":\"version\",\"version\":\"%1\","
                                                    "\"platform\":\"%2\"}\n")
                                         .arg(QStringLiteral(LK_VERSION), gamePlatform)
                                   : lkVersionText());
        return 0;
    case LKCommandLine::Mode::usageError:
        print(stderr, QStringLiteral("boiskor-launcher: %1\n").arg(command.error) +
                          lkUsageText(QStringLiteral("boiskor-launcher")) +
                          QStringLiteral("Więcej: boiskor-launcher --help\n"));
        return 2;
    default:
        return std::nullopt;
    }
}

// The preview must also work where no display exists (a server, CI).
void chooseOffscreenPlatform(const LKCommandLine& command)
{
    // Qt chooses its platform plugin while QApplication is constructed, so this runs before that.
    // A platform the player set in QT_QPA_PLATFORM stays, and a window start without a display is
    // left for lkWindowProblem to judge.
    const bool noDisplay =
        qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    if (command.mode == LKCommandLine::Mode::preview && noDisplay &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

// An override that is not an HTTPS origin is never replaced by another server: the player
// reads why first, the log gets it in English.
bool serverRefused()
{
    // True tells the caller to leave with status 1. Both callers create the log sink first and ask
    // this before the settings exist.
    const auto refusal = lkServerRefusal();
    if (!refusal)
        return false;
    print(stderr, QStringLiteral("boiskor-launcher: %1\n").arg(*refusal));
    qCWarning(lkLog).noquote().nospace()
        << "BOISKOR_LAUNCHER_SERVER=\"" << qEnvironmentVariable("BOISKOR_LAUNCHER_SERVER")
        << "\" refused: it must be an HTTPS origin (https://host or https://host:port)";
    qCInfo(lkLog) << "Quitting: the server address was refused, nothing started";
    return true;
}

// The server for the start-up line; a refused override is reported by serverRefused.
QString serverForLog()
{
    return lkServerRefusal() ? QStringLiteral("refused") : lkServer();
}

// QSettings and QStandardPaths build their default locations from these names, so both paths set
// them before they ask for the log's path or create the settings.
void nameApplication()
{
    QCoreApplication::setOrganizationName(QStringLiteral("Boiskor"));
    QCoreApplication::setApplicationName(QStringLiteral("Boiskor Launcher"));
    QCoreApplication::setApplicationVersion(QStringLiteral(LK_VERSION));
}

// The class that runs the windowless command the line asks for.
std::unique_ptr<LKCliCommand> makeCommand(const LKCommandLine& command, LKSession& session,
                                          QIODevice& out, QIODevice& err,
                                          LKCliProgress::Style style)
{
    switch (command.mode) {
    case LKCommandLine::Mode::check:
        return std::make_unique<LKCheckCommand>(session, command, out, err, style);
    case LKCommandLine::Mode::install:
        return std::make_unique<LKInstallCommand>(session, command, out, err, style);
    case LKCommandLine::Mode::play:
        return std::make_unique<LKPlayCommand>(session, command, out, err, style);
    case LKCommandLine::Mode::verify:
        return std::make_unique<LKVerifyCommand>(session, command, out, err, style);
    case LKCommandLine::Mode::repair:
        return std::make_unique<LKRepairCommand>(session, command, out, err, style);
    case LKCommandLine::Mode::move:
        return std::make_unique<LKMoveCommand>(session, command, out, err, style);
    case LKCommandLine::Mode::uninstall:
        return std::make_unique<LKUninstallCommand>(session, command, out, err, style);
    default:
        return nullptr; // not a windowless command
    }
}

// --check, --install, --play, --verify and --repair: the session on a plain core
// application, so no window system, platform plugin or font is ever loaded.
int runCommand(int argc, char** argv, const LKCommandLine& command)
{
    QCoreApplication app(argc, argv);
    nameApplication();
    LKLogSink log(lkLogFilePath(), command.verbose);
    qCInfo(lkLog).noquote() << "Boiskor Launcher" << LK_VERSION
                            << "starting:" << lkModeName(command.mode) << "- Qt" << qVersion()
                            << "without a window - server" << serverForLog();
    lkLogStartupFacts(QStringLiteral(LK_VERSION), std::nullopt);
    if (serverRefused())
        return 1;
    lkTrustExtraAuthorities();

    LKSettings settings;
    LKSession::Options options;
    options.updateOnCheck = false;
    options.limitRate = command.limitRate;
    LKSession session(settings, options);
    QFile out;
    QFile err;
    out.open(stdout, QIODevice::WriteOnly | QIODevice::Unbuffered);
    err.open(stderr, QIODevice::WriteOnly | QIODevice::Unbuffered);
    const bool terminal =
        ::isatty(STDERR_FILENO) == 1 && qEnvironmentVariable("TERM") != QLatin1String("dumb");
    const std::unique_ptr<LKCliCommand> runner =
        makeCommand(command, session, out, err,
                    terminal ? LKCliProgress::Style::terminal : LKCliProgress::Style::lines);
    QObject::connect(runner.get(), &LKCliCommand::finished, &app, &QCoreApplication::exit,
                     Qt::QueuedConnection);
    LKInterruptWatcher interrupts;
    QObject::connect(&interrupts, &LKInterruptWatcher::interrupted, runner.get(),
                     &LKCliCommand::interrupt);
    // Ctrl+Z pauses the download before the process stops, so the time stopped is no silence
    // of the server's; fg resumes it from the next byte.
    QObject::connect(&interrupts, &LKInterruptWatcher::suspending, &session,
                     [&session] { session.setPaused(true); });
    QObject::connect(&interrupts, &LKInterruptWatcher::continued, &session,
                     [&session] { session.setPaused(false); });
    QMetaObject::invokeMethod(runner.get(), &LKCliCommand::start, Qt::QueuedConnection);
    return app.exec();
}

int runWindow(QApplication& app, LKSettings& settings, const LKCommandLine& command)
{
    // One window per user and profile; the preview renders on its own.
    std::unique_ptr<LKSingleInstance> instance;
    if (command.mode == LKCommandLine::Mode::window) {
        instance = std::make_unique<LKSingleInstance>(
            lkUserSettingsPath(),
            QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation));
        switch (instance->claim()) {
        case LKSingleInstance::Role::handedOver:
            qCInfo(lkLog) << "A launcher already runs for this profile; its window was raised";
            print(stderr,
                  QStringLiteral("Launcher już działa; jego okno zostało wysunięte na wierzch.\n"));
            return 0;
        case LKSingleInstance::Role::primary:
            qCInfo(lkLog).noquote() << "Later starts hand over at" << instance->socketPath();
            break;
        case LKSingleInstance::Role::failed:
            break; // a window without the hand-over beats no window
        }
    }

    auto launcher = std::make_unique<Launcher>(settings);
    if (instance)
        QObject::connect(instance.get(), &LKSingleInstance::activationRequested, launcher.get(),
                         &Launcher::raiseWindow);
    QObject::connect(launcher.get(), &Launcher::terminateRequested, &app, &QApplication::quit,
                     Qt::QueuedConnection);
    QMetaObject::invokeMethod(
        launcher.get(), [&] { launcher->applicationDidFinishLaunching(command); },
        Qt::QueuedConnection);
    return app.exec();
}

} // namespace

int main(int argc, char** argv)
{
    // A fixed threshold: glibc otherwise raises it to the largest block freed, and the big
    // lists of a game of many files then stay in the heap, held by the process after use.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    lkCapturePlayerEnvironment(); // before anything below sets a variable for the launcher
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const LKCommandLine command = lkParseCommandLine(arguments);
    if (const auto status = answerAtOnce(command, arguments.value(0)))
        return *status;

    if (command.headless())
        return runCommand(argc, argv, command);

    chooseOffscreenPlatform(command);
    if (const auto problem = lkWindowProblem(lkXDisplayAnswers)) {
        print(stderr, QStringLiteral("boiskor-launcher: %1\n").arg(*problem));
        return 1; // rather than Qt's abort
    }
    QApplication app(argc, argv);
    lkLoadQtTranslations(app);
    nameApplication();
    QApplication::setDesktopFileName(QStringLiteral(LK_APP_ID)); // the desktop entry's name
    QApplication::setWindowIcon(lkApplicationIcon());
    QApplication::setQuitOnLastWindowClosed(true); // closing the only window ends the launcher

    LKLogSink log(lkLogFilePath(), command.verbose);
    qCInfo(lkLog).noquote() << "Boiskor Launcher" << LK_VERSION
                            << "starting:" << lkModeName(command.mode) << "- Qt" << qVersion()
                            << "on" << QGuiApplication::platformName() << "- server"
                            << serverForLog();
    const QScreen* screen = QGuiApplication::primaryScreen();
    lkLogStartupFacts(QStringLiteral(LK_VERSION),
                      screen ? std::optional<qreal>(screen->devicePixelRatio()) : std::nullopt);
    if (serverRefused())
        return 1;
    lkTrustExtraAuthorities();

    LKSettings settings;
    return runWindow(app, settings, command);
}
