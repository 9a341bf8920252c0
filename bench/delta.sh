#!/usr/bin/env bash
# bench/delta.sh [SIZE] (default 1G; e.g. 256M, 1G)
#
# What an update costs when one file of a large game changed. Generates a build of about SIZE
# with about 1,000 files (BENCH_FILES) and the same build with one 1 MiB file given new bytes,
# publishes each with its manifest behind nginx over TLS on 127.0.0.1 (the access log counts
# requests and bytes at the server) and, in one run, measures:
#   - the full installation of the new build into an empty folder, Play → game started;
#   - the update from the installed old build to the new one with the game started after it,
#     Play → game started, and the requests and bytes the server sent for it;
#   - `boiskor-launcher --verify` against `sha256sum` (and `openssl dgst -sha256`) over the
#     installed files, with a warm page cache, and also cold when the page cache can be
#     dropped (BENCH_COLD=0: never; dropping it slows whatever else runs on the machine);
#   - `boiskor-launcher --repair` of one 1 MiB file with one byte flipped, and the bytes the
#     server sent for it.
# Everything generated lives in build/bench.* and is removed at the end (BENCH_KEEP=1 keeps
# it, the launcher's log in profile/state among it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common.sh
source "$root/bench/common.sh"
size_arg=${1:-1G}
bytes=$(numfmt --from=iec "$size_arg")
files=${BENCH_FILES:-1000}

bash "$root/scripts/deps.sh" nginx curl openssl python3 >/dev/null
bash "$root/scripts/build.sh" boiskor-bench-play boiskor-launcher boiskor-release >/dev/null
player="$root/build/bench/boiskor-bench-play"
# BENCH_LAUNCHER: another build of the command line (one from a branch, say) for the
# installation, the check of the files and the repair.
launcher=${BENCH_LAUNCHER:-$root/build/src/app/boiskor-launcher}
release="$root/build/tools/boiskor-release/boiskor-release"

# On disk beside the build, never in a memory-backed /tmp.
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
game="$base/Boiskor"
settings_file="$profile/config/Boiskor/Boiskor Launcher.conf"
figures="$work/figures"
mkdir -p "$builds" "$work/nginx"
: >"$figures"

# Records one figure for the summary.
figure() { echo "$1=$2" >>"$figures"; }
now() { date +%s.%N; }
elapsed() { python3 -c "print(f'{$2 - $1:.3f}')"; }

# The old build, the new one with one 1 MiB file changed, and the manifest of each. The
# changed file is the middle texture; the repair flips a byte of the first.
generate() {
    echo "Generating a $size_arg build of about $files files and its update…" >&2
    python3 "$root/bench/makebuild.py" "$builds/old.zip" "$bytes" --files "$files"
    read -r changed repaired < <(python3 - "$builds/old.zip" <<'PY'
import sys, zipfile
textures = [i.filename for i in zipfile.ZipFile(sys.argv[1]).infolist()
            if i.filename.startswith("Boiskor/data/textures/")]
print(textures[len(textures) // 2], textures[0])
PY
    )
    python3 "$root/bench/makebuild.py" --change "$builds/old.zip" "$builds/new.zip" "$changed"
    old_uuid=$(cat /proc/sys/kernel/random/uuid)
    new_uuid=$(cat /proc/sys/kernel/random/uuid)
    old_time=$(date -u -d '-1 day' +%Y-%m-%dT%H:%M:%SZ)
    new_time=$(date -u +%Y-%m-%dT%H:%M:%SZ)
    "$release" manifest "$builds/old.zip" --build "$old_uuid" --output "$builds/old.manifest.json" 2>/dev/null
    "$release" manifest "$builds/new.zip" --build "$new_uuid" --output "$builds/new.manifest.json" 2>/dev/null
    figure archive "$(stat -c %s "$builds/new.zip")"
    figure files "$(python3 -c 'import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).infolist()))' "$builds/new.zip")"
    figure changed "$changed"
}

publish_old() { bench_publish "$site" old.zip "$old_uuid" "$old_time" old.manifest.json; }
publish_new() { bench_publish "$site" new.zip "$new_uuid" "$new_time" new.manifest.json; }

fresh_player() { bench_fresh_player "$profile" "$base"; }
as_player() { bench_as_player "$profile" "$port" "$work/nginx/cert.pem" "$@"; }

# Play → game started with playbench (its arguments before the folders): the time goes to
# the figures as NAME_s, the server's log lines for it to $work/NAME.requests.
play() {
    local name=$1
    shift
    local mark
    mark=$(bench_log_mark "$log")
    # The log lines carry their time since the start, for a look at a kept run.
    if ! QT_MESSAGE_PATTERN='%{time process} %{message}' \
        as_player "$player" "$@" "$base" "$settings_file" >"$work/$name.out" 2>&1 ||
        ! grep -q '^started_s=' "$work/$name.out"; then
        cat "$work/$name.out" >&2
        echo "bench: the launcher did not start the game ($name)" >&2
        exit 1
    fi
    figure "${name}_s" "$(sed -n 's/^started_s=//p' "$work/$name.out")"
    local key
    for key in path download_s install_s launch_s; do
        figure "${name}_$key" "$(sed -n "s/^$key=//p" "$work/$name.out")"
    done
    bench_log_since "$log" "$mark" >"$work/$name.requests"
}

full_installation() {
    echo "Full installation of the new build: Play → game started…" >&2
    publish_new
    fresh_player
    sync
    play full
}

update() {
    echo "Installing the old build…" >&2
    publish_old
    fresh_player
    as_player "$launcher" --install >/dev/null 2>"$work/install.err" || {
        cat "$work/install.err" >&2
        echo "bench: the old build did not install" >&2
        exit 1
    }
    publish_new
    sync
    echo "Update to the new build, then the game: Play → game started…" >&2
    play update --update
}

# The listed files of the installed game, NUL-separated, relative to the game folder.
listed_files() {
    python3 -c '
import json, sys
for f in json.load(open(sys.argv[1], encoding="utf-8"))["files"]:
    sys.stdout.write(f["path"] + "\0")
' "$game/.launcher-files.json"
}

# Times `boiskor-launcher --verify`, sha256sum and openssl over the same files; $1 is warm or
# cold.
time_verify() {
    local how=$1 t0 rc=0
    prepare_cache "$how"
    t0=$(now)
    as_player "$launcher" --verify >/dev/null 2>&1 || rc=$?
    figure "verify_${how}_s" "$(elapsed "$t0" "$(now)")"
    if [ "$rc" -ne 0 ]; then
        echo "bench: --verify did not find the game intact (exit $rc)" >&2
        exit 1
    fi
    prepare_cache "$how"
    t0=$(now)
    (cd "$game" && xargs -0 sha256sum <"$work/files.list" >/dev/null)
    figure "sha256sum_${how}_s" "$(elapsed "$t0" "$(now)")"
    prepare_cache "$how"
    t0=$(now)
    (cd "$game" && xargs -0 openssl dgst -sha256 <"$work/files.list" >/dev/null)
    figure "openssl_${how}_s" "$(elapsed "$t0" "$(now)")"
}

# Warm: every listed file read once beforehand. Cold: the page cache dropped.
prepare_cache() {
    sync
    if [ "$1" = cold ]; then
        echo 3 >/proc/sys/vm/drop_caches
    else
        (cd "$game" && xargs -0 cat <"$work/files.list" >/dev/null)
    fi
}

verify() {
    echo "Checking the installed files: --verify against sha256sum…" >&2
    listed_files >"$work/files.list"
    figure verified_files "$(tr -cd '\0' <"$work/files.list" | wc -c)"
    figure verified_bytes "$(cd "$game" && xargs -0 stat -c %s <"$work/files.list" | awk '{ s += $1 } END { printf "%.0f\n", s }')"
    time_verify warm
    if [ "${BENCH_COLD:-1}" = 1 ] && (sync && echo 3 >/proc/sys/vm/drop_caches) 2>/dev/null; then
        time_verify cold
    fi
}

repair() {
    echo "Repairing one 1 MiB file with one byte flipped…" >&2
    local path="$game/${repaired#Boiskor/}"
    python3 - "$path" <<'PY'
import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(512 * 1024)
    byte = f.read(1)
    f.seek(512 * 1024)
    f.write(bytes([byte[0] ^ 0xFF]))
PY
    local mark rc=0
    mark=$(bench_log_mark "$log")
    as_player "$launcher" --repair >"$work/repair.out" 2>&1 || rc=$?
    if [ "$rc" -eq 2 ]; then
        figure repair unavailable
        return
    fi
    figure repair "exit $rc"
    bench_log_since "$log" "$mark" >"$work/repair.requests"
    rc=0
    as_player "$launcher" --verify >/dev/null 2>&1 || rc=$?
    figure repair_verify "$rc"
}

figure machine "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
generate
bench_certificate "$work/nginx"
port=$(bench_free_port)
bench_nginx_config "$work/nginx" "$port" "$site"
publish_new
bench_nginx_start "$work/nginx" "$port"

full_installation
update
verify
repair

for name in full update repair; do
    [ -e "$work/$name.requests" ] || continue
    echo "-- what the server logged ($name): request, status, Range, bytes sent" >&2
    head -n 12 "$work/$name.requests" >&2
done

python3 - "$work" <<'PY'
import re, sys
work = sys.argv[1]
v = dict(line.rstrip("\n").split("=", 1) for line in open(f"{work}/figures"))
MIB = 2**20
archive = int(v["archive"])

def served(name):
    """Requests and bytes sent: all, and those of the index, manifest and archive apart."""
    kinds = {"all": [0, 0], "index": [0, 0], "manifest": [0, 0], "archive": [0, 0]}
    try:
        lines = open(f"{work}/{name}.requests").read().splitlines()
    except FileNotFoundError:
        return None
    for line in lines:
        m = re.match(r'"(\S+) (\S+)[^"]*" (\d+) "([^"]*)" (\d+)$', line)
        if not m:
            continue
        path, sent = m.group(2), int(m.group(5))
        kind = ("index" if path.startswith("/v1/") else
                "manifest" if path.endswith(".json") else "archive")
        for k in ("all", kind):
            kinds[k][0] += 1
            kinds[k][1] += sent
    return kinds

def breakdown(k):
    parts = [f"{k[x][0]} {x}" for x in ("index", "manifest", "archive") if k[x][0]]
    return ", ".join(parts)

mib = lambda b: f"{b / MIB:.2f} MiB"
row = lambda label, value, goal="": print(f"{label:52} {value:>20}   {goal}".rstrip())
print(f"machine: {v['machine']}")
print(f"build: {archive / 2**30:.2f} GiB archive ({archive} bytes), {v['files']} entries; "
      f"changed: {v['changed']} (1 MiB)")
full, update, repair = served("full"), served("update"), served("repair")
phases = lambda n: (f"({v[n + '_path']} path: download {float(v[n + '_download_s']):.2f} s, "
                    f"installation {float(v[n + '_install_s']):.2f} s, "
                    f"start {float(v[n + '_launch_s']):.2f} s)")
row("full installation: Play → game started", f"{float(v['full_s']):.2f} s", phases("full"))
row("  server sent", f"{mib(full['all'][1])} in {full['all'][0]} requests", f"({breakdown(full)})")
row("update: Play → game started", f"{float(v['update_s']):.2f} s", phases("update"))
row("  × the full installation", f"{float(v['update_s']) / float(v['full_s']):.3f}", "goal ≤ 0.1")
row("  server sent", mib(update["all"][1]), f"{update['all'][1] / archive * 100:.2f} % of the archive (goal ≤ 1 %)")
row("  of it for the archive", mib(update["archive"][1]), f"{update['archive'][1] / archive * 100:.2f} %")
row("  requests", str(update["all"][0]), f"({breakdown(update)}; goal ≤ 4)")
print(f"verify: {v['verified_files']} files, {mib(int(v['verified_bytes']))}")
for how in ("warm", "cold"):
    if f"verify_{how}_s" not in v:
        continue
    ours, ref = float(v[f"verify_{how}_s"]), float(v[f"sha256sum_{how}_s"])
    ssl = float(v[f"openssl_{how}_s"])
    label = "warm (read once before)" if how == "warm" else "cold (page cache dropped)"
    row(f"  {label}: --verify / sha256sum", f"{ours:.2f} s / {ref:.2f} s",
        f"{ours / ref:.2f} (goal ≤ 1.0)")
    row(f"  {how}: --verify / openssl dgst -sha256", f"{ours:.2f} s / {ssl:.2f} s",
        f"{ours / ssl:.2f}")
if v["repair"] == "unavailable":
    print("repair: not available in this build")
else:
    row("repair: server sent", f"{mib(repair['all'][1])} in {repair['all'][0]} requests",
        f"(goal ≤ 2 MiB; {v['repair']}; --verify afterwards: exit {v['repair_verify']})")
PY
