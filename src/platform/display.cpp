/*
 * Works out before a window is opened whether Qt has a platform plugin and a display to open it
 * on, and gives the reason in Polish when not. The short lkWindowProblem collects the environment
 * and the plugin folders; the long one decides from what it is passed and from the plugins'
 * metadata. An X display is asked through the caller's probe, and only once X would be the
 * platform used.
 */
#include "display.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QPluginLoader>
#include <QSet>

namespace {

// The platform names the plugins in these folders offer, read from their metadata without
// loading them.
QSet<QString> availablePlatforms(const QStringList& folders)
{
    QSet<QString> names;
    for (const QString& folder : folders) {
        const QDir dir(folder);
        for (const QString& file : dir.entryList(QDir::Files)) {
            // A file that is no Qt plugin has empty metadata and so adds no name.
            const QJsonObject metaData = QPluginLoader(dir.filePath(file))
                                             .metaData()
                                             .value(QLatin1String("MetaData"))
                                             .toObject();
            // Names are lowered here and again when QT_QPA_PLATFORM is read, so the comparison
            // ignores case.
            for (const QJsonValue key : metaData.value(QLatin1String("Keys")).toArray())
                names.insert(key.toString().toLower());
        }
    }
    return names;
}

} // namespace

std::optional<QString> lkWindowProblem(const QProcessEnvironment& environment,
                                       const QStringList& pluginFolders,
                                       const LKDisplayProbe& xDisplayAnswers)
{
    const QString display = environment.value(QStringLiteral("DISPLAY"));
    const auto unreachable = [&]() -> std::optional<QString> {
        // Without a probe, an X display that is set counts as answering.
        if (!xDisplayAnswers || xDisplayAnswers(display))
            return std::nullopt;
        return QStringLiteral("Brak ekranu: ekran „%1” (DISPLAY) nie odpowiada, więc okno "
                              "launchera nie może się otworzyć. Uruchom go w sesji graficznej "
                              "albo użyj --check, --install, --play, --verify lub --repair.")
            .arg(display);
    };
    const QString chosen = environment.value(QStringLiteral("QT_QPA_PLATFORM"));
    const bool hasDisplay = !environment.value(QStringLiteral("DISPLAY")).isEmpty();
    // Nothing chosen: a set WAYLAND_DISPLAY is accepted unprobed, even if DISPLAY is set too.
    if (chosen.isEmpty()) {
        // Without a Wayland display Qt takes X.
        if (!environment.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty())
            return std::nullopt;
        if (hasDisplay)
            return unreachable();
        return QStringLiteral("Brak ekranu: nie ustawiono DISPLAY ani WAYLAND_DISPLAY, więc okno "
                              "launchera nie może się otworzyć. Uruchom go w sesji graficznej "
                              "albo użyj --check, --install, --play, --verify lub --repair.");
    }

    // "name:options", several separated by ";" and tried in turn.
    const QSet<QString> available = availablePlatforms(pluginFolders);
    QString firstName;
    // Keeps the failed X display's message while later entries are tried; it is dropped if one of
    // them can be used.
    std::optional<QString> xProblem;
    // For "xcb;wayland" with a dead X display and both plugins present, the first round stores the
    // problem and the second returns nothing, meaning a window can open. With "xcb" alone the
    // stored problem is returned after the loop.
    for (const QString& entry : chosen.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        // Options after the colon do not matter here: " XCB:x=1" is looked up as "xcb".
        const QString name = entry.section(QLatin1Char(':'), 0, 0).trimmed().toLower();
        if (firstName.isEmpty())
            firstName = name;
        // A platform without a plugin, or xcb without DISPLAY, is passed over without a message;
        // the reason is picked after the loop.
        if (!available.contains(name) || (name == QLatin1String("xcb") && !hasDisplay))
            continue;
        // Other platforms are accepted on their plugin alone; their display is not tested.
        if (name != QLatin1String("xcb"))
            return std::nullopt;
        // An X display that does not answer: Qt goes on to the next platform named.
        xProblem = unreachable();
        if (!xProblem)
            return std::nullopt;
    }
    // Comes first because it names a concrete display that failed, even if other entries lacked
    // their plugin.
    if (xProblem)
        return xProblem;
    // The plugin exists, so reaching this point means that DISPLAY is empty; otherwise the loop
    // would have returned or stored a problem.
    if (firstName == QLatin1String("xcb") && available.contains(firstName))
        return QStringLiteral("Brak ekranu: QT_QPA_PLATFORM wybiera platformę „xcb”, a nie "
                              "ustawiono DISPLAY, więc okno launchera nie może się otworzyć.");
    // Reached too by a value such as ";", which names no platform at all.
    QStringList names = available.values();
    // A QSet has no fixed order; sorting keeps the message the same from run to run.
    names.sort();
    return QStringLiteral("Okno launchera nie może się otworzyć: QT_QPA_PLATFORM wybiera "
                          "platformę „%1”, której Qt tu nie ma (dostępne: %2).")
        .arg(chosen, names.isEmpty() ? QStringLiteral("żadna") : names.join(QStringLiteral(", ")));
}

std::optional<QString> lkWindowProblem(const LKDisplayProbe& xDisplayAnswers)
{
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Where Qt itself looks: its own folder first, then any named in the environment.
    QStringList folders;
    // This variable names the folder of platform plugins itself, so "/platforms" is not appended
    // as it is for the plugin roots below.
    const QString own = environment.value(QStringLiteral("QT_QPA_PLATFORM_PLUGIN_PATH"));
    if (!own.isEmpty())
        folders.append(own);
    for (const QString& path : environment.value(QStringLiteral("QT_PLUGIN_PATH"))
                                   .split(QDir::listSeparator(), Qt::SkipEmptyParts))
        folders.append(path + QStringLiteral("/platforms"));
    folders.append(QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms"));
    // The names found are merged into one set, so the order of the folders does not change the
    // answer.
    return lkWindowProblem(environment, folders, xDisplayAnswers);
}
