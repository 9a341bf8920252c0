#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

struct Run
{
    // Stays -1, with an empty output, when the program does not start, crashes or runs out of
    // time, so a check for 0 covers those cases too.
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
    // Waits at most two minutes and blocks meanwhile. A program still running then is killed by
    // the destructor of QProcess.
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return result;
    result.exitCode = process.exitCode();
    result.output = process.readAll();
    return result;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    // A file that cannot be read looks like an empty one, so callers find out by the contents they
    // miss.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The paragraphs of a machine-readable copyright file, each as its lines.
QList<QStringList> paragraphs(const QByteArray& text)
{
    QList<QStringList> result;
    QStringList current;
    for (const QString& line : QString::fromUtf8(text).split('\n')) {
        // Blank lines separate paragraphs, and several in a row make no empty one. A blank line
        // inside a licence text is written as " ." in this format, so it does not split the text.
        if (line.trimmed().isEmpty()) {
            if (!current.isEmpty())
                result.append(current);
            current.clear();
        } else {
            current.append(line);
        }
    }
    // Needed for a text without a final newline: "a\n\nb" gives the paragraph a in the loop and b
    // here.
    if (!current.isEmpty())
        result.append(current);
    return result;
}

// A field's first line, and its continuation lines when body is given.
QString field(const QStringList& paragraph, const QString& name, QStringList* body = nullptr)
{
    // The first match wins. The colon belongs to the search, so Files does not match a longer
    // field name that begins the same, and continuation lines start with a space and cannot match.
    for (qsizetype i = 0; i < paragraph.size(); ++i) {
        if (!paragraph[i].startsWith(name + ':'))
            continue;
        // Without a body the loop ends at once. Otherwise it stops at the first line that does not
        // start with a space, and the lines keep that space.
        for (qsizetype j = i + 1; body && j < paragraph.size() && paragraph[j].startsWith(' '); ++j)
            body->append(paragraph[j]);
        return paragraph[i].mid(name.size() + 1).trimmed();
    }
    return {};
}

// The text of licence name in a copyright file: a stand-alone paragraph, or the lines after
// the name in the paragraph of the files it covers.
QStringList licenseText(const QList<QStringList>& all, const QString& name)
{
    for (const QStringList& paragraph : all) {
        QStringList body;
        // A paragraph that merely names the licence gives an empty body and is passed over, so the
        // search goes on to the one with the text. The body is filled by field() before isEmpty()
        // looks at it.
        if (field(paragraph, "License", &body) == name && !body.isEmpty())
            return body;
    }
    return {};
}

// The keys of a desktop entry's main group, read as the desktop-entry format defines them:
// no escapes or lists are interpreted here, the values are compared as written.
QHash<QString, QString> desktopKeys(const QByteArray& text)
{
    QHash<QString, QString> keys;
    bool inMain = false;
    for (const QByteArray& line : text.split('\n')) {
        // Each group heading turns reading on or off, so the keys of other groups, such as desktop
        // actions, are left out. A value may contain "=" itself: "A=b=c" gives the key A and the
        // value b=c. A repeated key keeps its last value.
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
    void executableIsStripped();
    void copyrightNamesEmbeddedFonts_data();
    void copyrightNamesEmbeddedFonts();
    void manualPage();
    void changelog();
    void lintianFindsNothing();
    void desktopEntry();
    void windowClassMatchesDesktopEntry();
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
    // DESTDIR is put in front of the prefix, so files meant for /usr/bin land in usr/bin under
    // m_dest and the system's own /usr is not touched.
    env.insert("DESTDIR", m_dest.path());
    const Run install = run(
        LK_CMAKE_COMMAND,
        {"--install", qEnvironmentVariable("LK_TEST_BINARY_DIR"), "--prefix", "/usr", "--strip"},
        env);
    QVERIFY2(install.exitCode == 0, install.output.constData());
}

void TestPackage::executableRunsWithoutDisplay()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    // With xcb forced and no display to connect to, a GUI application could not start, so exit
    // code 0 shows that --version is answered before one is made.
    env.insert("QT_QPA_PLATFORM", "xcb");
    const QString binary = installed("bin/boiskor-launcher");
    QVERIFY(QFileInfo(binary).isExecutable());
    const Run version = run(binary, {"--version"}, env);
    QCOMPARE(version.exitCode, 0);
    // The space after the version keeps a longer version that begins the same from passing.
    QVERIFY2(version.output.startsWith("boiskor-launcher " LK_VERSION " "), version.output);
}

void TestPackage::executableIsStripped()
{
    const Run file = run("file", {"-b", installed("bin/boiskor-launcher")});
    // The comma matters: the tool writes ", not stripped" for a binary with symbols, and that
    // contains "stripped" too.
    QVERIFY2(file.output.contains("ELF") && file.output.contains(", stripped"), file.output);
}

void TestPackage::copyrightNamesEmbeddedFonts_data()
{
    QTest::addColumn<QString>("font");
    const QStringList fonts = QString(LK_EMBEDDED_FONTS).split('|', Qt::SkipEmptyParts);
    QVERIFY2(!fonts.isEmpty(), "no font is embedded: scripts/deps.sh installs them");
    for (const QString& font : fonts)
        QTest::newRow(qPrintable(QFileInfo(font).fileName())) << font;
}

void TestPackage::copyrightNamesEmbeddedFonts()
{
    QFETCH(QString, font);
    const QList<QStringList> ours =
        paragraphs(readFile(installed("share/doc/boiskor-launcher/copyright")));
    QVERIFY(!ours.isEmpty());
    QCOMPARE(field(ours[0], "Format"),
             QString("https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"));
    // Our own code under our licence, its text in full.
    QCOMPARE(field(ours[1], "Files"), QString("*"));
    QCOMPARE(field(ours[1], "License"), QString("Expat"));
    QVERIFY(licenseText(ours, "Expat").join('\n').contains("Permission is hereby granted"));

    // The font's Debian package states its licence; ours repeats the names and the texts.
    const Run owner = run("dpkg-query", {"-S", font});
    QCOMPARE(owner.exitCode, 0);
    // The output has the form "package: /path" or "package:arch: /path"; the part before the first
    // colon is the package name in both.
    const QString package = QString::fromUtf8(owner.output).section(':', 0, 0);
    const QList<QStringList> debian =
        paragraphs(readFile("/usr/share/doc/" + package + "/copyright"));
    QString expression;
    for (const QStringList& paragraph : debian)
        if (field(paragraph, "Files") == "*")
            expression = field(paragraph, "License");
    QVERIFY2(!expression.isEmpty(), qPrintable(package));

    const QString name = "fonts/" + QFileInfo(font).fileName();
    // Files can list several paths, so the name is compared with whole items, not searched for in
    // the line.
    const auto stanza = std::find_if(ours.begin(), ours.end(), [&](const QStringList& p) {
        return field(p, "Files").split(' ').contains(name);
    });
    QVERIFY2(stanza != ours.end(), qPrintable(name));
    QCOMPARE(field(*stanza, "License"), expression);
    QVERIFY(!field(*stanza, "Copyright").isEmpty());
    // Turns "A and B" into A and B, whose texts are then looked up one by one.
    const QStringList names =
        expression.split(QRegularExpression(" and | or |, *"), Qt::SkipEmptyParts);
    for (const QString& license : names) {
        const QStringList text = licenseText(ours, license);
        // More than five lines rules out a mere reference, and also the case where both files lack
        // the text and two empty lists would compare equal.
        QVERIFY2(text.size() > 5, qPrintable(license));
        QCOMPARE(text, licenseText(debian, license));
    }
    // Inter is the font the window is drawn with; its licence is the OFL.
    if (name.contains("Inter-")) {
        QVERIFY(names.contains("OFL-1.1"));
        QVERIFY(licenseText(ours, "OFL-1.1").join('\n').contains("PERMISSION & CONDITIONS"));
    }
}

void TestPackage::manualPage()
{
    const QString page = installed("share/man/man1/boiskor-launcher.1.gz");
    QVERIFY(QFile::exists(page));
    // sh -c takes the first argument after the script as $0, so the path is passed as it is and
    // needs no escaping within the script.
    const Run text = run("sh", {"-c", "gzip -dc \"$0\"", page});
    QCOMPARE(text.exitCode, 0);
    QVERIFY(text.output.contains(".TH BOISKOR-LAUNCHER \"1\""));
    QVERIFY(text.output.contains("Launcher i aktualizator gry Boiskor"));
    // Generated from --help: every option is an item of OPTIONS.
    const auto item = [&](const QByteArray& option) {
        // An option either opens an item after .TP or follows its short form after a comma. The
        // closing \fR makes it the whole name: a search for \-\-move would not be met by
        // \-\-move\-to.
        return text.output.contains(".TP\n\\fB" + option + "\\fR") ||
               text.output.contains(", \\fB" + option + "\\fR");
    };
    for (const char* option :
         {"\\-\\-check", "\\-\\-install", "\\-\\-play", "\\-\\-verify", "\\-\\-repair",
          "\\-\\-move\\-to", "\\-\\-uninstall", "\\-\\-all", "\\-\\-json", "\\-\\-verbose",
          "\\-\\-limit\\-rate", "\\-\\-preview", "\\-\\-version", "\\-\\-help"})
        QVERIFY2(item(option), option);
    // Every form of the usage lines is in the synopsis: help2man ends it at the first line
    // that is neither a usage line nor an "or:" one, and the rest lands in the description.
    const qsizetype from = text.output.indexOf(".SH SYNOPSIS");
    QByteArray synopsis = text.output.mid(from, text.output.indexOf(".SH DESCRIPTION") - from);
    synopsis.replace("\\-", "-");
    for (const char* form : {"--check", "--limit-rate", "--move-to", "--uninstall", "--preview"})
        QVERIFY2(synopsis.contains(form), synopsis.constData());
    // The sections a manual page is expected to have, made from the Polish help's headings.
    for (const char* section :
         {".SH SYNOPSIS\n.B boiskor-launcher\n", ".SH OPTIONS\n", ".SH \"EXIT STATUS\"\n.TP\n0\n",
          ".SH ENVIRONMENT\n", ".SH FILES\n.TP\n~/.local/state/Boiskor/launcher.log\n"})
        QVERIFY2(text.output.contains(section), section);
}

void TestPackage::changelog()
{
    const Run text =
        run("sh", {"-c", "gzip -dc \"$0\"", installed("share/doc/boiskor-launcher/changelog.gz")});
    QCOMPARE(text.exitCode, 0);
    QVERIFY2(text.output.startsWith("boiskor-launcher (" LK_VERSION ") unstable; urgency="),
             text.output);
    QVERIFY(QRegularExpression("\\n -- .+ <.+@.+>  \\w{3}, \\d\\d \\w{3} \\d{4} ")
                .match(QString::fromUtf8(text.output))
                .hasMatch());
}

void TestPackage::lintianFindsNothing()
{
    const QString lintian = QStandardPaths::findExecutable("lintian");
    QVERIFY2(!lintian.isEmpty(), "scripts/deps.sh installs lintian");
    QTemporaryDir out;
    const QString build = qEnvironmentVariable("LK_TEST_BINARY_DIR");
    // Takes the cpack next to the cmake in use, so both come from one installation. -B sends the
    // package to the temporary folder.
    const Run cpack =
        run(QFileInfo(LK_CMAKE_COMMAND).dir().filePath("cpack"),
            {"-G", "DEB", "--config", build + "/CPackConfig.cmake", "-B", out.path()});
    QVERIFY2(cpack.exitCode == 0, cpack.output.constData());
    const QStringList debs = QDir(out.path()).entryList({"*.deb"});
    QCOMPARE(debs.size(), 1);
    const QString deb = out.filePath(debs.first());

    const Run field = run("dpkg-deb", {"--field", deb, "Section"});
    QCOMPARE(field.output.trimmed(), QByteArray("utils"));

    // Errors and warnings fail; what is overridden must be explained in the README.
    const Run check = run(lintian, {"--fail-on", "error,warning", "--display-level", ">=warning",
                                    "--show-overrides", deb});
    QStringList findings;
    QStringList overridden;
    for (const QByteArray& line : check.output.split('\n')) {
        if (line.startsWith("O: "))
            overridden.append(QString::fromUtf8(line).section(' ', 3, 3));
        else if (line.startsWith("E: ") || line.startsWith("W: "))
            findings.append(QString::fromUtf8(line));
    }
    // Checked before the exit code, so a failure lists the findings; the exit code then catches a
    // lintian that did not run properly.
    QVERIFY2(findings.isEmpty(), qPrintable(findings.join('\n')));
    QVERIFY2(check.exitCode == 0, check.output.constData());
    const QByteArray readme = readFile(LK_SOURCE_DIR "/README.md");
    for (const QString& tag : overridden)
        QVERIFY2(readme.contains(("`" + tag + "`").toUtf8()),
                 qPrintable(tag + " is overridden but the README does not say why"));
}

void TestPackage::desktopEntry()
{
    const QString path = installed("share/applications/" LK_APP_ID ".desktop");
    QVERIFY(QFile::exists(path));
    const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
    QVERIFY2(!validator.isEmpty(), "scripts/deps.sh installs desktop-file-utils");
    // The validator can print hints and still return 0, so its output has to be empty as well.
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

void TestPackage::windowClassMatchesDesktopEntry()
{
    // The installed launcher's window on a virtual X server, against a server that is down,
    // in a profile of its own: docks find its entry through StartupWMClass.
    QTemporaryDir profile;
    QVERIFY(QDir().mkpath(profile.filePath("run")));
    // XDG asks for a runtime folder that only its owner can use, mode 0700.
    QFile::setPermissions(profile.filePath("run"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Leaves Qt with X as the platform to use, since WM_CLASS is a property of X windows.
    env.remove("QT_QPA_PLATFORM");
    env.remove("WAYLAND_DISPLAY");
    // CONFIG gives XDG_CONFIG_HOME set to the folder CONFIG of the profile, and so on, which keeps
    // the launcher off the user's own settings and data.
    for (const char* folder : {"CONFIG", "DATA", "STATE", "CACHE"})
        env.insert(QString("XDG_%1_HOME").arg(folder), profile.filePath(folder));
    env.insert("XDG_RUNTIME_DIR", profile.filePath("run"));
    env.insert("BOISKOR_LAUNCHER_SERVER", "https://127.0.0.1:1");
    const Run shown =
        run(LK_X_SESSION_SCRIPT, {LK_WINDOW_CLASS_SCRIPT, installed("bin/boiskor-launcher")}, env);
    QVERIFY2(shown.exitCode == 0, shown.output.constData());
    // WM_CLASS(STRING) = "instance", "class"
    const auto match = QRegularExpression(R"re(WM_CLASS\(STRING\) = "([^"]*)", "([^"]*)")re")
                           .match(QString::fromUtf8(shown.output));
    QVERIFY2(match.hasMatch(), shown.output.constData());
    QCOMPARE(match.captured(1), QString("boiskor-launcher"));
    const QHash<QString, QString> entry =
        desktopKeys(readFile(installed("share/applications/" LK_APP_ID ".desktop")));
    QCOMPARE(entry.value("StartupWMClass"), match.captured(2));
}

void TestPackage::metainfo()
{
    const QString path = installed("share/metainfo/" LK_APP_ID ".metainfo.xml");
    const QString validator = QStandardPaths::findExecutable("appstreamcli");
    QVERIFY2(!validator.isEmpty(), "scripts/deps.sh installs appstream");
    // --no-net leaves out checks of links, so the test does not depend on a connection.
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
    // The same sizes are listed in nothingElseInstalled(); a new size has to be added to both.
    for (const int size : {16, 24, 32, 48, 64, 128, 256})
        QTest::addRow("%dx%d", size, size) << size;
}

void TestPackage::icons()
{
    QFETCH(int, size);
    const QImage image(
        installed(QString("share/icons/hicolor/%1x%1/apps/" LK_APP_ID ".png").arg(size)));
    // A missing or unreadable file gives a null image of size 0 x 0, which fails here.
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
    // The iterator gives no fixed order, so both lists are sorted before they are compared whole;
    // a file too many fails as much as one missing.
    files.sort();
    QStringList expected = {"usr/bin/boiskor-launcher",
                            "usr/share/doc/boiskor-launcher/changelog.gz",
                            "usr/share/doc/boiskor-launcher/copyright",
                            "usr/share/man/man1/boiskor-launcher.1.gz",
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
