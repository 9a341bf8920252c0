#!/usr/bin/env bash
# bench/run.sh SIZE (e.g. 256M, 1G, 4G)
#
# Generates a game build of that size, serves it with nginx over TLS on 127.0.0.1 and, in one
# run, times the reference chain (curl, openssl dgst -sha256, bsdtar -xf, sync) and then the
# launcher's Play → game started with its phases and peak memory. Prints each figure beside
# its reference as a ratio. Everything generated is removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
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
cleanup() {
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
printf '{"builds":[{"platform":"macos","uuid":"%s","buildTime":"%s","filename":"game.zip","sizeBytes":%s}],"changelog":null}\n' \
    "$uuid" "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$size" >"$work/site/v1/downloads"

# A certificate of its own for 127.0.0.1, trusted by curl and the launcher alike.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=127.0.0.1" \
    -addext "subjectAltName=IP:127.0.0.1" -addext "basicConstraints=critical,CA:TRUE" \
    -keyout "$work/nginx/key.pem" -out "$work/nginx/cert.pem" 2>/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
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
curl_s=$(elapsed "$t0" "$t1")
openssl_s=$(elapsed "$t1" "$t2")
bsdtar_s=$(elapsed "$t2" "$t3")
sync_s=$(elapsed "$t3" "$t4")
rm -rf "$work/ref"
sync

echo "Launcher: Play → game started…" >&2
out=$(BOISKOR_LAUNCHER_SERVER="$url" BOISKOR_LAUNCHER_CA_FILE="$work/nginx/cert.pem" \
    /usr/bin/time -f 'time_peak_rss_kib=%M
cpu_s=%U %S' "$player" "$work/base" "$work/settings.ini" 2>&1)
t5=$(now)
sync
sync_after_s=$(elapsed "$t5" "$(now)")
value() { sed -n "s/^$1=//p" <<<"$out" | tail -1; }
if [ -z "$(value started_s)" ]; then
    echo "$out" >&2
    echo "bench: the launcher did not start the game" >&2
    exit 1
fi

python3 - "$size" "$curl_s" "$openssl_s" "$bsdtar_s" "$sync_s" \
    "$(value download_s)" "$(value install_s)" "$(value launch_s)" "$(value started_s)" \
    "$sync_after_s" "$(value peak_rss_mib)" "$(value time_peak_rss_kib)" "$(value stall_ms)" \
    "$(cat "$work/curl.cpu")" "$(value cpu_s)" "$(value download_cpu_s)" <<'PY'
import sys
(size, curl, openssl, bsdtar, sync, download, install, launch, started, sync_after, rss,
 time_rss, stall, curl_cpu, cpu, download_cpu) = sys.argv[1:]
cpu_sum = lambda text: sum(float(x) for x in text.split())
f = lambda x: float(x)
chain = f(curl) + f(openssl) + f(bsdtar) + f(sync)
print(f"build: {int(size) / 2**30:.2f} GiB ({size} bytes)")
print(f"{'measure':34} {'seconds':>9} {'reference':>26} {'ratio':>6}")
def row(name, value, ref_name, ref):
    print(f"{name:34} {f(value):9.2f} {ref_name + f' {ref:.2f}':>26} {f(value) / ref:6.2f}")
row("download (Play → archive complete)", download, "curl", f(curl))
row("verify + unpack + swap", install, "openssl + bsdtar", f(openssl) + f(bsdtar))
print(f"{'start of the game':34} {f(launch):9.2f}")
row("Play → game started", started, "chain + sync", chain)
print(f"{'reference: curl':34} {f(curl):9.2f}")
print(f"{'reference: openssl dgst -sha256':34} {f(openssl):9.2f}")
print(f"{'reference: bsdtar -xf':34} {f(bsdtar):9.2f}")
print(f"{'reference: sync':34} {f(sync):9.2f}")
print(f"{'sync after the launcher':34} {f(sync_after):9.2f}")
print(f"{'peak RSS of the launcher (MiB)':34} {f(rss):9.1f}   (GNU time: {int(time_rss) / 1024:.1f})")
print(f"{'longest main-thread stall (ms)':34} {f(stall):9.0f}")
print(f"{'CPU time, curl (user + system)':34} {cpu_sum(curl_cpu):9.2f}")
print(f"{'CPU time, launcher download':34} {f(download_cpu):9.2f}")
print(f"{'CPU time, launcher whole run':34} {cpu_sum(cpu):9.2f}")
PY
