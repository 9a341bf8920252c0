#include "launcher.h"
#include "release/server.h"
#include "translations.h"

#include <QApplication>
#include <memory>

namespace {

// The preview must also work where no display exists (a server, CI).
void renderOffscreenWithoutDisplay(int argc, char** argv)
{
    const bool preview = argc > 2 && qstrcmp(argv[1], "--preview") == 0;
    if (preview && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") &&
        qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

} // namespace

int main(int argc, char** argv)
{
    renderOffscreenWithoutDisplay(argc, argv);
    QApplication app(argc, argv);
    lkLoadQtTranslations(app);
    QApplication::setOrganizationName(QStringLiteral("Boiskor"));
    QApplication::setApplicationName(QStringLiteral("Boiskor Launcher"));
    QApplication::setQuitOnLastWindowClosed(true); // closing the only window ends the launcher
    lkTrustExtraAuthorities();

    LKSettings defaults;
    auto launcher = std::make_unique<Launcher>(defaults);
    QObject::connect(launcher.get(), &Launcher::terminateRequested, &app, &QApplication::quit,
                     Qt::QueuedConnection);
    QMetaObject::invokeMethod(
        launcher.get(), [&] { launcher->applicationDidFinishLaunching(QApplication::arguments()); },
        Qt::QueuedConnection);
    return app.exec();
}
