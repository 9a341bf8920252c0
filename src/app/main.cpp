#include "appicon.h"
#include "commandline.h"
#include "headless.h"
#include "launcher.h"
#include "platform/instance.h"
#include "platform/interrupt.h"
#include "platform/log.h"
#include "release/server.h"
#include "translations.h"

#include <QApplication>
#include <QFile>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <cstdio>
#include <memory>
#include <unistd.h>

namespace {

void print(FILE* stream, const QString& text)
{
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
        print(stdout, command.json
                          ? QStringLiteral("{\"command\":\"version\",\"version\":\"%1\"}\n")
                                .arg(QStringLiteral(LK_VERSION))
                          : lkVersionText());
        return 0;
    case LKCommandLine::Mode::usageError:
        print(stderr, QStringLiteral("boiskor-launcher: %1\n").arg(command.error) +
                          QStringLiteral("Użycie: boiskor-launcher [--check | --install | --play] "
                                         "[--json] [--verbose]; więcej: --help\n"));
        return 2;
    default:
        return std::nullopt;
    }
}

// The headless commands never show a window, and the preview must also work where no
// display exists (a server, CI).
void chooseOffscreenPlatform(const LKCommandLine& command)
{
    const bool noDisplay =
        qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    if (command.headless() || (command.mode == LKCommandLine::Mode::preview && noDisplay &&
                               qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

int runHeadless(QApplication& app, LKSettings& settings, const LKCommandLine& command)
{
    Launcher::Options options;
    options.updateOnCheck = false;
    Launcher launcher(settings, options);
    QFile out;
    QFile err;
    out.open(stdout, QIODevice::WriteOnly | QIODevice::Unbuffered);
    err.open(stderr, QIODevice::WriteOnly | QIODevice::Unbuffered);
    LKHeadless headless(launcher, command, out, err, ::isatty(STDERR_FILENO) == 1);
    QObject::connect(&headless, &LKHeadless::finished, &app, &QApplication::exit,
                     Qt::QueuedConnection);
    // Ctrl+C cancels like the Cancel button: the partial download is removed.
    LKInterruptWatcher interrupts;
    QObject::connect(&interrupts, &LKInterruptWatcher::interrupted, &launcher, [&](int number) {
        qCInfo(lkLog) << "Signal" << number << "- cancelling";
        launcher.cancelTapped();
        if (!launcher.busy())
            QApplication::exit(1);
    });
    QMetaObject::invokeMethod(&headless, &LKHeadless::start, Qt::QueuedConnection);
    return app.exec();
}

int runWindow(QApplication& app, LKSettings& settings, const LKCommandLine& command)
{
    // One window per user and profile; the preview renders on its own.
    std::unique_ptr<LKSingleInstance> instance;
    if (command.mode == LKCommandLine::Mode::window) {
        instance = std::make_unique<LKSingleInstance>(
            QSettings(QStringLiteral("Boiskor"), QStringLiteral("Boiskor Launcher")).fileName(),
            QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation));
        switch (instance->claim()) {
        case LKSingleInstance::Role::handedOver:
            qCInfo(lkLog) << "A launcher already runs for this profile; its window was raised";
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
    QStringList arguments = {QApplication::arguments().value(0)};
    if (command.mode == LKCommandLine::Mode::preview)
        arguments << QStringLiteral("--preview") << command.previewPath << command.previewState;
    QMetaObject::invokeMethod(
        launcher.get(), [&] { launcher->applicationDidFinishLaunching(arguments); },
        Qt::QueuedConnection);
    return app.exec();
}

} // namespace

int main(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const LKCommandLine command = lkParseCommandLine(arguments);
    if (const auto status = answerAtOnce(command, arguments.value(0)))
        return *status;

    chooseOffscreenPlatform(command);
    QApplication app(argc, argv);
    lkLoadQtTranslations(app);
    QApplication::setOrganizationName(QStringLiteral("Boiskor"));
    QApplication::setApplicationName(QStringLiteral("Boiskor Launcher"));
    QApplication::setApplicationVersion(QStringLiteral(LK_VERSION));
    QApplication::setDesktopFileName(QStringLiteral(LK_APP_ID)); // the desktop entry's name
    QApplication::setWindowIcon(lkApplicationIcon());
    QApplication::setQuitOnLastWindowClosed(true); // closing the only window ends the launcher

    LKLogSink log(lkLogFilePath(), command.verbose);
    qCInfo(lkLog).noquote() << "Boiskor Launcher" << LK_VERSION
                            << "starting:" << lkModeName(command.mode) << "- Qt" << qVersion()
                            << "on" << QGuiApplication::platformName() << "- server" << lkServer();
    const QScreen* screen = QGuiApplication::primaryScreen();
    lkLogStartupFacts(QStringLiteral(LK_VERSION),
                      screen ? std::optional<qreal>(screen->devicePixelRatio()) : std::nullopt);
    lkTrustExtraAuthorities();

    LKSettings settings;
    return command.headless() ? runHeadless(app, settings, command)
                              : runWindow(app, settings, command);
}
