#!/usr/bin/env bash
# Runs a GUI test the way a screen reader's desktop runs the launcher: a private session bus
# with the accessibility bus on it, an X server, and Qt's accessibility switched on. Qt hands
# accessibility events to anyone (a test's update handler too) only in such a session.
set -euo pipefail
if [ "${LK_A11Y_SESSION:-}" != 1 ]; then
    LK_A11Y_SESSION=1 exec dbus-run-session -- "$0" "$@"
fi
# A runtime folder of its own: the accessibility bus's socket is made there, and sessions
# running side by side would otherwise share one socket path and remove each other's.
runtime=$(mktemp -d)
export XDG_RUNTIME_DIR=$runtime
/usr/libexec/at-spi-bus-launcher &
launcher=$!
trap 'kill "$launcher" 2>/dev/null || true; rm -rf "$runtime"' EXIT
export QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
# A test of the window on a small screen asks for its size (LK_A11Y_SCREEN).
"$(dirname "$0")/x-session.sh" -s "-screen 0 ${LK_A11Y_SCREEN:-1920x1200x24}" "$@"
