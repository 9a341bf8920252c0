#!/usr/bin/env bash
# Builds everything, the tests included, and runs every test; further arguments go to ctest.
#
# With --sanitize as the first argument the whole suite is built with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-asan/ (kept apart from build/) and run from there;
# any report fails the test that caused it. --modules "platform install" after it builds and
# runs only the tests of those folders of tests/ (and what they need).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" != "--sanitize" ]; then
    bash "$root/scripts/build.sh"
    cd "$root/build"
    ctest --output-on-failure --parallel "$(nproc)" "$@"
    exit
fi
shift
modules=()
if [ "${1:-}" = "--modules" ]; then
    read -r -a modules <<<"${2:?--modules needs a list of folders of tests/}"
    shift 2
fi

bash "$root/scripts/deps.sh"
build="$root/build-asan"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
# Options set by the caller come last and win.
# intercept_strndup=0: libxkbcommon-x11 (Debian 12) strndup()s X atom names that are not
# NUL-terminated, which only the tests on a real X server reach; none of our code calls it.
export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1:strict_string_checks=1:intercept_strndup=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# Only leaks inside system libraries are suppressed, never ours.
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

if [ ! -f "$build/CMakeCache.txt" ]; then
    # -O1 keeps the stack traces readable and the build quick; Q_ASSERT stays on.
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_COMPILER=g++ -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DLK_SANITIZE=ON \
        -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
if [ ${#modules[@]} -eq 0 ]; then
    cmake --build "$build" --parallel "$(nproc)"
    cd "$build"
    ctest --output-on-failure --parallel "$(nproc)" "$@"
    exit
fi
# Each test is an executable of its own name in its module's folder.
pattern=$(IFS='|'; echo "${modules[*]}")
tests=$(ninja -C "$build" -t targets all | sed -nE "s#^tests/($pattern)/(tst_[A-Za-z0-9_]+): CXX_EXECUTABLE_LINKER.*#\2#p" | sort -u)
[ -n "$tests" ] || { echo "test.sh: no tests in tests/{${modules[*]}}" >&2; exit 2; }
targets=()
for t in $tests; do targets+=(--target "$t"); done
cmake --build "$build" --parallel "$(nproc)" "${targets[@]}"
cd "$build"
ctest --output-on-failure --parallel "$(nproc)" -R "^($(echo $tests | tr ' ' '|'))\$" "$@"
