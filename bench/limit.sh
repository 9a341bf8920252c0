#!/usr/bin/env bash
# bench/limit.sh [SIZE [RATE…]] (default 64M, rates 2M 5M)
#
# Whether `--limit-rate` holds at the server. Generates a game build of SIZE, serves it with
# nginx over TLS on 127.0.0.1 behind a small TCP proxy (bench/proxy.py) that counts the
# bytes the server sends in 100 ms windows, and runs `boiskor-launcher --install --limit-rate
# RATE` once per rate into a fresh profile. Prints per rate the mean rate over the archive's
# transfer against the limit (goal: within 10 %), the highest rate over any 1 s (goal: at
# most 2 × the limit), how long it ran above 2 × the limit, the total time, and the bytes of
# each second in turn. Everything generated is removed at the end (BENCH_KEEP=1 keeps it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common.sh
source "$root/bench/common.sh"
size_arg=${1:-64M}
shift || true
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(2M 5M)
bytes=$(numfmt --from=iec "$size_arg")

bash "$root/scripts/deps.sh" nginx curl openssl python3 >/dev/null
bash "$root/scripts/build.sh" boiskor-launcher >/dev/null
launcher="$root/build/src/app/boiskor-launcher"

work=$(mktemp -d "${BENCH_WORK:-$root/build}/limit.XXXXXX")
proxy_pid=""
launcher_pid=""
stop_proxy() {
    if [ -n "$proxy_pid" ] && kill -0 "$proxy_pid" 2>/dev/null; then
        kill -TERM "$proxy_pid" 2>/dev/null || true
        wait "$proxy_pid" 2>/dev/null || true
    fi
    proxy_pid=""
}
cleanup() {
    [ -z "$launcher_pid" ] || kill -9 "$launcher_pid" 2>/dev/null || true
    stop_proxy
    bench_nginx_stop
    bench_remove_work "$work"
}
trap cleanup EXIT

echo "Generating a $size_arg build…" >&2
mkdir -p "$work/site/assets/builds" "$work/nginx"
python3 "$root/bench/makebuild.py" "$work/site/assets/builds/game.zip" "$bytes"
size=$(stat -c %s "$work/site/assets/builds/game.zip")
bench_certificate "$work/nginx"
port=$(bench_free_port)
bench_nginx_config "$work/nginx" "$port" "$work/site"
# nginx is ready once the index answers; each run publishes the build anew.
bench_publish "$work/site" game.zip "$(cat /proc/sys/kernel/random/uuid)" \
    "$(date -u +%Y-%m-%dT%H:%M:%SZ)"
bench_nginx_start "$work/nginx" "$port"

# One installation under the rate; the proxy's counts go to $work/$rate.counts and the
# launcher's wall time to $work/$rate.time.
run() {
    local rate=$1
    rm -rf "$work/profile" "$work/proxy.port"
    mkdir -p "$work/profile/run"
    chmod 700 "$work/profile/run"
    bench_publish "$work/site" game.zip "$(cat /proc/sys/kernel/random/uuid)" \
        "$(date -u +%Y-%m-%dT%H:%M:%SZ)"
    python3 "$root/bench/proxy.py" "$port" "$work/proxy.port" "$work/$rate.counts" &
    proxy_pid=$!
    while [ ! -e "$work/proxy.port" ]; do
        kill -0 "$proxy_pid" 2>/dev/null || { echo "bench: the proxy did not start" >&2; exit 1; }
        sleep 0.02
    done
    local started
    started=$(date +%s.%N)
    XDG_CONFIG_HOME="$work/profile/config" XDG_DATA_HOME="$work/profile/data" \
        XDG_STATE_HOME="$work/profile/state" XDG_RUNTIME_DIR="$work/profile/run" \
        BOISKOR_LAUNCHER_SERVER="https://127.0.0.1:$(cat "$work/proxy.port")" \
        BOISKOR_LAUNCHER_CA_FILE="$work/nginx/cert.pem" \
        "$launcher" --install --limit-rate "$rate" >/dev/null 2>"$work/launcher.err" &
    launcher_pid=$!
    if ! wait "$launcher_pid"; then
        launcher_pid=""
        cat "$work/launcher.err" >&2
        echo "bench: the installation under --limit-rate $rate did not end well" >&2
        exit 1
    fi
    launcher_pid=""
    python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.2f}')" \
        "$started" "$(date +%s.%N)" >"$work/$rate.time"
    stop_proxy
}

for rate in "${rates[@]}"; do
    echo "--install --limit-rate $rate…" >&2
    run "$rate"
done

python3 - "$work" "$size" "${rates[@]}" <<'PY'
import sys
work, size, rates = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
units = {"": 1, "k": 1024, "m": 1024**2, "g": 1024**3}
mib = 1024 * 1024
print(f"build: {size / mib:.1f} MiB archive; bytes the server sent, counted in 100 ms windows")
print(f"{'limit':>8} {'mean':>12} {'× limit':>8} {'highest 1 s':>12} {'× limit':>8}"
      f" {'> 2 × for':>10} {'transfer':>9} {'total':>8}")
for rate in rates:
    limit = float(rate[:-1]) * units[rate[-1].lower()] if rate[-1].isalpha() else float(rate)
    windows = {}
    per_connection = {}
    for line in open(f"{work}/{rate}.counts"):
        connection, window, sent = map(int, line.split())
        windows[window] = windows.get(window, 0) + sent
        per_connection.setdefault(connection, []).append(window)
    # The archive's transfer: from the first to the last window of the connections that
    # carried it (the index's own connection is a few hundred bytes).
    big = [c for c, w in per_connection.items() if len(w) > 5]
    span = [w for c in big for w in per_connection[c]]
    first, last = min(span), max(span)
    seconds = (last - first + 1) / 10
    sent = sum(windows.get(w, 0) for w in range(first, last + 1))
    mean = sent / seconds
    # Every run of 10 consecutive windows is one second.
    per_second = [sum(windows.get(w + i, 0) for i in range(10))
                  for w in range(first, max(first, last - 9) + 1)]
    highest = max(per_second)
    above = sum(1 for s in per_second if s > 2 * limit) / 10
    total = open(f"{work}/{rate}.time").read().strip()
    print(f"{rate:>8} {mean / mib:8.2f} MiB/s {mean / limit:8.3f} {highest / mib:8.2f} MiB/s"
          f" {highest / limit:8.2f} {above:8.1f} s {seconds:7.1f} s {float(total):6.1f} s")
    seconds_one_by_one = [sum(windows.get(w + i, 0) for i in range(10)) / mib
                          for w in range(first, last + 1, 10)]
    print(f"{'':8} each second (MiB): " + " ".join(f"{s:.2f}" for s in seconds_one_by_one))
    if seconds < 10:
        print(f"{'':8} under 10 s: the first second's head start weighs on the mean; take a larger build")
PY
