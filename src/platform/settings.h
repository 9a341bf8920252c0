#pragma once

#include <QSettings>
#include <QString>
#include <memory>

// The user's settings file, as QSettings names it on Linux; never opened here.
QString lkUserSettingsPath();

// The launcher's settings: "auto" (automatic updates), "baseDir" (the folder that holds the
// game folder) and "limitRate" (the download speed limit). Safe to read from any thread; QSettings
// serialises access.
class LKSettings
{
public:
    // The user's own settings (organisation "Boiskor", application "Boiskor Launcher").
    LKSettings();
    // Settings in the given INI file, for tests.
    explicit LKSettings(const QString& iniPath);

    // Absent, or a stored value that is not a boolean: on.
    bool autoUpdate() const;
    void setAutoUpdate(bool on);

    // Empty when absent.
    QString baseDir() const;
    void setBaseDir(const QString& path);

    // The file the settings live in; empty when they last for this run only.
    QString fileName() const;
    // Bytes per second; 0 when absent, not a whole number or not above 0 (no limit).
    qint64 limitRate() const;
    void setLimitRate(qint64 bytesPerSecond);

private:
    std::unique_ptr<QSettings> m_settings;
};
