#!/usr/bin/env bash
# bench/chunks.sh [SIZE] (default 1G; the pack's size, at least 64M)
#
# What an update costs when a big stored pack changed inside. Generates a build with one
# stored pack of SIZE beside a few small files and its next build (five 4 MiB regions of the
# pack overwritten, 1 MiB inserted, one small file changed: bench/makebuild.py --pack),
# publishes each with its manifest behind nginx over TLS on 127.0.0.1, and measures:
#   - the full installation of the new build into an empty folder, Play → game started;
#   - the update from the installed old build, Play → game started: the bytes and requests
#     the server sent for it against the changed bytes and the archive, its time against the
#     full installation's, the peak extra disk (what the base folder holds, sampled every
#     2 ms) against the new pack's size; the same again with the new build's manifest in the
#     older form, without chunks;
#   - through a caching edge in front of the origin (nginx with proxy_cache and 1 MiB slices,
#     over TLS, as a CDN serves big files): BENCH_LAUNCHERS (default 20) launchers updating
#     the old build to the new one at once, each checked afterwards, and the bytes the origin
#     sent against the slices their requests needed. BENCH_CDN=0 leaves it out.
# BENCH_FS=xfs puts the base folders on a loop-mounted XFS image made with reflink=1, where
# the copies of installed chunks share blocks (needs root and a free loop device; the edge
# is left out). There the peak extra disk is the file system's used blocks (statvfs: nothing
# else writes there), since the allocated blocks of each file count shared ones twice.
# Everything generated lives in build/bench.* and is removed at the end (BENCH_KEEP=1 keeps
# it); BENCH_LAUNCHER runs another build of the command line for the installations.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common.sh
source "$root/bench/common.sh"
size_arg=${1:-1G}
bytes=$(numfmt --from=iec "$size_arg")
launchers=${BENCH_LAUNCHERS:-20}
fs=${BENCH_FS:-}
case "$fs" in
'' | xfs) ;;
*)
    echo "bench: BENCH_FS is xfs or unset (the build folder's file system)" >&2
    exit 2
    ;;
esac
if [ -n "$fs" ] && { [ "$(id -u)" -ne 0 ] || ! losetup -f >/dev/null 2>&1; }; then
    echo "bench: BENCH_FS=$fs needs root and a free loop device; skipped" >&2
    exit 0
fi

bash "$root/scripts/deps.sh" nginx curl openssl python3 ${fs:+xfsprogs} >/dev/null
bash "$root/scripts/build.sh" boiskor-bench-play boiskor-launcher boiskor-release >/dev/null
player="$root/build/bench/boiskor-bench-play"
launcher=${BENCH_LAUNCHER:-$root/build/src/app/boiskor-launcher}
release="$root/build/tools/boiskor-release/boiskor-release"

# On disk beside the build, never in a memory-backed /tmp.
work=$(mktemp -d "${BENCH_WORK:-$root/build}/bench.XXXXXX")
mount_point=
cleanup() {
    bench_nginx_stop
    [ -z "$mount_point" ] || umount "$mount_point" || umount -l "$mount_point"
    bench_remove_work "$work"
}
trap cleanup EXIT

site="$work/site"
builds="$site/assets/builds"
log="$work/nginx/access.log"
profile="$work/profile"
base="$work/base"
if [ -n "$fs" ]; then
    # Sparse: room for two packs beside a third, taken only as written.
    truncate -s $((3 * bytes + (512 << 20))) "$work/fs.img"
    mkfs.xfs -q -m reflink=1 "$work/fs.img"
    mkdir "$work/fs"
    mount -o loop "$work/fs.img" "$work/fs"
    mount_point="$work/fs"
    base="$mount_point/base"
fi
settings_file="$profile/config/Boiskor/Boiskor Launcher.conf"
figures="$work/figures"
mkdir -p "$builds" "$work/nginx"
: >"$figures"

figure() { echo "$1=$2" >>"$figures"; }
fresh_player() { bench_fresh_player "$profile" "$base"; }
as_player() { bench_as_player "$profile" "$port" "$work/nginx/cert.pem" "$@"; }

generate() {
    echo "Generating a build with a $size_arg stored pack and its update…" >&2
    python3 "$root/bench/makebuild.py" --pack "$builds/old.zip" "$builds/new.zip" "$bytes" \
        >"$work/changed"
    figure changed "$(sed -n "s/^changed=//p" "$work/changed")"
    old_uuid=$(cat /proc/sys/kernel/random/uuid)
    new_uuid=$(cat /proc/sys/kernel/random/uuid)
    old_time=$(date -u -d '-1 day' +%Y-%m-%dT%H:%M:%SZ)
    new_time=$(date -u +%Y-%m-%dT%H:%M:%SZ)
    local name uuid
    for name in old new; do
        uuid=$old_uuid
        [ "$name" = new ] && uuid=$new_uuid
        # Its warnings (a big deflated file) would show here: the pack is stored.
        "$release" manifest "$builds/$name.zip" --build "$uuid" \
            --output "$builds/$name.manifest.json" 2>"$work/$name.manifest.err" || {
            cat "$work/$name.manifest.err" >&2
            exit 1
        }
        grep -i warning "$work/$name.manifest.err" >&2 || true
    done
    # The same manifest in the older form: the same files, no chunker, no chunks.
    python3 - "$builds/new.manifest.json" "$builds/new.plain.manifest.json" <<'PY'
import json, sys
manifest = json.load(open(sys.argv[1], encoding="utf-8"))
manifest["format"] = "boiskor-manifest/2"
manifest.pop("chunker", None)
for f in manifest["files"]:
    f.pop("chunks", None)
with open(sys.argv[2], "w", encoding="utf-8") as out:
    json.dump(manifest, out, ensure_ascii=False, separators=(",", ":"))
PY
    figure archive "$(stat -c %s "$builds/new.zip")"
    python3 - "$builds/new.zip" >>"$figures" <<'PY'
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
print(f"pack={z.getinfo('Boiskor/data/assets.pak').file_size}\nentries={len(z.infolist())}")
PY
    figure manifest "$(stat -c %s "$builds/new.manifest.json")"
    figure plain_manifest "$(stat -c %s "$builds/new.plain.manifest.json")"
}

publish_old() { bench_publish "$site" old.zip "$old_uuid" "$old_time" old.manifest.json; }
# The new build with its manifest: new.manifest.json, or new.plain.manifest.json.
publish_new() { bench_publish "$site" new.zip "$new_uuid" "$new_time" "${1:-new.manifest.json}"; }

# Play → game started with playbench (its arguments before the folders), what the base folder
# holds on disk sampled meanwhile: the time to the figures as NAME_s, the peak extra disk as
# NAME_disk, the server's log lines for it to $work/NAME.requests.
play() {
    local name=$1
    shift
    local mark before sampler
    mark=$(bench_log_mark "$log")
    sync
    if [ -n "$fs" ]; then
        before=$(stat -f -c '%b %f %S' "$base" | awk '{ printf "%.0f\n", ($1 - $2) * $3 }')
    else
        before=$(du -s -B1 "$base" | cut -f1)
    fi
    python3 "$root/bench/diskpeak.py" ${fs:+--used} "$work/$name.free.stop" "$work/$name.free" \
        "$base" &
    sampler=$!
    if ! as_player "$player" "$@" "$base" "$settings_file" >"$work/$name.out" 2>&1 ||
        ! grep -q '^started_s=' "$work/$name.out"; then
        touch "$work/$name.free.stop"
        wait "$sampler" || true
        cat "$work/$name.out" >&2
        echo "bench: the launcher did not start the game ($name)" >&2
        exit 1
    fi
    sync
    touch "$work/$name.free.stop"
    wait "$sampler"
    figure "${name}_s" "$(sed -n 's/^started_s=//p' "$work/$name.out")"
    figure "${name}_path" "$(sed -n 's/^path=//p' "$work/$name.out")"
    figure "${name}_disk" "$(($(cat "$work/$name.free") - before))"
    bench_log_since "$log" "$mark" >"$work/$name.requests"
}

# Installs the old build into a fresh profile (not measured).
install_old() {
    publish_old
    fresh_player
    as_player "$launcher" --install >/dev/null 2>"$work/install.err" || {
        cat "$work/install.err" >&2
        echo "bench: the old build did not install" >&2
        exit 1
    }
}

# Whether the profile's game is the new build with every listed file intact.
check_new() {
    local out
    out=$(bench_as_player "$1" "$2" "$work/nginx/cert.pem" "$launcher" --verify --json 2>/dev/null) ||
        true
    python3 -c '
import json, sys
v = json.loads(sys.argv[1] or "{}")
sys.exit(0 if v.get("intact") and v.get("installed", {}).get("uuid") == sys.argv[2] else 1)
' "$out" "$new_uuid"
}

full_installation() {
    echo "Full installation of the new build: Play → game started…" >&2
    publish_new
    fresh_player
    play full
}

# The update to the new build published with the manifest $2.
update() {
    local name=$1 manifest=$2
    echo "Installing the old build, then the update ($name): Play → game started…" >&2
    install_old
    publish_new "$manifest"
    play "$name" --update
    check_new "$profile" "$port" || {
        echo "bench: the update ($name) did not leave the new build intact" >&2
        exit 1
    }
    cp "$profile/state/Boiskor/launcher.log" "$work/$name.log"
}

# The edge: nginx over TLS on the port, caching what it fetches from the origin in 1 MiB
# slices, one fetch at a time per slice; the index passes through uncached, so a new build
# shows at once. Its access log counts as the origin's does.
edge_config() {
    local dir=$1 edge_port=$2 origin_port=$3
    cat >"$dir/nginx.conf" <<CONF
worker_processes 4;
user root;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 1024; }
http {
    log_format counted '"\$request" \$status "\$http_range" \$bytes_sent';
    access_log $dir/access.log counted;
    proxy_cache_path $dir/cache levels=1:2 keys_zone=edge:16m max_size=64g inactive=1h
        use_temp_path=off;
    upstream origin {
        server 127.0.0.1:$origin_port;
        keepalive 32;
    }
    server {
        listen 127.0.0.1:$edge_port ssl;
        ssl_certificate $dir/cert.pem;
        ssl_certificate_key $dir/key.pem;
        proxy_http_version 1.1;
        location = /v1/downloads {
            proxy_set_header Connection "";
            proxy_pass https://origin;
        }
        location / {
            slice 1m;
            proxy_cache edge;
            proxy_cache_key \$uri\$is_args\$args\$slice_range;
            proxy_set_header Range \$slice_range;
            proxy_set_header Connection "";
            proxy_cache_valid 200 206 1h;
            proxy_cache_lock on;
            proxy_cache_lock_timeout 10m;
            proxy_cache_lock_age 10m;
            proxy_pass https://origin;
        }
    }
}
CONF
}

# BENCH_LAUNCHERS players, each with the old build installed (copies of one installation, the
# pack hard-linked: an update never writes an installed file), update to the new
# build through the edge at once with `--install`; each must exit 0 with the new build intact.
cdn() {
    local edge="$work/edge" edge_port pids=() i failed=0 need
    echo "Through a caching edge: $launchers launchers updating at once…" >&2
    need=$(((launchers + 3) * ($(stat -c %s "$builds/new.zip") + 64 * 1024 * 1024)))
    if [ "$(bench_free_bytes "$work")" -lt "$need" ]; then
        echo "bench: the edge test needs $(numfmt --to=iec "$need") free; left out" >&2
        figure cdn "not enough free space"
        return
    fi
    mkdir -p "$edge"
    cp "$work/nginx/cert.pem" "$work/nginx/key.pem" "$edge/"
    edge_port=$(bench_free_port)
    edge_config "$edge" "$edge_port" "$port"
    bench_nginx_start "$edge" "$edge_port"
    install_old
    for i in $(seq 1 "$launchers"); do
        mkdir -p "$work/cdn/$i"
        cp -a "$profile" "$work/cdn/$i/profile"
        cp -al "$base" "$work/cdn/$i/base"
        # Its own copy of every file but the pack: the lock and the records are per folder.
        find "$work/cdn/$i/base" -type f ! -name assets.pak \
            -exec sh -c 'cp -p "$1" "$1.own" && mv "$1.own" "$1"' _ {} \;
        printf '[General]\nauto=false\nbaseDir=%s\n' "$work/cdn/$i/base" \
            >"$work/cdn/$i/profile/config/Boiskor/Boiskor Launcher.conf"
    done
    publish_new
    sync
    local origin_mark edge_mark t0
    origin_mark=$(bench_log_mark "$log")
    edge_mark=$(bench_log_mark "$edge/access.log")
    t0=$(date +%s.%N)
    for i in $(seq 1 "$launchers"); do
        bench_as_player "$work/cdn/$i/profile" "$edge_port" "$edge/cert.pem" "$launcher" --install \
            >"$work/cdn/$i/out" 2>&1 &
        pids+=("$!")
    done
    for i in "${!pids[@]}"; do
        wait "${pids[$i]}" || {
            echo "bench: launcher $((i + 1)) failed:" >&2
            tail -n 5 "$work/cdn/$((i + 1))/out" >&2
            failed=$((failed + 1))
        }
    done
    figure cdn_s "$(python3 -c "import time; print(f'{time.time() - $t0:.2f}')")"
    bench_log_since "$log" "$origin_mark" >"$work/cdn.origin"
    bench_log_since "$edge/access.log" "$edge_mark" >"$work/cdn.edge"
    local intact=0
    for i in $(seq 1 "$launchers"); do
        check_new "$work/cdn/$i/profile" "$edge_port" && intact=$((intact + 1))
    done
    figure cdn "$((launchers - failed)) of $launchers exited 0, $intact with the new build intact"
    if [ "$failed" -ne 0 ] || [ "$intact" -ne "$launchers" ]; then
        echo "bench: not every launcher updated through the edge" >&2
        exit 1
    fi
}

figure machine "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
[ -z "$fs" ] ||
    figure fs "$fs (reflink=1, a loop-mounted image); peak extra disk: its used blocks (statvfs)"
generate
bench_certificate "$work/nginx"
port=$(bench_free_port)
bench_nginx_config "$work/nginx" "$port" "$site"
publish_new
bench_nginx_start "$work/nginx" "$port"

full_installation
update chunked new.manifest.json
update plain new.plain.manifest.json
if [ -n "$fs" ]; then
    echo "bench: the edge is left out with BENCH_FS (its copies live outside the image)" >&2
elif [ "${BENCH_CDN:-1}" != 0 ]; then
    cdn
fi

for name in chunked plain; do
    echo "-- what the server logged (update, $name): request, status, Range, bytes sent" >&2
    head -n 12 "$work/$name.requests" >&2
done

python3 "$root/bench/chunksummary.py" "$work" "$site"
