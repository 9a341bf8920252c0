// A child process for the tests that kill a move of the game: the launcher's session, with
// the settings and folders the environment names (XDG_*), moves the game to the folder given
// ("<folder> <point> <occurrence>") and stops at that occurrence of a named moment, saying
// so on its output and waiting on its input, to be killed.
#include "platform/settings.h"
#include "session/session.h"

#include <QCoreApplication>
#include <atomic>
#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4)
        return 2;
    const QByteArray point = args.at(2).toUtf8();
    const int occurrence = args.at(3).toInt();
    std::atomic<int> seen{0};
    LKSessionOptions options;
    options.moveTestStop = [&](const char* name) {
        if (point != name || ++seen != occurrence)
            return;
        std::printf("paused %s\n", name);
        std::fflush(stdout);
        char c;
        while (::read(STDIN_FILENO, &c, 1) > 0) {
        }
        std::_Exit(4); // input closed without a kill
    };
    LKSettings settings;
    LKSession session(settings, options);
    QObject::connect(&session, &LKSession::operationFinished, &app,
                     [&](LKSession::Operation, bool ok) { app.exit(ok ? 0 : 1); });
    session.start();
    if (!session.moveGame(args.at(1)))
        return 1;
    return app.exec();
}
