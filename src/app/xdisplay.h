#pragma once

#include <QString>

// Whether the X display of this name accepts a connection (its authority included), asked
// before Qt's X platform starts: that one aborts the process when it cannot connect.
bool lkXDisplayAnswers(const QString& display);
