// A child process for the tests that kill an installation: it takes the base folder's lock
// and either holds it ("hold <launcherDir>") or installs an archive
// ("install <zip> <baseDir> <uuid> <buildTime> <point> <occurrence> <exchange|moves>"),
// stopping at the given occurrence of a named moment, or runs a streamed update from the
// server BOISKOR_LAUNCHER_SERVER names ("stream <baseDir> <uuid> <buildTime> <size> <point>
// <occurrence> [<sha256> <manifestSha256>]"; point "none" runs on until it is killed or ends;
// with the digests the build publishes them, its manifest beside it), or repairs the game's files
// from that server ("repair <baseDir> <uuid> <buildTime> <size> <point> <occurrence>"). Where it
// stops or holds, it says so on its output and waits on its input, to be killed.
#include "install/archive/installer.h"
#include "install/check/repair.h"
#include "install/place/lock.h"
#include "install/place/placement.h"
#include "install/updatejob.h"
#include "release/server.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <cstdio>
#include <unistd.h>

namespace {

[[noreturn]] void waitToBeKilled(const QByteArray& message)
{
    std::fputs(message.constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    std::_Exit(4); // input closed without a kill
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 3 && args.at(1) == "hold") {
        LKError error;
        const auto lock = LKFolderLock::take(args.at(2), &error);
        if (!lock) {
            std::printf("busy\n");
            return 3;
        }
        waitToBeKilled("locked");
    }
    if (args.size() == 8 && args.at(1) == "repair") {
        if (!lkTrustExtraAuthorities())
            return 2;
        const LKBuild build{"linux", args.at(3), args.at(4), "game.zip", args.at(5).toLongLong()};
        const QByteArray point = args.at(6).toUtf8();
        const int occurrence = args.at(7).toInt();
        int seen = 0;
        LKRepairOptions options;
        options.timings.retryDelaysMs = {};
        options.testStop = [&](const char* name) {
            if (point == name && ++seen == occurrence)
                waitToBeKilled("paused " + point);
        };
        std::printf("repairing\n");
        std::fflush(stdout);
        const LKRepairResult result = lkRepairGame(lkLocation(args.at(2)), build,
                                                   QUrl(lkFilesURL() + build.filename), options);
        std::printf("%s\n", qPrintable(lkRepairTitle(result)));
        return result.outcome == LKRepairResult::Outcome::repaired ? 0 : 1;
    }
    if ((args.size() == 8 || args.size() == 10) && args.at(1) == "stream") {
        if (!lkTrustExtraAuthorities())
            return 2;
        LKBuild build{"linux", args.at(3), args.at(4), "game.zip", args.at(5).toLongLong()};
        if (args.size() == 10) { // the archive's digest and its manifest's, published
            build.sha256 = args.at(8);
            build.manifest = QStringLiteral("manifest.json");
            build.manifestSha256 = args.at(9);
        }
        const QByteArray point = args.at(6).toUtf8();
        const int occurrence = args.at(7).toInt();
        int seen = 0;
        LKUpdateOptions options;
        options.timings.retryDelaysMs = {};
        options.hooks.testStop = [&](const char* name) {
            if (point == name && ++seen == occurrence)
                waitToBeKilled("paused " + point);
        };
        LKUpdateJob job(build, lkLocation(args.at(2)), options);
        QObject::connect(&job, &LKUpdateJob::finished, &app, [](const LKUpdateResult& result) {
            std::printf("%s\n",
                        result.record ? "installed" : qPrintable(lkUpdateErrorText(result)));
            std::fflush(stdout);
            QCoreApplication::exit(result.record ? 0 : 1);
        });
        if (!job.start()) {
            std::printf("%s\n", qPrintable(lkUpdateErrorText(job.result())));
            return 1;
        }
        std::printf("streaming\n");
        std::fflush(stdout);
        return app.exec();
    }
    if (args.size() != 9 || args.at(1) != "install") {
        std::fprintf(stderr, "unexpected arguments\n");
        return 2;
    }
    const QString zip = args.at(2);
    const LKLocation where = lkLocation(args.at(3));
    const LKBuild build{"macos", args.at(4), args.at(5), "game.zip", QFileInfo(zip).size()};
    const QByteArray point = args.at(6).toUtf8();
    const int occurrence = args.at(7).toInt();

    LKError error;
    const auto lock = LKFolderLock::take(where.launcherDir, &error);
    if (!lock) {
        std::printf("busy\n");
        return 3;
    }
    LKInstallControl control;
    control.swapMode = args.at(8) == "moves" ? LKSwapMode::moves : LKSwapMode::exchange;
    int seen = 0;
    control.testStop = [&](const char* name) {
        if (point == name && ++seen == occurrence)
            waitToBeKilled("paused " + point);
    };
    const LKInstallResult result = lkInstall(zip, build, where, control);
    std::printf("%s\n", result.record ? "installed" : qPrintable(result.error.description));
    return result.record ? 0 : 1;
}
