// Drives the real launcher controller through Play → game started against the release
// server named by BOISKOR_LAUNCHER_SERVER, and prints its phases as "key=value" lines.
// With --update the installed game is brought to the newer published build and started after
// it (the session's update with play-after: Play alone never updates an installed game).
#include "app/launcher.h"
#include "install/stream/streamupdate.h"
#include "install/updatejob.h"
#include "release/server.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <sys/resource.h>

namespace {

qint64 peakRssKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// User and system time of every thread of the process so far.
double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void print(const char* key, double value)
{
    std::printf("%s=%.3f\n", key, value);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    const bool update = argc == 4 && qstrcmp(argv[1], "--update") == 0;
    if (argc != 3 && !update) {
        std::fprintf(stderr, "usage: %s [--update] <base folder> <settings file>\n", argv[0]);
        return 2;
    }
    const QString baseDir = QString::fromLocal8Bit(argv[argc - 2]);
    const QString settingsFile = QString::fromLocal8Bit(argv[argc - 1]);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (!lkTrustExtraAuthorities())
        return 2;
    const QString marker = baseDir + QStringLiteral("/started");
    qputenv("BOISKOR_BENCH_MARKER", QFile::encodeName(marker));

    LKSettings settings{settingsFile};
    settings.setBaseDir(baseDir);
    settings.setAutoUpdate(false);
    Launcher::Options options;
    options.gameWatchMs = 0;
    Launcher launcher(settings, options);
    launcher.loadInstalled();

    QElapsedTimer clock;
    double downloaded = -1;
    double downloadCpu = -1;
    double cpuAtPlay = 0;
    double installed = -1;
    bool streamed = false;
    int exitCode = 1;

    // The main thread's longest gap between ticks while the download runs: what the window's
    // input handling would wait.
    QElapsedTimer tick;
    qint64 longestStall = 0;
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (tick.isValid())
            longestStall = std::max(longestStall, tick.elapsed());
        tick.start();
    });

    QTimer poll;
    poll.setInterval(2);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // Installation ends where the controller records the new build.
        if (installed < 0 && launcher.installed() && launcher.build() &&
            launcher.installed()->uuid == launcher.build()->uuid)
            installed = clock.elapsed() / 1000.0;
        if (!QFile::exists(marker))
            return;
        poll.stop();
        print("started_s", clock.elapsed() / 1000.0);
        print("download_s", downloaded);
        print("download_cpu_s", downloadCpu);
        print("install_s", installed - downloaded);
        print("launch_s", clock.elapsed() / 1000.0 - installed);
        print("stall_ms", double(longestStall));
        print("peak_rss_mib", peakRssKiB() / 1024.0);
        std::printf("path=%s\n", streamed ? "streamed" : "whole");
        exitCode = 0;
        app.quit();
    });

    QTimer::singleShot(10 * 60 * 1000, &app, [&] {
        std::fprintf(stderr, "playbench: no game start within ten minutes\n");
        app.quit();
    });

    launcher.checkRelease();
    QTimer waitForBuild;
    waitForBuild.setInterval(5);
    QObject::connect(&waitForBuild, &QTimer::timeout, [&] {
        if (!launcher.build())
            return;
        waitForBuild.stop();
        if (update && !launcher.session().offersUpdate()) {
            std::fprintf(stderr, "playbench: no update offered for the installed game\n");
            app.quit();
            return;
        }
        clock.start();
        cpuAtPlay = processCpuSeconds();
        if (update)
            launcher.session().update(true);
        else
            launcher.playTapped();
        auto* job = launcher.session().job();
        if (!job) {
            std::fprintf(stderr, "playbench: no update started\n");
            app.quit();
            return;
        }
        ticker.start();
        // The archive is in (and, streamed, every entry written) when the job turns to the
        // installation; which path it took shows in its children.
        QObject::connect(job, &LKUpdateJob::phaseChanged, [&, job] {
            if (downloaded >= 0)
                return;
            downloaded = clock.elapsed() / 1000.0;
            downloadCpu = processCpuSeconds() - cpuAtPlay;
            streamed = job->findChild<LKStreamUpdate*>() != nullptr;
            ticker.stop();
        });
        QObject::connect(job, &LKUpdateJob::finished, [&](const LKUpdateResult& result) {
            if (result.record)
                return;
            std::fprintf(stderr, "playbench: update failed: %s\n",
                         qPrintable(result.detail.description));
            app.quit();
        });
        poll.start();
    });
    waitForBuild.start();

    app.exec();
    return exitCode;
}
