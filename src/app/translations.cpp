/*
 * Loads Qt's Polish catalogue and installs it in the application, reporting whether it was found.
 */
#include "translations.h"

#include "platform/log.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

bool lkLoadQtTranslations(QCoreApplication& app)
{
    // The launcher speaks Polish whatever the desktop's language, and so do Qt's dialogs.
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    auto* translator = new QTranslator(&app);
    if (!translator->load(QLocale(QLocale::Polish, QLocale::Poland), QStringLiteral("qtbase"),
                          QStringLiteral("_"), folder)) {
        qCWarning(lkLog) << "Qt's Polish translations not found in" << folder;
        // On success the application, as parent, keeps the translator; here it was not installed,
        // so it is deleted at once.
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    return true;
}
