#include "log.h"

Q_LOGGING_CATEGORY(lkLog, "boiskor", QtInfoMsg)
