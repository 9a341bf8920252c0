#!/usr/bin/env bash
# bench/manyfiles.sh [FILES] [SIZE] (default 100000 files, 256M; the files are at least 4 KiB
# on average, so the archive may come out larger)
#
# What a build of many small files costs the command line: the full installation of the new
# build into an empty folder against the update (the delta) from the old build, which differs
# in one 1 MiB file, each a `boiskor-launcher --install` timed with its peak resident memory
# (/usr/bin/time). Both builds carry a manifest and the index their digests, served by nginx
# over TLS on 127.0.0.1 (the access log counts the archive bytes each run fetched).
# Everything generated lives in build/bench.* and is removed at the end (BENCH_KEEP=1 keeps
# it); BENCH_LAUNCHER runs another build of the command line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common.sh
source "$root/bench/common.sh"
files=${1:-100000}
size_arg=${2:-256M}
bytes=$(numfmt --from=iec "$size_arg")

bash "$root/scripts/deps.sh" nginx curl openssl python3 time >/dev/null
bash "$root/scripts/build.sh" boiskor-launcher boiskor-release >/dev/null
launcher=${BENCH_LAUNCHER:-$root/build/src/app/boiskor-launcher}
release="$root/build/tools/boiskor-release/boiskor-release"

work=$(mktemp -d "${BENCH_WORK:-$root/build}/bench.XXXXXX")
cleanup() {
    bench_nginx_stop
    bench_remove_work "$work"
}
trap cleanup EXIT

site="$work/site"
builds="$site/assets/builds"
log="$work/nginx/access.log"
profile="$work/profile"
base="$work/base"
mkdir -p "$builds" "$work/nginx"

echo "Generating a build of $files files and its update…" >&2
# A 1 MiB texture every 1,000 files: one of them is the file the update changes.
python3 "$root/bench/makebuild.py" "$builds/old.zip" "$bytes" --files "$files" --texture-every 1000
changed=$(python3 -c '
import sys, zipfile
print(next(i.filename for i in zipfile.ZipFile(sys.argv[1]).infolist()
           if i.filename.startswith("Boiskor/data/textures/")))' "$builds/old.zip")
python3 "$root/bench/makebuild.py" --change "$builds/old.zip" "$builds/new.zip" "$changed"
old_uuid=$(cat /proc/sys/kernel/random/uuid)
new_uuid=$(cat /proc/sys/kernel/random/uuid)
old_time=$(date -u -d '-1 day' +%Y-%m-%dT%H:%M:%SZ)
new_time=$(date -u +%Y-%m-%dT%H:%M:%SZ)
"$release" manifest "$builds/old.zip" --build "$old_uuid" --output "$builds/old.manifest.json" 2>/dev/null
"$release" manifest "$builds/new.zip" --build "$new_uuid" --output "$builds/new.manifest.json" 2>/dev/null
publish_old() { bench_publish "$site" old.zip "$old_uuid" "$old_time" old.manifest.json; }
publish_new() { bench_publish "$site" new.zip "$new_uuid" "$new_time" new.manifest.json; }

bench_certificate "$work/nginx"
port=$(bench_free_port)
bench_nginx_config "$work/nginx" "$port" "$site"
publish_new
bench_nginx_start "$work/nginx" "$port"

fresh_player() { bench_fresh_player "$profile" "$base"; }

# `--install` as the player, timed: "SECONDS PEAK-KiB" into $work/NAME.time, the archive bytes
# the server sent into $work/NAME.bytes.
install() {
    local name=$1 mark
    mark=$(bench_log_mark "$log")
    sync
    if ! bench_as_player "$profile" "$port" "$work/nginx/cert.pem" \
        /usr/bin/time -f '%e %M' -o "$work/$name.time" "$launcher" --install \
        >"$work/$name.out" 2>&1; then
        cat "$work/$name.out" >&2
        echo "bench: --install failed ($name)" >&2
        exit 1
    fi
    bench_log_since "$log" "$mark" | awk '$2 ~ /\.zip$/ { s += $NF } END { printf "%.0f\n", s }' \
        >"$work/$name.bytes"
}

echo "Full installation of the new build…" >&2
fresh_player
install full
echo "Installing the old build, then the update to the new one…" >&2
publish_old
fresh_player
install old
publish_new
install update
grep -q 'delta:.*entries to fetch' "$profile/state/Boiskor/launcher.log" ||
    echo "bench: the update took the whole archive (see the launcher's log)" >&2

python3 - "$work" "$builds/new.zip" "$files" <<'PY'
import os, sys, zipfile
work, archive, files = sys.argv[1], sys.argv[2], sys.argv[3]
entries = len(zipfile.ZipFile(archive).infolist())
MIB = 2**20
def read(name):
    seconds, kib = open(f"{work}/{name}.time").read().split()
    return float(seconds), int(kib) * 1024, int(open(f"{work}/{name}.bytes").read())
full, update = read("full"), read("update")
print(f"build: {entries} entries ({files} files asked for), "
      f"archive {os.path.getsize(archive) / MIB:.1f} MiB; the update changes one 1 MiB file")
row = lambda label, r: print(f"{label:34} {r[0]:7.2f} s {r[1] / MIB:8.1f} MiB peak RSS "
                             f"{r[2] / MIB:9.2f} MiB of the archive fetched")
row("full installation (--install)", full)
row("update, the delta (--install)", update)
print(f"{'delta / full':34} {update[0] / full[0]:7.2f} × time {update[1] / full[1]:6.2f} × peak "
      f"(goals: ≤ 1 × time, ≤ 120 MiB peak)")
PY
