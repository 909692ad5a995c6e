#!/usr/bin/env bash
# Builds one production package of the installed app and prints its path:
#   scripts/build-package.sh deb|rpm BUILD_DIR [CMAKE_ARGUMENTS...]
# BUILD_DIR is configured as a Release build without tests that records the package kind, so
# that the updater of the installed copy installs the same kind; extra arguments go to cmake
# (for instance -DOLVEX_DEPLOYMENT_URL=... or -DOLVEX_VERSION=...). The release command and
# the package checks both build their packages here. Build output goes to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 2 ] || { [ "$1" != deb ] && [ "$1" != rpm ]; }; then
  echo "usage: $0 deb|rpm BUILD_DIR [CMAKE_ARGUMENTS...]" >&2
  exit 2
fi
kind=$1 dir=$2
shift 2
mkdir -p "$dir"
# Where ccache is installed (the test command installs it), an earlier build of the same sources
# serves the compiler's work.
launcher=()
if command -v ccache > /dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOLVEX_TESTS=OFF -DOLVEX_WERROR=ON \
  -DOLVEX_PACKAGE_KIND="$kind" -DCMAKE_INSTALL_PREFIX=/usr "${launcher[@]}" "$@" \
  > "$dir.configure.log" 2>&1 ||
  { cat "$dir.configure.log" >&2; exit 1; }
cmake --build "$dir" -j"$(nproc)" --target quorvantis >&2
# A package left from an earlier version of the build must not be taken for this one.
rm -f "$dir"/quorvantis[-_]*."$kind"
generator=$(echo "$kind" | tr '[:lower:]' '[:upper:]')
(cd "$dir" && cpack -G "$generator" > cpack.log 2>&1) || { cat "$dir/cpack.log" >&2; exit 1; }
package=$(ls "$dir"/quorvantis[-_]*."$kind" 2>/dev/null | head -n 1)
if [ -z "$package" ]; then
  echo "$0: cpack made no .$kind package in $dir" >&2
  exit 1
fi
echo "$package"
