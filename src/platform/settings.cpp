#include "settings.h"

namespace {
const QString autoKey = QStringLiteral("auto");
const QString baseDirKey = QStringLiteral("baseDir");
} // namespace

LKSettings::LKSettings()
    : m_settings(std::make_unique<QSettings>(QStringLiteral("Boiskor"), QStringLiteral("Boiskor Launcher")))
{
}

LKSettings::LKSettings(const QString& iniPath)
    : m_settings(std::make_unique<QSettings>(iniPath, QSettings::IniFormat))
{
}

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
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

void LKSettings::setBaseDir(const QString& path)
{
    m_settings->setValue(baseDirKey, path);
    m_settings->sync();
}
