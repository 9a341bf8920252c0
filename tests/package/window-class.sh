#!/usr/bin/env bash
# window-class.sh LAUNCHER: starts the launcher's window on the X server in DISPLAY and
# prints the WM_CLASS of the window it maps, as xprop shows it, then ends the launcher.
set -u
"$1" &
launcher=$!
trap 'kill "$launcher" 2>/dev/null; wait "$launcher" 2>/dev/null' EXIT
for _ in $(seq 1 300); do
    for id in $(xwininfo -root -children 2>/dev/null | awk '/^ +0x/ {print $1}'); do
        class=$(xprop -id "$id" WM_CLASS 2>/dev/null)
        case "$class" in
        *'= "'*) echo "$class"; exit 0 ;;
        esac
    done
    sleep 0.2
done
echo "window-class: no window with a WM_CLASS appeared" >&2
exit 1
