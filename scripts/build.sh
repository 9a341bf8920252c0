#!/usr/bin/env bash
# Installs what is missing, configures once with the dev preset (CMakePresets.json) and
# builds into build/ (all targets, or the ones named as arguments).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/deps.sh"
cd "$root"
# Again when the presets changed, so a build/ made before them picks up their settings.
if [ ! -f build/CMakeCache.txt ] || [ CMakePresets.json -nt build/CMakeCache.txt ]; then
    cmake --preset dev
fi
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build --preset dev --parallel "$(nproc)" "${targets[@]}"
