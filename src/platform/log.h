#pragma once

#include <QLoggingCategory>

// The launcher's own messages: qCInfo(lkLog) << …; they end up in the log file.
// Never log secrets or the whole environment.
Q_DECLARE_LOGGING_CATEGORY(lkLog)
