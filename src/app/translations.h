#pragma once

class QCoreApplication;

// Installs Qt's own Polish translations (dialogs, context menus) into app, from Qt's
// translations folder. Returns whether they were found; without them Qt speaks English.
bool lkLoadQtTranslations(QCoreApplication& app);
