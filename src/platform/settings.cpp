#include "settings.h"

#include "platform/log.h"

#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <sys/stat.h>

namespace {
const QString autoKey = QStringLiteral("auto");
const QString baseDirKey = QStringLiteral("baseDir");
const QString limitRateKey = QStringLiteral("limitRate");

// The text after "key=" in the file's general section, as a person wrote it: the INI reader
// splits an unquoted value at its commas into a list, and that is no way to read a path.
QString rawIniValue(const QString& fileName, const QString& key)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    bool general = true;
    QString found;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(u'[')) {
            general = line.compare(QLatin1String("[General]"), Qt::CaseInsensitive) == 0;
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        if (general && equals > 0 && line.left(equals).trimmed() == key)
            found = line.mid(equals + 1).trimmed(); // the last one wins, as in the reader
    }
    if (found.size() >= 2 && found.startsWith(u'"') && found.endsWith(u'"')) {
        found = found.mid(1, found.size() - 2);
        found.replace(QLatin1String("\\\""), QLatin1String("\""));
        found.replace(QLatin1String("\\\\"), QLatin1String("\\"));
    }
    return found;
}

bool isIniFile(const QSettings& settings)
{
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
    if (settings.format() == QSettings::NativeFormat)
        return true; // the native store here is the same INI file
#endif
    return settings.format() == QSettings::IniFormat;
}

// QSettings opens its file as it comes: a FIFO at the name would block the launcher for
// good, and its writes follow a link. Anything but a regular file there leaves the settings
// in memory for this run.
std::unique_ptr<QSettings> userSettings()
{
    const QString path = lkUserSettingsPath();
    struct stat st = {};
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
        qCWarning(lkLog) << "The settings file" << path
                         << "is not a regular file; settings last for this run only";
        return std::make_unique<QSettings>(QString(), QSettings::IniFormat);
    }
    return std::make_unique<QSettings>(QStringLiteral("Boiskor"),
                                       QStringLiteral("Boiskor Launcher"));
}

} // namespace

QString lkUserSettingsPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Boiskor/Boiskor Launcher.conf");
}

LKSettings::LKSettings() : m_settings(userSettings()) {}

LKSettings::LKSettings(const QString& iniPath)
    : m_settings(std::make_unique<QSettings>(iniPath, QSettings::IniFormat))
{}

bool LKSettings::autoUpdate() const
{
    m_settings->sync();
    const QVariant value = m_settings->value(autoKey);
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    // The INI backend hands back text; only what setAutoUpdate writes counts as a boolean.
    const QString text = value.toString();
    if (value.typeId() == QMetaType::QString && text == QLatin1String("false"))
        return false;
    return true;
}

void LKSettings::setAutoUpdate(bool on)
{
    m_settings->setValue(autoKey, on);
    m_settings->sync();
}

QString LKSettings::baseDir() const
{
    m_settings->sync();
    const QVariant value = m_settings->value(baseDirKey);
    if (value.typeId() == QMetaType::QStringList && isIniFile(*m_settings))
        return rawIniValue(m_settings->fileName(), baseDirKey);
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

void LKSettings::setBaseDir(const QString& path)
{
    m_settings->setValue(baseDirKey, path);
    m_settings->sync();
}

QString LKSettings::fileName() const
{
    return m_settings->fileName();
}

qint64 LKSettings::limitRate() const
{
    m_settings->sync();
    bool ok = false;
    const qint64 rate = m_settings->value(limitRateKey).toLongLong(&ok);
    return ok && rate > 0 ? rate : 0;
}

void LKSettings::setLimitRate(qint64 bytesPerSecond)
{
    if (bytesPerSecond > 0)
        m_settings->setValue(limitRateKey, bytesPerSecond);
    else
        m_settings->remove(limitRateKey);
    m_settings->sync();
}
