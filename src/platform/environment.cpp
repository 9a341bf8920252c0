#include "environment.h"

#include <optional>

namespace {

// Written once at start-up on the main thread, before any other thread exists.
std::optional<QProcessEnvironment>& captured()
{
    static std::optional<QProcessEnvironment> environment;
    return environment;
}

} // namespace

void lkCapturePlayerEnvironment()
{
    captured() = QProcessEnvironment::systemEnvironment();
}

QProcessEnvironment lkPlayerEnvironment()
{
    const auto& environment = captured();
    return environment ? *environment : QProcessEnvironment::systemEnvironment();
}
