/*
 * Opens an XCB connection to the named display, notes whether it has an error and closes it.
 */
#include "xdisplay.h"

#include <xcb/xcb.h>

bool lkXDisplayAnswers(const QString& display)
{
    xcb_connection_t* connection = xcb_connect(display.toLocal8Bit().constData(), nullptr);
    const bool answers = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection); // also frees a connection in error
    return answers;
}
