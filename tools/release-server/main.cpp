/*
 * Runs the HTTPS server over a release folder until SIGTERM or SIGINT arrives. Start-up goes in a
 * fixed order: options, certificates, listening socket, signal handlers, then two lines on stdout
 * giving the base URL and the authority's certificate for a calling script to read. Messages for
 * people go to stderr. The exit code is 2 for a bad port and 1 when a later set-up step fails.
 */
#include "certificates.h"
#include "httpsserver.h"
#include "sample_release.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Global because a signal handler receives no context pointer. The handler writes to end 1 and the
// event loop reads from end 0.
int signalPipe[2] = {-1, -1};

// Only write is called here, as it is async-signal-safe; Qt functions are not. Quitting is left to
// the notifier in the event loop.
void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

// SIGTERM and SIGINT end the event loop, so the server closes its sockets normally.
bool quitOnSignals(QCoreApplication& app)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return false;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [notifier] {
        // Switched off so that a second signal does not trigger the slot again during shutdown.
        notifier->setEnabled(false);
        char byte;
        [[maybe_unused]] const auto got = ::read(signalPipe[0], &byte, 1);
        QCoreApplication::quit();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("boiskor-release-server"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Serves a release folder over HTTPS on 127.0.0.1: /v1/downloads from downloads.json, "
        "/assets/builds/<name> from builds/."));
    parser.addHelpOption();
    const QCommandLineOption rootOption(
        QStringLiteral("root"), QStringLiteral("Release folder (default: the sample release)."),
        QStringLiteral("DIR"), QStringLiteral(LK_SAMPLE_RELEASE_ROOT));
    const QCommandLineOption stateOption(
        QStringLiteral("state"),
        QStringLiteral("Folder for the certificate authority and the server certificate."),
        QStringLiteral("DIR"), QStringLiteral(LK_DEVSERVER_STATE_DIR));
    const QCommandLineOption portOption(
        QStringLiteral("port"), QStringLiteral("Port to listen on (default: any free one)."),
        QStringLiteral("N"), QStringLiteral("0"));
    parser.addOptions({rootOption, stateOption, portOption});
    parser.process(app);

    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    // The range is checked before the cast to quint16, where 65536 would wrap to 0 and silently
    // mean any free port. Text such as "-1" or "abc" already fails in toUInt.
    if (!portOk || port > 65535) {
        std::fprintf(stderr, "boiskor-release-server: bad port %s\n",
                     qPrintable(parser.value(portOption)));
        return 2;
    }
    const QString root = QDir(parser.value(rootOption)).absolutePath();
    // Only a warning, because files are opened per request: a downloads.json added later is served
    // without a restart.
    if (!QFile::exists(QDir(root).filePath(QStringLiteral("downloads.json"))))
        std::fprintf(stderr, "boiskor-release-server: warning: %s has no downloads.json\n",
                     qPrintable(root));

    LKDevCertificates certificates;
    QString error;
    // The path is made absolute so that the printed CA_FILE also works for a reader in another
    // working directory.
    if (!lkMakeDevCertificates(QDir(parser.value(stateOption)).absolutePath(), &certificates,
                               &error)) {
        std::fprintf(stderr, "boiskor-release-server: %s\n", qPrintable(error));
        return 1;
    }

    LKHttpsServer server;
    server.setHandler(LKHttpsServer::folderHandler(root));
    if (!server.listen(certificates.certFile, certificates.keyFile, quint16(port), &error)) {
        std::fprintf(stderr, "boiskor-release-server: cannot listen: %s\n", qPrintable(error));
        return 1;
    }
    if (!quitOnSignals(app)) {
        std::fprintf(stderr, "boiskor-release-server: cannot install signal handlers\n");
        return 1;
    }

    std::printf("BASE_URL=%s\nCA_FILE=%s\n", qPrintable(server.baseUrl()),
                qPrintable(certificates.caFile));
    // stdout is usually fully buffered when it is a pipe, and exec does not return while serving,
    // so without the flush a waiting script would not see the lines.
    std::fflush(stdout);
    std::fprintf(stderr, "boiskor-release-server: serving %s\n", qPrintable(root));
    return app.exec();
}
