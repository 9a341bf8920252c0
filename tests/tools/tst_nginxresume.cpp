#include "sample_release.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

namespace {

// One answer of nginx's access log as scripts/release-nginx.sh writes it.
struct Answer
{
    QString method;
    QString path;
    int status = 0;
    qint64 bytes = -1;
    QString range;
    QString ifRange;
};

QList<Answer> readAccessLog(const QString& path)
{
    static const QRegularExpression line(
        "\"(\\S+) (\\S+) [^\"]*\" (\\d+) bytes=(\\d+) range=\"([^\"]*)\" if_range=\"([^\"]*)\"");
    QList<Answer> answers;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return answers;
    for (const QByteArray& text : file.readAll().split('\n')) {
        const auto match = line.match(QString::fromUtf8(text));
        if (match.hasMatch())
            answers.append({match.captured(1), match.captured(2), match.captured(3).toInt(),
                            match.captured(4).toLongLong(), match.captured(5), match.captured(6)});
    }
    return answers;
}

} // namespace

// The sample build served by the run profile's nginx (scripts/release-nginx.sh, throttled),
// a `--install` killed midway, and the next one resuming where it stopped: what a
// publisher's static host makes of the launcher's Range and If-Range, read from nginx's own
// access log.
class TestNginxResume : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void killedInstallResumes();

private:
    QProcessEnvironment environment() const;
    QString m_baseUrl;
    QString m_caFile;
    QString m_accessLog;
    QProcess m_nginx;
    QTemporaryDir m_profile;
};

void TestNginxResume::initTestCase()
{
    QVERIFY(m_profile.isValid());
    // The certificate authority is kept beside the build, so only the first run makes it.
    const QString state = qEnvironmentVariable("LK_TEST_BINARY_DIR") + "/test-nginx";
    QFile::remove(state + "/logs/access.log");
    m_nginx.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // 4 MiB/s, as scripts/run.sh serves: the sample build takes about ten seconds, time
    // enough to kill the launcher inside its large pack.
    m_nginx.start("bash", {LK_RELEASE_NGINX_SCRIPT, state, LK_SAMPLE_RELEASE_ROOT, "4m"});
    QVERIFY(m_nginx.waitForStarted());
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    while (!out.contains("ACCESS_LOG=") || !out.endsWith('\n')) {
        QVERIFY2(timer.elapsed() < 120000, out.constData());
        QVERIFY2(m_nginx.state() == QProcess::Running, "release-nginx.sh ended early");
        m_nginx.waitForReadyRead(1000);
        out += m_nginx.readAllStandardOutput();
    }
    for (const QByteArray& line : out.split('\n')) {
        if (line.startsWith("BASE_URL="))
            m_baseUrl = QString::fromUtf8(line.mid(9));
        else if (line.startsWith("CA_FILE="))
            m_caFile = QString::fromUtf8(line.mid(8));
        else if (line.startsWith("ACCESS_LOG="))
            m_accessLog = QString::fromUtf8(line.mid(11));
    }
    QVERIFY(m_baseUrl.startsWith("https://127.0.0.1:"));
    QVERIFY(QFile::exists(m_caFile));
}

void TestNginxResume::cleanupTestCase()
{
    if (m_nginx.state() == QProcess::Running) {
        m_nginx.terminate();
        QVERIFY(m_nginx.waitForFinished(10000));
    }
    // The script stops nginx with itself: nothing answers on its port any more.
    QProcess probe;
    probe.start("bash", {"-c", "exec 3<>/dev/tcp/127.0.0.1/" + m_baseUrl.section(':', 2)});
    QVERIFY(probe.waitForFinished(10000));
    QVERIFY(probe.exitCode() != 0);
}

QProcessEnvironment TestNginxResume::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(name);
    const QString run = m_profile.filePath("run");
    QDir().mkpath(run);
    QFile::setPermissions(run, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert("XDG_CONFIG_HOME", m_profile.filePath("config"));
    env.insert("XDG_DATA_HOME", m_profile.filePath("data"));
    env.insert("XDG_STATE_HOME", m_profile.filePath("state"));
    env.insert("XDG_RUNTIME_DIR", run);
    env.insert("BOISKOR_LAUNCHER_SERVER", m_baseUrl);
    env.insert("BOISKOR_LAUNCHER_CA_FILE", m_caFile);
    return env;
}

void TestNginxResume::killedInstallResumes()
{
    const qint64 size = QFileInfo(LK_SAMPLE_GAME_ZIP).size();
    const QString staging =
        m_profile.filePath("data/.Boiskor-launcher/" LK_SAMPLE_BUILD_UUID ".zip.stream");
    const QString journal = staging + ".journal";
    const QString archivePath = "/assets/builds/" LK_SAMPLE_BUILD_FILENAME;

    // The first installation is killed (a crash, not Cancel) inside the large pack, once the
    // journal holds a step beyond its first record (a checkpoint every 16 MiB): the
    // program, the data and the 4 MiB pack before it are written whole by then.
    QProcess first;
    first.setProcessEnvironment(environment());
    first.start(LK_LAUNCHER_BINARY, {"--install"});
    QVERIFY(first.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(journal).size() > 0, 60000);
    const qint64 journalStart = QFileInfo(journal).size();
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(journal).size() > journalStart, 60000);
    first.kill();
    QVERIFY(first.waitForFinished(10000));
    QVERIFY(!QFile::exists(m_profile.filePath("data/Boiskor")));

    // The second one finishes the same build and leaves nothing of the stream.
    QProcess second;
    second.setProcessEnvironment(environment());
    second.start(LK_LAUNCHER_BINARY, {"--install"});
    QVERIFY(second.waitForFinished(120000));
    QVERIFY2(second.exitCode() == 0, second.readAllStandardError().constData());
    QVERIFY(QFileInfo(m_profile.filePath("data/Boiskor/Boiskor.app/AppRun")).isExecutable());
    QVERIFY(!QFile::exists(staging));
    QVERIFY(!QFile::exists(journal));

    // nginx writes a line when a transfer ends, also the one cut by the kill: each run asks
    // for the tail with the directory, then for the entries.
    QList<Answer> archive;
    QTRY_VERIFY_WITH_TIMEOUT((archive =
                                  [&] {
                                      QList<Answer> found;
                                      for (const Answer& answer : readAccessLog(m_accessLog))
                                          if (answer.method == "GET" && answer.path == archivePath)
                                              found.append(answer);
                                      return found;
                                  }())
                                     .size() == 4,
                             10000);
    // Explicit ranges only, never a suffix range, each answered with exactly that range.
    static const QRegularExpression explicitRange("^bytes=(\\d+)-(\\d+)$");
    QList<QPair<qint64, qint64>> ranges;
    for (const Answer& answer : std::as_const(archive)) {
        const auto match = explicitRange.match(answer.range);
        QVERIFY2(match.hasMatch(), qPrintable(answer.range));
        QCOMPARE(answer.status, 206);
        ranges.append({match.captured(1).toLongLong(), match.captured(2).toLongLong()});
    }
    const qint64 tailStart = std::max<qint64>(0, size - (65536 + 22));
    for (const int tail : {0, 2})
        QCOMPARE(ranges[tail], (QPair<qint64, qint64>{tailStart, size - 1}));
    // The entries on the condition that the file is still the same one, up to the directory.
    for (const int entries : {1, 3})
        QVERIFY2(archive[entries].ifRange != "-", "a resume without If-Range could mix two builds");
    QCOMPARE(ranges[3].second, ranges[1].second);
    QVERIFY(archive[1].bytes < ranges[1].second + 1);
    QCOMPARE(archive[3].bytes, ranges[3].second - ranges[3].first + 1);
    // From the checkpoint inside the large pack (16 MiB into it, which starts past 4 MiB):
    // nothing written before it is asked for again.
    QVERIFY2(ranges[3].first >= 20 * 1024 * 1024, qPrintable(QString::number(ranges[3].first)));
    qInfo("killed after %lld bytes of entries; the second run asked from byte %lld",
          archive[1].bytes, ranges[3].first);
}

QTEST_GUILESS_MAIN(TestNginxResume)
#include "tst_nginxresume.moc"
