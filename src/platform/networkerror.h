#pragma once

#include "error.h"

#include <QNetworkReply>

// An error of Qt's network stack (the index fetch) as the URL-loading error of the same kind.
LKError lkNetworkError(QNetworkReply::NetworkError error);
