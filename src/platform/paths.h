#pragma once

#include <QString>

// The user's Application Support folder (~/.local/share on Linux).
QString lkApplicationSupportDir();
