#include "platform/desktop.h"
#include "platform/workspace.h"
#include "sample_release.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <cerrno>

namespace {

const QByteArray markerScript = "#!/bin/sh\npwd > started\n";

bool writeFile(const QString& path, const QByteArray& content, QFile::Permissions permissions)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() &&
           file.setPermissions(permissions);
}

const QFile::Permissions executable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
const QFile::Permissions plain = QFile::ReadOwner | QFile::WriteOwner;

struct Outcome
{
    bool called = false;
    bool onMainThread = false;
    std::optional<LKError> error;
};

} // namespace

class TestWorkspace : public QObject
{
    Q_OBJECT
private slots:
    void startsProgram_data();
    void startsProgram();
    void reportsWhatCannotStart_data();
    void reportsWhatCannotStart();
    void startsTheSampleGame();
    void opensOrSaysWhy_data();
    void opensOrSaysWhy();

private:
    void launch(const QString& appPath, Outcome* outcome);
};

void TestWorkspace::launch(const QString& appPath, Outcome* outcome)
{
    lkLaunchApplication(appPath, this, [outcome](const std::optional<LKError>& error) {
        outcome->called = true;
        outcome->onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        outcome->error = error;
    });
    QVERIFY2(!outcome->called, "the completion must come later, never from inside the call");
    QTRY_VERIFY(outcome->called);
    QVERIFY(outcome->onMainThread);
}

void TestWorkspace::startsProgram_data()
{
    QTest::addColumn<bool>("appDir");
    QTest::newRow("executable file") << false;
    QTest::newRow("folder with AppRun") << true;
}

void TestWorkspace::startsProgram()
{
    QFETCH(bool, appDir);
    QTemporaryDir base;
    QVERIFY(base.isValid());
    const QString game = base.filePath(QStringLiteral("Boiskor"));
    const QString app = game + QStringLiteral("/Boiskor.app");
    QVERIFY(QDir().mkpath(appDir ? app : game));
    QVERIFY(writeFile(appDir ? app + QStringLiteral("/AppRun") : app, markerScript, executable));

    // Started from elsewhere: the program must still run in the game folder.
    QVERIFY(QDir::setCurrent(base.path()));
    Outcome outcome;
    launch(app, &outcome);
    QVERIFY2(!outcome.error, qPrintable(outcome.error ? outcome.error->description : QString()));

    QFile marker(game + QStringLiteral("/started"));
    QTRY_VERIFY(marker.exists() && marker.size() > 0);
    QVERIFY(marker.open(QIODevice::ReadOnly));
    QCOMPARE(QDir(QString::fromLocal8Bit(marker.readAll().trimmed())).canonicalPath(),
             QDir(game).canonicalPath());
}

void TestWorkspace::reportsWhatCannotStart_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<int>("errnum");
    QTest::addColumn<QString>("named");

    QTest::newRow("missing") << "missing" << ENOENT << "Boiskor.app";
    QTest::newRow("file not executable") << "plain file" << EACCES << "Boiskor.app";
    QTest::newRow("folder without AppRun") << "empty folder" << ENOENT << "AppRun";
    QTest::newRow("AppRun not executable") << "plain AppRun" << EACCES << "AppRun";
    QTest::newRow("AppRun is a folder") << "AppRun folder" << EACCES << "AppRun";
    QTest::newRow("not a program") << "garbage" << ENOEXEC << "Boiskor.app";
}

void TestWorkspace::reportsWhatCannotStart()
{
    QFETCH(QString, layout);
    QFETCH(int, errnum);
    QFETCH(QString, named);

    QTemporaryDir game;
    QVERIFY(game.isValid());
    const QString app = game.filePath(QStringLiteral("Boiskor.app"));
    const QString appRun = app + QStringLiteral("/AppRun");
    if (layout == QLatin1String("plain file"))
        QVERIFY(writeFile(app, markerScript, plain));
    else if (layout == QLatin1String("empty folder"))
        QVERIFY(QDir().mkpath(app));
    else if (layout == QLatin1String("plain AppRun"))
        QVERIFY(QDir().mkpath(app) && writeFile(appRun, markerScript, plain));
    else if (layout == QLatin1String("AppRun folder"))
        QVERIFY(QDir().mkpath(appRun));
    else if (layout == QLatin1String("garbage"))
        QVERIFY(writeFile(app, QByteArray(64, '\x07'), executable));

    Outcome outcome;
    launch(app, &outcome);
    QVERIFY(outcome.error);
    QCOMPARE(outcome.error->domain, lkPOSIXErrorDomain);
    QCOMPARE(outcome.error->code, errnum);
    QCOMPARE(outcome.error->description, lkPosixError(errnum, named).description);
    QVERIFY(!QFile::exists(game.filePath(QStringLiteral("started"))));
}

void TestWorkspace::startsTheSampleGame()
{
    // The game the local release server publishes, started as the launcher starts it.
    QTemporaryDir game;
    QVERIFY(game.isValid());
    const QString app = game.filePath(QStringLiteral("Boiskor.app"));
    QVERIFY(QDir().mkpath(app));
    QVERIFY(QFile::copy(QStringLiteral(LK_SAMPLE_GAME_BINARY), app + QStringLiteral("/AppRun")));
    QVERIFY(QFile::setPermissions(app + QStringLiteral("/AppRun"), executable | QFile::ReadUser));

    const QString marker = game.filePath(QStringLiteral("marker.txt"));
    qputenv("BOISKOR_SAMPLE_GAME_MARKER", marker.toLocal8Bit());
    qputenv("BOISKOR_SAMPLE_GAME_QUIT_MS", "300");
    Outcome outcome;
    launch(app, &outcome);
    qunsetenv("BOISKOR_SAMPLE_GAME_MARKER");
    qunsetenv("BOISKOR_SAMPLE_GAME_QUIT_MS");
    QVERIFY(!outcome.error);

    QFile file(marker);
    QTRY_VERIFY_WITH_TIMEOUT(file.exists() && file.size() > 0, 20000);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QDir(QString::fromUtf8(file.readAll().trimmed())).canonicalPath(),
             QDir(game.path()).canonicalPath());
}

void TestWorkspace::opensOrSaysWhy_data()
{
    QTest::addColumn<QString>("target"); // "folder", "missing folder" or "web"
    QTest::addColumn<bool>("xdgOpen");   // an xdg-open on the PATH
    QTest::addColumn<QString>("reason");

    // The off-screen platform opens nothing, so every row fails; what matters is the reason.
    const QString noXdgOpen = "Brak programu xdg-open — zainstaluj pakiet xdg-utils.";
    QTest::newRow("folder, no xdg-open") << "folder" << false << noXdgOpen;
    QTest::newRow("web page, no xdg-open") << "web" << false << noXdgOpen;
    QTest::newRow("missing folder") << "missing folder" << true << "Folder „%1” nie istnieje.";
    QTest::newRow("folder, no handler")
        << "folder" << true << "System nie ma programu do otwierania folderów.";
    QTest::newRow("web page, no handler")
        << "web" << true << "System nie ma domyślnej przeglądarki.";
}

void TestWorkspace::opensOrSaysWhy()
{
    QFETCH(QString, target);
    QFETCH(bool, xdgOpen);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString bin = dir.filePath("bin");
    QVERIFY(QDir().mkpath(bin) && QDir().mkpath(dir.filePath("Boiskor")));
    if (xdgOpen)
        QVERIFY(writeFile(bin + "/xdg-open", "#!/bin/sh\nexit 0\n", executable));
    const QString folder = dir.filePath(target == "missing folder" ? "Gone" : "Boiskor");
    const QUrl url = target == "web" ? QUrl("https://127.0.0.1:9/") : QUrl::fromLocalFile(folder);

    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", bin.toLocal8Bit());
    const std::optional<LKError> error = lkOpenURL(url);
    qputenv("PATH", path);

    QVERIFY(error.has_value());
    QCOMPARE(error->description, reason.contains("%1") ? reason.arg(folder) : reason);
}

QTEST_MAIN(TestWorkspace)
#include "tst_workspace.moc"
