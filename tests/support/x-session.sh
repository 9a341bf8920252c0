#!/usr/bin/env bash
# x-session.sh [-s "SERVER ARGUMENTS"] COMMAND...: runs COMMAND on a virtual X server of its
# own. The server picks a free display itself (-displayfd), so sessions started side by side
# never race for one number as `xvfb-run -a` does. -noreset: a server resets when its last
# client leaves, and the launcher's own probe of the display is such a client; a window
# connecting during the reset finds no server.
set -euo pipefail
server=()
if [ "${1:-}" = "-s" ]; then
    read -ra server <<<"$2"
    shift 2
fi
dir=$(mktemp -d)
mkfifo "$dir/display"
Xvfb -displayfd 3 -nolisten tcp -noreset "${server[@]}" 3>"$dir/display" 2>"$dir/server.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$dir"' EXIT
if ! read -r number <"$dir/display"; then
    echo "x-session: the X server did not start:" >&2
    cat "$dir/server.log" >&2
    exit 1
fi
export DISPLAY=":$number"
"$@"
