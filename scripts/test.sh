#!/usr/bin/env bash
# Installs what is needed, checks the formatting of the C++ sources, builds, and runs every
# test: the unit tests, the URL conformance data, the end-to-end tests in a real window, then
# the unit and end-to-end tests once more on an AddressSanitizer + UndefinedBehaviorSanitizer
# build, the unit tests that start threads on a ThreadSanitizer build, and a short run of each
# fuzz target. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

jobs=$(nproc)
status=0

# Every build compiles through ccache, whose cache lives outside the checkout (ccache's own
# default, under the user's cache folder), so that a run on a fresh clone reuses what an earlier
# run on this machine compiled: the four builds take most of a run's time on two cores. Paths
# below the checkout are made relative and the build folder is left out of the keys, so that
# clones in other places share the cache; a hit's debugging information then names the folder
# of the run that compiled it, which only a debugger would notice.
launcher=()
if command -v ccache > /dev/null; then
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

run_suite() {  # name, build dir, extra cmake args..., -- ctest args...
  local name=$1 dir=$2
  shift 2
  local cmake_args=() ctest_args=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do cmake_args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  ctest_args=("$@")
  echo "=== $name: configure and build"
  cmake -S . -B "$dir" -G Ninja -DOLVEX_WERROR=ON "${launcher[@]}" "${cmake_args[@]}" \
    > "$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  # BUILD_TARGET: the targets to build (separated by spaces) instead of everything.
  local targets=()
  [ -n "${BUILD_TARGET:-}" ] && read -r -a targets <<< "$BUILD_TARGET"
  [ ${#targets[@]} -gt 0 ] && targets=(--target "${targets[@]}")
  cmake --build "$dir" -j"$jobs" "${targets[@]}" || return 1
  echo "=== $name: tests"
  (cd "$dir" && ctest --output-on-failure --timeout 600 -j"$jobs" "${ctest_args[@]}") || return 1
}

echo "=== formatting"
./scripts/check-format.sh || status=1

mkdir -p build
run_suite "main" build/ci -DCMAKE_BUILD_TYPE=RelWithDebInfo -- -LE fuzz || status=1

# Sanitizers: the UI process is instrumented (the engine's helper processes are not).
# GTK and GLib keep process-lifetime allocations, so leak reports are off.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite "sanitizers" build/asan -DCMAKE_BUILD_TYPE=Debug -DOLVEX_SANITIZE=ON -- -L "unit|e2e" || status=1
unset ASAN_OPTIONS UBSAN_OPTIONS

# ThreadSanitizer on the unit tests that start threads: the breakable lock and the standard
# error writer of the base library, the download progress watchers, the notification watchers,
# the worker pools and the context thread. Only those test executables
# are built, which keeps this suite short. GLib and GTK are not instrumented; what is suppressed
# for that reason, and why, is in tests/tsan.supp.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
BUILD_TARGET="base_tests downloads_tests notify_tests shell_tests" run_suite "thread sanitizer" build/tsan \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOLVEX_TSAN=ON -- -L unit || status=1
unset TSAN_OPTIONS

# The fuzz targets are built with clang 16 and libc++ (cmake/Settings.cmake says why), and only
# they: the rest of the tree needs g++.
BUILD_TARGET=fuzz_all run_suite "fuzz" build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DOLVEX_FUZZ=ON -- -L fuzz || status=1

echo "=== installed build and Debian package"
./scripts/package-check.sh || status=1

if [ $status -eq 0 ]; then echo "=== all tests passed"; else echo "=== some tests FAILED"; fi
exit $status
