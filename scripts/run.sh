#!/usr/bin/env bash
# Builds everything, starts the local release server with the sample game and runs the
# launcher against it. Arguments go to the launcher (e.g. --preview out.png newer).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh"

build="$root/build"
server_bin="$build/tools/release-server/boiskor-release-server"
launcher_bin="$build/src/app/boiskor-launcher"
work=$(mktemp -d)
server=""

stop_server() {
    if [ -n "$server" ] && kill -0 "$server" 2>/dev/null; then
        kill -TERM "$server" 2>/dev/null || true
        wait "$server" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap stop_server EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"$server_bin" --root "$build/release-root" --state "$build/devserver" >"$work/server.out" &
server=$!

# The first start makes the certificate authority, which takes a few seconds.
for _ in $(seq 1 600); do
    grep -q '^CA_FILE=' "$work/server.out" && break
    if ! kill -0 "$server" 2>/dev/null; then
        echo "run.sh: the release server did not start" >&2
        exit 1
    fi
    sleep 0.1
done
base_url=$(sed -n 's/^BASE_URL=//p' "$work/server.out")
ca_file=$(sed -n 's/^CA_FILE=//p' "$work/server.out")
if [ -z "$base_url" ] || [ -z "$ca_file" ]; then
    echo "run.sh: the release server did not report its address" >&2
    exit 1
fi
echo "Release server: $base_url" >&2

export BOISKOR_LAUNCHER_SERVER="$base_url"
export BOISKOR_LAUNCHER_CA_FILE="$ca_file"
command=("$launcher_bin" "$@")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "run.sh: no display found (DISPLAY and WAYLAND_DISPLAY are unset);" \
        "running the launcher under xvfb-run, so its window is not visible." >&2
    command=(xvfb-run -a "${command[@]}")
fi

status=0
"${command[@]}" || status=$?
exit "$status"
