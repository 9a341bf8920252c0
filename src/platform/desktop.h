#pragma once

#include "platform/error.h"

#include <QUrl>
#include <optional>

// Opens a folder or a web address with the desktop's default handler. Nothing when the
// handler was started; otherwise why not, in Polish (a missing folder, no xdg-open, no
// handler at all). Needs a desktop application (Qt Gui), so it lives apart from the rest of
// the platform library.
std::optional<LKError> lkOpenURL(const QUrl& url);
