#pragma once

#include "error.h"

#include <QNetworkReply>

// A transfer error of Qt's network stack as a URL-loading error with a Polish text.
LKError lkNetworkError(QNetworkReply::NetworkError error);
