#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each for a set time
# (seconds, default 60). Exits non-zero when any target finds a crash; the input that
# caused it is kept in build-fuzz/artifacts/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
case "$seconds" in
'' | *[!0-9]*)
    echo "usage: scripts/fuzz.sh [seconds per target]" >&2
    exit 2
    ;;
esac

# libFuzzer's runtime ships apart from the compiler on Debian.
bash "$root/scripts/deps.sh" clang libclang-rt-14-dev

cd "$root"
build="$root/build-fuzz"
if [ ! -f "$build/CMakeCache.txt" ] || [ CMakePresets.json -nt "$build/CMakeCache.txt" ]; then
    cmake --preset fuzz
fi

# target, seed folder, dictionary
fuzzers=(
    "fuzz_indexdecoder indexdecoder json.dict"
    "fuzz_record record json.dict"
    "fuzz_archivenames archivenames names.dict"
    "fuzz_zip zip zip.dict"
    "fuzz_jsonreader jsonreader json.dict"
    "fuzz_manifest manifest json.dict"
)
targets=()
for f in "${fuzzers[@]}"; do
    read -r name _ _ <<<"$f"
    targets+=(--target "$name")
done
cmake --build --preset fuzz --parallel "$(nproc)" "${targets[@]}"

export ASAN_OPTIONS="detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
mkdir -p "$build/artifacts"
failed=()
for f in "${fuzzers[@]}"; do
    read -r name seeds dict <<<"$f"
    # The working corpus grows in build-fuzz/; the checked-in seeds stay as they are.
    corpus="$build/corpus/$seeds"
    mkdir -p "$corpus"
    echo "== $name for ${seconds}s"
    if ! "$build/fuzz/$name" -max_total_time="$seconds" -print_final_stats=1 \
        -dict="$root/fuzz/$dict" -artifact_prefix="$build/artifacts/$name-" \
        "$corpus" "$root/fuzz/seeds/$seeds" >"$build/$name.log" 2>&1; then
        failed+=("$name")
        tail -n 60 "$build/$name.log" >&2
    else
        grep -E '^(stat::number_of_executed_units|stat::new_units_added)' "$build/$name.log" || true
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz.sh: crashes found by: ${failed[*]} (inputs in $build/artifacts/)" >&2
fi
# One line a CI log reader can count, as the test runners print theirs.
echo "fuzz: $((${#fuzzers[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
