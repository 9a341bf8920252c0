#pragma once

#include <functional>

// Named moments of an installation, a repair or an update, for tests that stop the process
// there (a kill point); never a place to resume from.
using LKTestStop = std::function<void(const char* point)>;
