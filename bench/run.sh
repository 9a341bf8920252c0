#!/usr/bin/env bash
# bench/run.sh SIZE (e.g. 256M, 1G, 4G)
#
# Generates a game build of that size, serves it with nginx over TLS on 127.0.0.1 and, in one
# run, times the reference chain (curl, openssl dgst -sha256, bsdtar -xf, sync), then the
# launcher's Play → game started on the whole-archive path (a server without ranges) and on
# the streamed path, with their phases, peak memory and peak extra disk use (free space
# sampled while each runs), then the streamed path once more over a flaky link: a proxy
# (bench/proxy.py) that drops each connection after 8 MiB, with the archive bytes nginx
# sent counted in its log. Prints each figure beside its reference as a ratio. Everything
# generated is removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common.sh
source "$root/bench/common.sh"
size_arg=${1:-1G}
bytes=$(numfmt --from=iec "$size_arg")

# What the bench needs beyond the build: the server, the reference tools and GNU time.
packages=(nginx curl openssl libarchive-tools time python3)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update -qq
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

bash "$root/scripts/build.sh" boiskor-bench-play >/dev/null
player="$root/build/bench/boiskor-bench-play"

# On disk beside the build, never in a memory-backed /tmp.
work=$(mktemp -d "${BENCH_WORK:-$root/build}/bench.XXXXXX")
nginx_pid=""
proxy_pid=""
cleanup() {
    [ -z "$proxy_pid" ] || kill "$proxy_pid" 2>/dev/null || true
    if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
        kill -QUIT "$nginx_pid" 2>/dev/null || true
        sleep 0.5
    fi
    rm -rf "$work"
}
trap cleanup EXIT

echo "Generating a $size_arg build…" >&2
mkdir -p "$work/site/v1" "$work/site/assets/builds" "$work/ref" "$work/base" "$work/nginx"
archive="$work/site/assets/builds/game.zip"
python3 "$root/bench/makebuild.py" "$archive" "$bytes"
size=$(stat -c %s "$archive")
uuid=$(cat /proc/sys/kernel/random/uuid)
printf '{"builds":[{"platform":"%s","uuid":"%s","buildTime":"%s","filename":"game.zip","sizeBytes":%s}],"changelog":null}\n' \
    "$(bench_platform)" "$uuid" "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$size" >"$work/site/v1/downloads"

# A certificate of its own for 127.0.0.1, trusted by curl and the launcher alike.
bench_certificate "$work/nginx"
port=$(bench_free_port)
# The same files without ranges: the launcher takes its whole-archive path there.
whole_port=$(bench_free_port)
# The same again with the bytes sent counted, behind the flaky link's proxy.
flaky_port=$(bench_free_port)
drop_every=$((8 * 1024 * 1024))
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
user root;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 64; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    types { application/zip zip; application/json json; }
    server {
        listen 127.0.0.1:$port ssl;
        ssl_certificate $work/nginx/cert.pem;
        ssl_certificate_key $work/nginx/key.pem;
        root $work/site;
        location = /v1/downloads { default_type application/json; }
    }
    server {
        listen 127.0.0.1:$whole_port ssl;
        ssl_certificate $work/nginx/cert.pem;
        ssl_certificate_key $work/nginx/key.pem;
        root $work/site;
        max_ranges 0;
        location = /v1/downloads { default_type application/json; }
    }
    log_format sent '\$request_uri \$status \$body_bytes_sent';
    server {
        listen 127.0.0.1:$flaky_port ssl;
        ssl_certificate $work/nginx/cert.pem;
        ssl_certificate_key $work/nginx/key.pem;
        root $work/site;
        access_log $work/nginx/flaky.log sent;
        location = /v1/downloads { default_type application/json; }
    }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
url="https://127.0.0.1:$port"
for _ in $(seq 1 100); do
    curl -sf --cacert "$work/nginx/cert.pem" -o /dev/null "$url/v1/downloads" && break
    sleep 0.1
done

now() { date +%s.%N; }
elapsed() { python3 -c "print(f'{$2 - $1:.3f}')"; }
echo "Reference chain…" >&2
cat "$archive" >/dev/null # both sides read the served file from the page cache
sync
free0=$(bench_free_bytes "$work")
bench_sample_free "$work" "$work/chain.free" &
chain_sampler=$!
t0=$(now)
/usr/bin/time -o "$work/curl.cpu" -f '%U %S' \
    curl -sS --cacert "$work/nginx/cert.pem" -o "$work/ref/game.zip" "$url/assets/builds/game.zip"
t1=$(now)
openssl dgst -sha256 "$work/ref/game.zip" >/dev/null
t2=$(now)
mkdir "$work/ref/game"
bsdtar -xf "$work/ref/game.zip" -C "$work/ref/game"
t3=$(now)
sync
t4=$(now)
touch "$work/chain.free.stop"
wait "$chain_sampler"
chain_extra=$((free0 - $(cat "$work/chain.free")))
unpacked=$(du -sb "$work/ref/game" | cut -f1)
curl_s=$(elapsed "$t0" "$t1")
openssl_s=$(elapsed "$t1" "$t2")
bsdtar_s=$(elapsed "$t2" "$t3")
sync_s=$(elapsed "$t3" "$t4")
rm -rf "$work/ref"
sync

# One Play → game started against the server at $1 into a fresh base folder; its figures
# go to $work/$2.out.
play() {
    rm -rf "$work/base" "$work/settings.ini"
    mkdir -p "$work/base"
    sync
    local before
    before=$(bench_free_bytes "$work")
    bench_sample_free "$work" "$work/$2.free" &
    local sampler=$!
    local out
    out=$(BOISKOR_LAUNCHER_SERVER="$1" BOISKOR_LAUNCHER_CA_FILE="$work/nginx/cert.pem" \
        /usr/bin/time -f 'time_peak_rss_kib=%M
cpu_s=%U %S' "$player" "$work/base" "$work/settings.ini" 2>&1) || true
    local t5
    t5=$(now)
    sync
    touch "$work/$2.free.stop"
    wait "$sampler"
    {
        echo "$out"
        echo "sync_after_s=$(elapsed "$t5" "$(now)")"
        echo "extra_disk=$((before - $(cat "$work/$2.free")))"
    } >"$work/$2.out"
    if ! grep -q '^started_s=' "$work/$2.out"; then
        cat "$work/$2.out" >&2
        echo "bench: the launcher did not start the game ($2)" >&2
        exit 1
    fi
}

echo "Launcher, whole-archive path: Play → game started…" >&2
play "https://127.0.0.1:$whole_port" whole
echo "Launcher, streamed path: Play → game started…" >&2
play "$url" streamed
echo "Launcher, streamed path over a link dropping every 8 MiB…" >&2
python3 "$root/bench/proxy.py" "$flaky_port" "$work/proxy.port" "$work/flaky.count" \
    "$drop_every" &
proxy_pid=$!
while [ ! -e "$work/proxy.port" ]; do
    kill -0 "$proxy_pid" 2>/dev/null || { echo "bench: the proxy did not start" >&2; exit 1; }
    sleep 0.02
done
play "https://127.0.0.1:$(cat "$work/proxy.port")" flaky
kill -TERM "$proxy_pid" 2>/dev/null || true
wait "$proxy_pid" 2>/dev/null || true
proxy_pid=""
sleep 0.3 # nginx logs a request once it has ended
flaky_sent=$(awk '$1 ~ /game\.zip/ { sum += $3 } END { printf "%.0f\n", sum }' "$work/nginx/flaky.log")
flaky_requests=$(awk '$1 ~ /game\.zip/ { n++ } END { print n + 0 }' "$work/nginx/flaky.log")
flaky_carried=$(awk '{ sum += $3 } END { printf "%.0f\n", sum }' "$work/flaky.count")

python3 - "$work" "$size" "$unpacked" "$chain_extra" "$curl_s" "$openssl_s" "$bsdtar_s" \
    "$sync_s" "$(cat "$work/curl.cpu")" "$flaky_sent" "$flaky_requests" "$flaky_carried" <<'PY'
import sys
work, size, unpacked, chain_extra, curl, openssl, bsdtar, sync, curl_cpu = sys.argv[1:10]
flaky_sent, flaky_requests, flaky_carried = sys.argv[10:]
f = float
def values(name):
    out = {}
    for line in open(f"{work}/{name}.out"):
        key, _, value = line.strip().partition("=")
        if value:
            out[key] = value
    return out
cpu_sum = lambda text: sum(float(x) for x in text.split())
chain = f(curl) + f(openssl) + f(bsdtar) + f(sync)
mib = lambda b: f"{int(b) / 2**20:.0f} MiB"
print(f"build: {int(size) / 2**30:.2f} GiB ({size} bytes), unpacked {mib(unpacked)}")
print(f"{'reference: curl':40} {f(curl):9.2f}")
print(f"{'reference: openssl dgst -sha256':40} {f(openssl):9.2f}")
print(f"{'reference: bsdtar -xf':40} {f(bsdtar):9.2f}")
print(f"{'reference: sync':40} {f(sync):9.2f}")
print(f"{'reference: chain + sync':40} {chain:9.2f}")
print(f"{'reference: peak extra disk':40} {mib(chain_extra):>9}   ({int(chain_extra) / int(unpacked):.2f} × unpacked)")
print(f"{'CPU time, curl (user + system)':40} {cpu_sum(curl_cpu):9.2f}")
for name, title in (("whole", "whole archive"), ("streamed", "streamed")):
    v = values(name)
    print(f"-- launcher, {title} path (took: {v.get('path', '?')})")
    row = lambda label, value, ref_name, ref: print(
        f"{label:40} {f(value):9.2f} {ref_name + f' {ref:.2f}':>26} {f(value) / ref:6.2f}")
    row("Play → archive in (all entries, streamed)", v["download_s"], "curl", f(curl))
    row("rest of the installation", v["install_s"], "openssl + bsdtar", f(openssl) + f(bsdtar))
    print(f"{'start of the game':40} {f(v['launch_s']):9.2f}")
    row("Play → game started", v["started_s"], "chain + sync", chain)
    print(f"{'sync after the launcher':40} {f(v['sync_after_s']):9.2f}")
    print(f"{'peak RSS (MiB)':40} {f(v['peak_rss_mib']):9.1f}   (GNU time: {int(v['time_peak_rss_kib']) / 1024:.1f})")
    print(f"{'peak extra disk':40} {mib(v['extra_disk']):>9}   ({int(v['extra_disk']) / int(unpacked):.2f} × unpacked)")
    print(f"{'longest main-thread stall (ms)':40} {f(v['stall_ms']):9.0f}")
    print(f"{'CPU time, launcher download':40} {f(v['download_cpu_s']):9.2f}")
    print(f"{'CPU time, launcher whole run':40} {cpu_sum(v['cpu_s']):9.2f}")
v = values("flaky")
print("-- launcher, streamed path over a link dropping every 8 MiB")
print(f"{'Play → game started':40} {f(v['started_s']):9.2f} {'chain + sync' + f' {chain:.2f}':>26} {f(v['started_s']) / chain:6.2f}")
print(f"{'archive requests':40} {int(flaky_requests):9d}")
print(f"{'archive bytes nginx sent':40} {mib(flaky_sent):>9} {'archive ' + mib(size):>26} {int(flaky_sent) / int(size):6.3f}")
print(f"{'bytes the link carried (TLS)':40} {mib(flaky_carried):>9} {'archive ' + mib(size):>26} {int(flaky_carried) / int(size):6.3f}")
PY
