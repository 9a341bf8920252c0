#include "appfixture.h"
#include "install/record.h"
#include "ui/segments.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTest>

using State = LKStateIcon::State;

namespace {
const QString uuid = QStringLiteral("8510a4a7-0f91-4307-9542-1219f42e6cda");
const QString buildTime = QStringLiteral("2026-10-18T08:24:00Z");
const QByteArray oldRecord =
    R"({"uuid":"76cb15d3-362e-4250-aa6c-f243b541e8ad","buildTime":"2026-10-12T12:32:00Z"})";
} // namespace

class TestAppDownload : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void firstInstallation();
    void updateReplacesPreviousGame();
    void failures_data();
    void failures();
    void cancelDuringTransfer();
    void installationKeepsBuildItStartedWith();

private:
    // Publishes the archive as the one build and runs a check, so the launcher knows it.
    std::unique_ptr<Launcher> ready(const AppFixture::Archive& archive, qint64 publishedSize = -1,
                                    bool installed = false);
    bool waitIdle(Launcher& launcher);
    QStringList leftovers() const;
    std::unique_ptr<AppFixture> m_fixture;
};

void TestAppDownload::initTestCase()
{
    qputenv("TZ", "UTC");
    m_fixture = std::make_unique<AppFixture>();
    QVERIFY2(m_fixture->ok(), qPrintable(m_fixture->error()));
}

std::unique_ptr<Launcher> TestAppDownload::ready(const AppFixture::Archive& archive,
                                                 qint64 publishedSize, bool installed)
{
    Launcher::Options options;
    options.downloadRetryDelaysMs = {10, 10, 10};
    auto launcher = m_fixture->make(false, options);
    if (installed)
        m_fixture->installGame(oldRecord);
    launcher->loadInstalled();
    m_fixture->archives.insert("game.zip", archive);
    m_fixture->index = lkTestIndex({lkTestBuild(
        uuid, buildTime, "game.zip", publishedSize >= 0 ? publishedSize : archive.bytes.size())});
    m_fixture->indexStatus = 200;
    launcher->checkRelease();
    if (!QTest::qWaitFor([&] { return launcher->build().has_value(); }, 10000))
        return nullptr;
    return launcher;
}

bool TestAppDownload::waitIdle(Launcher& launcher)
{
    return QTest::qWaitFor([&] { return !launcher.busy(); }, 20000);
}

QStringList TestAppDownload::leftovers() const
{
    // Archives anywhere the launcher keeps them; a partial kept for resuming is not one.
    QStringList found = QDir(m_fixture->tempDir()).entryList({"bk-launcher-*"}, QDir::Files);
    for (const QString& name : QDir(m_fixture->launcherDir()).entryList(QDir::Files | QDir::Hidden))
        if (!name.contains(QStringLiteral(".zip.part")))
            found.append(name);
    return found;
}

void TestAppDownload::firstInstallation()
{
    const QByteArray zip = lkTestGameZip();
    auto launcher = ready({zip});
    QVERIFY(launcher);
    launcher->startDownload(false);
    QVERIFY(launcher->busy());
    QCOMPARE(lkText(*launcher, "statusTitle"), "Pobieranie gry…");
    QCOMPARE(lkText(*launcher, "statusNote"), "Nie zamykaj launchera.");
    QCOMPARE(lkText(*launcher, "progressText"), "Pobieranie plików gry… 0 MB z 0 MB");
    QCOMPARE(lkText(*launcher, "progressVersion"), "Wersja brak → 2026-10-18 08:24");
    QVERIFY(waitIdle(*launcher));

    QCOMPARE(lkText(*launcher, "statusTitle"), "Masz najnowszą wersję gry.");
    QCOMPARE(lkText(*launcher, "progressText"), "Gotowe. Gra jest zainstalowana.");
    QCOMPARE(lkControl<LKSegments>(*launcher, "segments")->fraction(), 1.0);
    QVERIFY(launcher->installed());
    const QString digest =
        QString::fromLatin1(QCryptographicHash::hash(zip, QCryptographicHash::Sha256).toHex());
    QCOMPARE(launcher->installed()->sha256, digest);
    QCOMPARE(launcher->availability(), LKAvailability::current);

    QFile record(m_fixture->gameDir() + "/.launcher.json");
    QVERIFY(record.open(QIODevice::ReadOnly));
    QCOMPARE(record.readAll(), QByteArray(R"({"uuid":")") + uuid.toLatin1() + R"(","buildTime":")" +
                                   buildTime.toLatin1() + R"(","sha256":")" + digest.toLatin1() +
                                   "\"}");
    QVERIFY(QFileInfo(m_fixture->gameDir() + "/Boiskor.app/AppRun").isExecutable());
    QVERIFY(leftovers().isEmpty());
}

void TestAppDownload::updateReplacesPreviousGame()
{
    auto launcher = ready({lkTestGameZip("nowa-mapa.dat")}, -1, true);
    QVERIFY(launcher);
    QFile added(m_fixture->gameDir() + "/zapis-gracza.txt");
    QVERIFY(added.open(QIODevice::WriteOnly));
    added.close();
    QCOMPARE(launcher->availability(), LKAvailability::newer);

    launcher->checkTapped(); // "Pobierz aktualizację"
    QVERIFY(launcher->busy());
    QCOMPARE(lkText(*launcher, "progressVersion"), "Wersja 2026-10-12 12:32 → 2026-10-18 08:24");
    QVERIFY(waitIdle(*launcher));
    QCOMPARE(launcher->installed()->uuid, uuid);
    QVERIFY(QFile::exists(m_fixture->gameDir() + "/nowa-mapa.dat"));
    QVERIFY(!QFile::exists(m_fixture->gameDir() + "/zapis-gracza.txt"));
    QVERIFY(QDir(m_fixture->baseDir())
                .entryList({".Boiskor-staging", ".Boiskor-new", ".Boiskor-old"},
                           QDir::Dirs | QDir::Hidden)
                .isEmpty());
    QVERIFY(leftovers().isEmpty());
}

void TestAppDownload::failures_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("mode");
    QTest::addColumn<qint64>("publishedSize"); // -1: the real size
    QTest::addColumn<QString>("note");

    const QByteArray zip = lkTestGameZip();
    const QString network = "Błąd sieci. Sprawdź połączenie i spróbuj ponownie.";
    QTest::newRow("status 404") << zip << 404 << int(AppFixture::Archive::normal) << qint64(-1)
                                << "Serwer odpowiedział kodem 404.";
    QTest::newRow("status 500") << zip << 500 << int(AppFixture::Archive::normal) << qint64(-1)
                                << "Serwer odpowiedział kodem 500.";
    QTest::newRow("connection closed mid-transfer")
        << zip << 200 << int(AppFixture::Archive::closeMidway) << qint64(-1) << network;
    QTest::newRow("size mismatch")
        << zip << 200 << int(AppFixture::Archive::normal) << qint64(zip.size() + 1)
        << "Pobrany plik ma zły rozmiar. Spróbuj ponownie.";
    QTest::newRow("not a zip") << QByteArray(4096, 'z') << 200 << int(AppFixture::Archive::normal)
                               << qint64(-1) << "Nie udało się rozpakować paczki z grą.";
    QTest::newRow("truncated without length (size check)")
        << zip.left(zip.size() / 2) << 200 << int(AppFixture::Archive::noLength)
        << qint64(zip.size()) << "Pobrany plik ma zły rozmiar. Spróbuj ponownie.";
}

void TestAppDownload::failures()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, status);
    QFETCH(int, mode);
    QFETCH(qint64, publishedSize);
    QFETCH(QString, note);

    auto launcher = ready({bytes, status, AppFixture::Archive::Mode(mode)}, publishedSize, true);
    QVERIFY(launcher);
    launcher->checkTapped();
    QVERIFY(launcher->busy());
    QVERIFY(waitIdle(*launcher));
    QCOMPARE(lkControl<LKStateIcon>(*launcher, "statusIcon")->state(), State::error);
    QCOMPARE(lkText(*launcher, "statusTitle"), "Nie udało się pobrać gry.");
    QCOMPARE(lkText(*launcher, "statusNote"), note);
    QCOMPARE(lkText(*launcher, "progressText"), "Błąd pobierania.");
    QCOMPARE(lkControl<LKSegments>(*launcher, "segments")->fraction(), 0.0);
    // The installed game is untouched and nothing is left behind.
    QCOMPARE(lkLoadInstalled(lkLocation(m_fixture->baseDir()))->uuid,
             "76cb15d3-362e-4250-aa6c-f243b541e8ad");
    QVERIFY(leftovers().isEmpty());
}

void TestAppDownload::cancelDuringTransfer()
{
    auto launcher = ready({QByteArray(200000, 'x'), 200, AppFixture::Archive::stall});
    QVERIFY(launcher);
    launcher->playTapped();
    QVERIFY(launcher->busy());
    QVERIFY(launcher->playAfterInstall());
    QTest::qWait(200);
    launcher->cancelTapped();
    QVERIFY(waitIdle(*launcher));
    QCOMPARE(lkControl<LKStateIcon>(*launcher, "statusIcon")->state(), State::ok);
    QCOMPARE(lkText(*launcher, "statusTitle"), "Pobieranie anulowane.");
    QCOMPARE(lkText(*launcher, "statusNote"), "Zainstalowana gra nie została zmieniona.");
    QCOMPARE(lkText(*launcher, "progressText"), "Anulowano.");
    QCOMPARE(lkControl<LKSegments>(*launcher, "segments")->fraction(), 0.0);
    QVERIFY(!launcher->installed());
    QVERIFY(leftovers().isEmpty());
}

void TestAppDownload::installationKeepsBuildItStartedWith()
{
    auto launcher = ready({lkTestGameZip(), 200, AppFixture::Archive::delayed});
    QVERIFY(launcher);
    // A check started before the download answers while the archive is still on its way
    // and publishes another build; the running download still installs its own.
    m_fixture->index = lkTestIndex({lkTestBuild("other", buildTime, "other.zip", 5)});
    launcher->checkRelease();
    launcher->startDownload(false);
    QTRY_COMPARE(launcher->build()->uuid, QString("other"));
    QVERIFY(launcher->busy());
    QVERIFY(waitIdle(*launcher));
    QCOMPARE(launcher->installed()->uuid, uuid);
}

QTEST_MAIN(TestAppDownload)
#include "tst_appdownload.moc"
