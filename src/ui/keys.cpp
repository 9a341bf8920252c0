/*
 * Turns a fresh Return or Enter press into a click; auto-repeats and disabled buttons swallow the
 * key.
 */
#include "ui/keys.h"

#include <QAbstractButton>
#include <QKeyEvent>

bool lkClickOnReturn(QAbstractButton* button, QKeyEvent* event)
{
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter)
        return false;
    if (button->isEnabled() && !event->isAutoRepeat())
        button->click();
    event->accept();
    return true;
}
