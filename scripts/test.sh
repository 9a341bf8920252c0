#!/usr/bin/env bash
# Builds everything, the tests included, and runs every test (the dev presets of
# CMakePresets.json); further arguments go to ctest.
#
# With --sanitize as the first argument the whole suite is built with AddressSanitizer and
# UndefinedBehaviorSanitizer (the asan presets) into build-asan/ (kept apart from build/) and
# run from there;
# any report fails the test that caused it. --modules "platform install" after it builds and
# runs only the tests of those folders of tests/ (and what they need).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

cd "$root"
if [ "${1:-}" != "--sanitize" ]; then
    bash scripts/build.sh
    ctest --preset dev --parallel "$(nproc)" "$@"
    exit
fi
shift
modules=()
if [ "${1:-}" = "--modules" ]; then
    read -r -a modules <<<"${2:?--modules needs a list of folders of tests/}"
    shift 2
fi

bash scripts/deps.sh
build=build-asan
# The asan presets hold the flags (-O1 keeps stack traces readable and the build quick;
# Q_ASSERT stays on) and the sanitizer options; any report fails the test that caused it.
# Options the caller exports come after the preset's own and win.
if [ ! -f "$build/CMakeCache.txt" ] || [ CMakePresets.json -nt "$build/CMakeCache.txt" ]; then
    cmake --preset asan
fi
if [ ${#modules[@]} -eq 0 ]; then
    cmake --build --preset asan --parallel "$(nproc)"
    ctest --preset asan --parallel "$(nproc)" "$@"
    exit
fi
# Each test is an executable of its own name in its module's folder.
pattern=$(IFS='|'; echo "${modules[*]}")
tests=$(ninja -C "$build" -t targets all | sed -nE "s#^tests/($pattern)/(tst_[A-Za-z0-9_]+): CXX_EXECUTABLE_LINKER.*#\2#p" | sort -u)
[ -n "$tests" ] || { echo "test.sh: no tests in tests/{${modules[*]}}" >&2; exit 2; }
targets=()
for t in $tests; do targets+=(--target "$t"); done
cmake --build --preset asan --parallel "$(nproc)" "${targets[@]}"
ctest --preset asan --parallel "$(nproc)" -R "^($(echo $tests | tr ' ' '|'))\$" "$@"
