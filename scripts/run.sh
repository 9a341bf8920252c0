#!/usr/bin/env bash
# Serves the sample game with Debian's nginx over TLS on 127.0.0.1 (as a publisher's static
# host serves builds: Range, ETag, Last-Modified) and runs the launcher against it, in
# a profile of its own under build/run-profile: the player's real game, settings and log are
# never touched (BOISKOR_RUN_PROFILE names another profile folder). Builds only what it runs;
# everything but the launcher's own output goes to stderr, so `run.sh --check --json` prints
# one JSON object on stdout. Arguments go to the launcher (e.g. --verbose, --check,
# --preview out.png newer).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh" boiskor-launcher lk_sample_release_files boiskor-release >&2

build="$root/build"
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

# nginx serves the profile's own release folder, started from the sample release; newer
# builds are published into it (scripts/build.sh publish-newer-sample), never into
# build/release-root, which the tests serve.
profile=${BOISKOR_RUN_PROFILE:-$build/run-profile}
mkdir -p "$profile"
profile=$(cd "$profile" && pwd)
release="$profile/release"
if [ ! -f "$release/downloads.json" ]; then
    mkdir -p "$release"
    cp -R "$build/release-root/." "$release/"
fi
# Signed with the profile's own development publisher key (made once, kept under build/).
cmake -D TOOL="$build/tools/boiskor-release/boiskor-release" -D ROOT="$release" \
    -D KEY="$profile/publisher-key.pem" -D TRUSTED_KEYS="$profile/trusted-keys.txt" \
    -P "$root/tools/sign-release.cmake" >&2
# Its configuration, certificate authority and logs live in the profile too. Archives go out
# at a moderate rate, so progress, Cancel and quitting midway can be seen;
# BOISKOR_RUN_RATE=0 serves at full speed (or another rate: 64k, 20m…).
rate=${BOISKOR_RUN_RATE:-4m}
bash "$root/scripts/release-nginx.sh" "$profile/nginx" "$release" "$rate" >"$work/server.out" &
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
speed="${rate}B/s"
[ "$rate" = 0 ] && speed="full speed"
echo "Release server: $base_url (nginx, logs in $profile/nginx/logs; archives at $speed," \
    "BOISKOR_RUN_RATE changes it)" >&2

# Settings, the installed game and the log of this run live in the profile.
export XDG_CONFIG_HOME="$profile/config" XDG_DATA_HOME="$profile/data"
export XDG_STATE_HOME="$profile/state" XDG_CACHE_HOME="$profile/cache"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME"
echo "run.sh: development profile $profile — the game installs into $XDG_DATA_HOME/Boiskor," \
    "the log is $XDG_STATE_HOME/Boiskor/launcher.log; your own game and settings are not" \
    "touched." >&2
echo "run.sh: to publish a newer sample build meanwhile: scripts/build.sh publish-newer-sample" >&2

export BOISKOR_LAUNCHER_SERVER="$base_url"
export BOISKOR_LAUNCHER_CA_FILE="$ca_file"
export BOISKOR_LAUNCHER_TRUSTED_KEYS="$profile/trusted-keys.txt"
command=("$launcher_bin" "$@")
windowless=0
for argument in "$@"; do
    case "$argument" in
    --check | --install | --play | --verify | --repair | --help | -h | --version | --preview)
        windowless=1
        ;;
    esac
done
if [ "$windowless" = 0 ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "run.sh: no display found (DISPLAY and WAYLAND_DISPLAY are unset);" \
        "running the launcher under xvfb-run, so its window is not visible." >&2
    command=(xvfb-run -a "${command[@]}")
fi

status=0
"${command[@]}" || status=$?
exit "$status"
