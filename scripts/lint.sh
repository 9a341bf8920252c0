#!/usr/bin/env bash
# Checks the C++ of the whole tree (src, tests, tools, bench, fuzz) against .clang-format and
# that of src/ against .clang-tidy, with the compile commands of the dev build in build/
# (configured here when missing). Prints every drift and finding; exits non-zero on any.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/deps.sh" clang-format clang-tidy || exit 1
cd "$root" || exit 1
jobs=$(nproc)
failed=()

echo "== clang-format"
find src tests tools bench fuzz \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z |
    xargs -0 -P "$jobs" -n 20 clang-format --dry-run --Werror || failed+=("format")

echo "== clang-tidy"
if [ ! -f build/compile_commands.json ] || [ CMakePresets.json -nt build/CMakeCache.txt ]; then
    cmake --preset dev >/dev/null || exit 1
fi
start=$SECONDS
# Only our sources, not the files the build generates in build/src/.
# run-clang-tidy always colours its output; the log is kept plain.
run-clang-tidy -quiet -j "$jobs" -p build "^$root/src/.*\.cpp\$" 2>&1 |
    sed 's/\x1b\[[0-9;]*m//g' >build/clang-tidy.log
[ "${PIPESTATUS[0]}" -eq 0 ] || failed+=("tidy")
# The findings, without run-clang-tidy's echo of each command line.
grep -E -A3 '(warning|error): ' build/clang-tidy.log | grep -v -e '^clang-tidy-' -e '^--$' >&2
echo "clang-tidy: $((SECONDS - start)) s (full output in build/clang-tidy.log)"

if [ ${#failed[@]} -gt 0 ]; then
    echo "lint: failed: ${failed[*]}" >&2
    exit 1
fi
echo "lint: format and tidy clean"
