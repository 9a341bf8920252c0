#!/usr/bin/env bash
# Checks the C++ of the whole tree (src, tests, tools, bench, fuzz) against .clang-format and
# that of src/ against .clang-tidy, with the compile commands of the dev build in build/
# (configured here when missing). Prints every drift and finding; exits non-zero on any.
# Files or folders as arguments (relative to the checkout) limit both checks to them.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/deps.sh" clang-format clang-tidy || exit 1
cd "$root" || exit 1
jobs=$(nproc)
failed=()

paths=(src tests tools bench fuzz)
# Only our sources, not the files the build generates in build/src/.
only="^$root/src/.*\.cpp\$"
if [ $# -gt 0 ]; then
    paths=("${@%/}")
    only="^(?=$root/src/.*\.cpp\$)$root/($(IFS='|'; echo "${paths[*]}"))(/|\$)"
fi

echo "== clang-format"
find "${paths[@]}" \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z |
    xargs -0 -P "$jobs" -n 20 clang-format --dry-run --Werror || failed+=("format")

echo "== clang-tidy"
if [ ! -f build/compile_commands.json ] || [ CMakePresets.json -nt build/CMakeCache.txt ]; then
    cmake --preset dev >/dev/null || exit 1
fi
start=$SECONDS
# run-clang-tidy always colours its output; the log is kept plain.
run-clang-tidy -quiet -j "$jobs" -p build "$only" 2>&1 |
    sed 's/\x1b\[[0-9;]*m//g' >build/clang-tidy.log
[ "${PIPESTATUS[0]}" -eq 0 ] || failed+=("tidy")
# The findings, without run-clang-tidy's echo of each command line.
grep -E -A3 '(warning|error): ' build/clang-tidy.log |
    grep -v -E -e '^clang-tidy-' -e '^--$' -e '^[0-9]+ warnings? generated' >&2
checked=$(grep -c '^clang-tidy-' build/clang-tidy.log)
echo "clang-tidy: $checked source files in $((SECONDS - start)) s (full output in build/clang-tidy.log)"
# A pattern that matches nothing must not pass for a clean run.
[ "$checked" -gt 0 ] || failed+=("tidy (no source of src/ matched)")

if [ ${#failed[@]} -gt 0 ]; then
    echo "lint: failed: ${failed[*]}" >&2
    exit 1
fi
echo "lint: format and tidy clean"
