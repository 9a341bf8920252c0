#pragma once

class QAbstractButton;
class QKeyEvent;

// Return and Enter click the button like Space, as on the platform's own buttons. True when
// the key was one of them (the event is then accepted); otherwise the caller passes it on.
bool lkClickOnReturn(QAbstractButton* button, QKeyEvent* event);
