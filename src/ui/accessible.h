#pragma once

#include <QAccessible>

// Installs, once per view class, the factory that gives assistive technology the view's
// own accessibility interface (made by `make`).
template <typename View, QAccessibleInterface* (*make)(View*)> void lkInstallAccessible()
{
    static const bool installed = [] {
        QAccessible::installFactory(
            [](const QString& key, QObject* object) -> QAccessibleInterface* {
                if (key == QLatin1String(View::staticMetaObject.className()) && object &&
                    object->isWidgetType())
                    return make(static_cast<View*>(object));
                return nullptr;
            });
        return true;
    }();
    Q_UNUSED(installed);
}
