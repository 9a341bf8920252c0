#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

struct Run
{
    int exitCode = -1;
    QByteArray output; // stdout and stderr together
};

Run run(const QString& program, const QStringList& arguments,
        const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    Run result;
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return result;
    result.exitCode = process.exitCode();
    result.output = process.readAll();
    return result;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The keys of a desktop entry's main group, read as the desktop-entry format defines them:
// no escapes or lists are interpreted here, the values are compared as written.
QHash<QString, QString> desktopKeys(const QByteArray& text)
{
    QHash<QString, QString> keys;
    bool inMain = false;
    for (const QByteArray& line : text.split('\n')) {
        if (line.startsWith('['))
            inMain = line == "[Desktop Entry]";
        else if (inMain && line.contains('='))
            keys.insert(QString::fromUtf8(line.left(line.indexOf('='))),
                        QString::fromUtf8(line.mid(line.indexOf('=') + 1)));
    }
    return keys;
}

} // namespace

class TestPackage : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void executableRunsWithoutDisplay();
    void desktopEntry();
    void metainfo();
    void icons_data();
    void icons();
    void nothingElseInstalled();

private:
    QString installed(const QString& relative) const { return m_dest.filePath("usr/" + relative); }
    QTemporaryDir m_dest;
};

void TestPackage::initTestCase()
{
    QVERIFY(m_dest.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DESTDIR", m_dest.path());
    const Run install =
        run(LK_CMAKE_COMMAND,
            {"--install", qEnvironmentVariable("LK_TEST_BINARY_DIR"), "--prefix", "/usr"}, env);
    QVERIFY2(install.exitCode == 0, install.output.constData());
}

void TestPackage::executableRunsWithoutDisplay()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.insert("QT_QPA_PLATFORM", "xcb");
    const QString binary = installed("bin/boiskor-launcher");
    QVERIFY(QFileInfo(binary).isExecutable());
    const Run version = run(binary, {"--version"}, env);
    QCOMPARE(version.exitCode, 0);
    QVERIFY2(version.output.startsWith("boiskor-launcher " LK_VERSION " "), version.output);
}

void TestPackage::desktopEntry()
{
    const QString path = installed("share/applications/" LK_APP_ID ".desktop");
    QVERIFY(QFile::exists(path));
    const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
    QVERIFY2(!validator.isEmpty(), "scripts/deps.sh installs desktop-file-utils");
    const Run validate = run(validator, {path});
    QVERIFY2(validate.exitCode == 0 && validate.output.isEmpty(), validate.output.constData());

    const QHash<QString, QString> entry = desktopKeys(readFile(path));
    QCOMPARE(entry.value("Type"), QString("Application"));
    QCOMPARE(entry.value("Name"), QString("Boiskor Launcher"));
    QCOMPARE(entry.value("Comment"), QString("Pobiera, aktualizuje i uruchamia grę Boiskor"));
    QCOMPARE(entry.value("Categories"), QString("Game;"));
    QCOMPARE(entry.value("Exec"), QString("boiskor-launcher"));
    QVERIFY(QFile::exists(installed("bin/" + entry.value("Exec"))));
    // The window's desktop file name and the icons carry the entry's own name.
    QCOMPARE(entry.value("Icon"), QString(LK_APP_ID));
}

void TestPackage::metainfo()
{
    const QString path = installed("share/metainfo/" LK_APP_ID ".metainfo.xml");
    const QString validator = QStandardPaths::findExecutable("appstreamcli");
    QVERIFY2(!validator.isEmpty(), "scripts/deps.sh installs appstream");
    const Run validate = run(validator, {"validate", "--no-net", path});
    QVERIFY2(validate.exitCode == 0, validate.output.constData());
    const QByteArray xml = readFile(path);
    QVERIFY(xml.contains("<id>" LK_APP_ID "</id>"));
    QVERIFY(xml.contains("<launchable type=\"desktop-id\">" LK_APP_ID ".desktop</launchable>"));
    QVERIFY(xml.contains("<screenshot type=\"default\">"));
    QVERIFY(xml.contains("<release version=\"" LK_VERSION "\""));
}

void TestPackage::icons_data()
{
    QTest::addColumn<int>("size");
    for (const int size : {16, 24, 32, 48, 64, 128, 256})
        QTest::addRow("%dx%d", size, size) << size;
}

void TestPackage::icons()
{
    QFETCH(int, size);
    const QImage image(
        installed(QString("share/icons/hicolor/%1x%1/apps/" LK_APP_ID ".png").arg(size)));
    QCOMPARE(image.size(), QSize(size, size));
    QVERIFY(image.hasAlphaChannel());
    QCOMPARE(image.pixelColor(0, 0).alpha(), 0);                 // rounded corner
    QCOMPARE(image.pixelColor(size / 2, size / 2).alpha(), 255); // drawn, not blank
    QCOMPARE(readFile(installed("share/icons/hicolor/scalable/apps/" LK_APP_ID ".svg")),
             readFile(LK_ICON_SVG));
}

void TestPackage::nothingElseInstalled()
{
    // The development tools, the sample game and the tests stay out of the package.
    QStringList files;
    QDirIterator it(m_dest.path(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(QDir(m_dest.path()).relativeFilePath(it.next()));
    files.sort();
    QStringList expected = {"usr/bin/boiskor-launcher",
                            "usr/share/applications/" LK_APP_ID ".desktop",
                            "usr/share/icons/hicolor/scalable/apps/" LK_APP_ID ".svg",
                            "usr/share/metainfo/" LK_APP_ID ".metainfo.xml"};
    for (const int size : {16, 24, 32, 48, 64, 128, 256})
        expected.append(QString("usr/share/icons/hicolor/%1x%1/apps/" LK_APP_ID ".png").arg(size));
    expected.sort();
    QCOMPARE(files, expected);
}

QTEST_MAIN(TestPackage)
#include "tst_package.moc"
