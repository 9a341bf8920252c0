#!/usr/bin/env bash
# bench/resume.sh SIZE (e.g. 1G)
#
# How much a resumed installation downloads again. Builds a game whose data is one deflated
# entry of about SIZE in the archive, serves it with nginx over TLS on 127.0.0.1 and runs
# `boiskor-launcher --install` twice: once with its connection torn down (`ss -K`) when 90 % of
# the entry is written (a dropped connection: the launcher retries by itself), once with the
# launcher killed (SIGKILL) at 90 % and started again. Counts the body bytes nginx sent for the
# archive and prints what went over the wire beyond the archive's size. Everything generated
# is removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common.sh
source "$root/bench/common.sh"
size_arg=${1:-1G}
bytes=$(numfmt --from=iec "$size_arg")

bash "$root/scripts/deps.sh" nginx curl openssl python3 iproute2 >/dev/null
bash "$root/scripts/build.sh" boiskor-launcher >/dev/null
launcher="$root/build/src/app/boiskor-launcher"

work=$(mktemp -d "${BENCH_WORK:-$root/build}/resume.XXXXXX")
nginx_pid=""
launcher_pid=""
stop_nginx() {
    if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
        kill -TERM "$nginx_pid" 2>/dev/null || true
        wait "$nginx_pid" 2>/dev/null || true
    fi
    nginx_pid=""
}
cleanup() {
    [ -z "$launcher_pid" ] || kill -9 "$launcher_pid" 2>/dev/null || true
    stop_nginx
    rm -rf "$work"
}
trap cleanup EXIT

echo "Generating a $size_arg single-entry build…" >&2
mkdir -p "$work/site/v1" "$work/site/assets/builds" "$work/nginx"
archive="$work/site/assets/builds/game.zip"
python3 - "$archive" "$bytes" <<'PY'
import os, random, sys, zipfile
path, size = sys.argv[1], int(sys.argv[2])
rng = random.Random(3)
# Random 32 KiB halves beside runs of text: deflate works, and shrinks it to about half.
text = (b"boisko pilka bramka sedzia rzut rozny spalony " * 800)[:32768]
with zipfile.ZipFile(path, "w", allowZip64=True) as z:
    info = zipfile.ZipInfo("Boiskor/Boiskor.app/AppRun")
    info.external_attr = 0o100755 << 16
    z.writestr(info, "#!/bin/sh\n")
    info = zipfile.ZipInfo("Boiskor/pack.bin")
    info.external_attr = 0o100644 << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    info._compresslevel = 1
    with z.open(info, "w", force_zip64=True) as out:
        while z.fp.tell() < size:
            out.write(rng.randbytes(32768) + text)
PY
size=$(stat -c %s "$archive")
unpacked=$(python3 -c "import zipfile,sys; print(sum(i.file_size for i in zipfile.ZipFile(sys.argv[1]).infolist()))" "$archive")

bench_certificate "$work/nginx"
port=$(bench_free_port)
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
user root;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 64; }
http {
    log_format sent '\$request_uri \$status \$body_bytes_sent';
    access_log $work/nginx/access.log sent;
    sendfile on;
    types { application/zip zip; application/json json; }
    server {
        listen 127.0.0.1:$port ssl;
        ssl_certificate $work/nginx/cert.pem;
        ssl_certificate_key $work/nginx/key.pem;
        root $work/site;
        location = /v1/downloads { default_type application/json; }
    }
}
CONF
start_nginx() {
    nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
    nginx_pid=$!
    for _ in $(seq 1 100); do
        curl -sf --cacert "$work/nginx/cert.pem" -o /dev/null "https://127.0.0.1:$port/v1/downloads" &&
            return
        sleep 0.05
    done
}

# Waits until the big entry's staging file holds 90 % of its bytes.
wait_for_90() {
    local target=$((unpacked * 9 / 10))
    while :; do
        local file
        file=$(find "$work/profile/data" -name pack.bin -path '*.zip.stream*' 2>/dev/null | head -1)
        if [ -n "$file" ] && [ "$(stat -c %s "$file" 2>/dev/null || echo 0)" -ge "$target" ]; then
            return
        fi
        sleep 0.02
    done
}

install() {
    XDG_CONFIG_HOME="$work/profile/config" XDG_DATA_HOME="$work/profile/data" \
        XDG_STATE_HOME="$work/profile/state" XDG_RUNTIME_DIR="$work/profile/run" \
        BOISKOR_LAUNCHER_SERVER="https://127.0.0.1:$port" \
        BOISKOR_LAUNCHER_CA_FILE="$work/nginx/cert.pem" \
        "$launcher" --install >/dev/null 2>"$work/launcher.err" &
    launcher_pid=$!
}

# One interrupted installation; prints the archive bytes nginx sent in all.
run() {
    local how=$1
    rm -rf "$work/profile" "$work/nginx/access.log"
    mkdir -p "$work/profile/run"
    chmod 700 "$work/profile/run"
    local uuid
    uuid=$(cat /proc/sys/kernel/random/uuid)
    printf '{"builds":[{"platform":"%s","uuid":"%s","buildTime":"%s","filename":"game.zip","sizeBytes":%s}],"changelog":null}\n' \
        "$(bench_platform)" "$uuid" "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$size" >"$work/site/v1/downloads"
    start_nginx
    install
    wait_for_90
    if [ "$how" = drop ]; then
        # The connection is torn down under both ends; nginx logs what it had sent.
        ss -K dst 127.0.0.1 dport = ":$port" >/dev/null 2>&1 ||
            ss -K src 127.0.0.1 sport = ":$port" >/dev/null
    else
        kill -9 "$launcher_pid"
        wait "$launcher_pid" 2>/dev/null || true
        install
    fi
    if ! wait "$launcher_pid"; then
        cat "$work/launcher.err" >&2
        echo "bench: the installation did not end well ($how)" >&2
        exit 1
    fi
    launcher_pid=""
    stop_nginx
    awk '$1 ~ /game\.zip/ { sum += $3 } END { printf "%.0f\n", sum }' "$work/nginx/access.log"
}

echo "Dropped connection at 90 %…" >&2
drop_sent=$(run drop)
echo "SIGKILL at 90 %…" >&2
kill_sent=$(run kill)

python3 - "$size" "$unpacked" "$drop_sent" "$kill_sent" <<'PY'
import sys
size, unpacked, drop, kill = map(int, sys.argv[1:])
mib = 1024 * 1024
print(f"build: {size / mib:.0f} MiB archive, one entry of {unpacked / mib:.0f} MiB deflated")
for name, sent in (("connection dropped at 90 %", drop), ("launcher killed at 90 %", kill)):
    print(f"{name:30} sent {sent / mib:8.1f} MiB   again {(sent - size) / mib:6.1f} MiB")
PY
