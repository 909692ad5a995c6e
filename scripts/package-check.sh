#!/usr/bin/env bash
# Builds the installed flavour (package kind deb), installs it into a staging folder,
# validates what desktops read (desktop entry, AppStream metadata, icons) and builds the
# Debian package. Part of the test command.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/deb
mkdir -p build
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOLVEX_TESTS=OFF -DOLVEX_WERROR=ON \
  -DOLVEX_PACKAGE_KIND=deb -DCMAKE_INSTALL_PREFIX=/usr > "$dir.configure.log" 2>&1 ||
  { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j"$(nproc)" --target quorvantis
rm -rf "$dir/stage"
DESTDIR="$PWD/$dir/stage" cmake --install "$dir" > /dev/null
stage="$dir/stage/usr"
fail=0
check() { if "$@"; then echo "ok: $*"; else echo "FAILED: $*"; fail=1; fi; }
check test -x "$stage/bin/quorvantis"
check desktop-file-validate "$stage/share/applications/co.quorvantis.desktop.desktop"
check appstreamcli validate --no-net --pedantic "$stage/share/metainfo/co.quorvantis.desktop.metainfo.xml"
for size in 32x32 128x128 256x256 512x512; do
  check test -f "$stage/share/icons/hicolor/$size/apps/co.quorvantis.desktop.png"
done
check grep -qx 'MimeType=x-scheme-handler/olvex;' "$stage/share/applications/co.quorvantis.desktop.desktop"
check grep -qx 'Exec=quorvantis %u' "$stage/share/applications/co.quorvantis.desktop.desktop"
# The build records its package kind for the updater.
check grep -q 'c.package_kind = R"OLVEXCFG(deb)OLVEXCFG"' "$dir/flavours/quorvantis/context.cpp"
(cd "$dir" && cpack -G DEB > cpack.log 2>&1) || { cat "$dir/cpack.log"; fail=1; }
deb=$(ls "$dir"/quorvantis_*.deb 2>/dev/null | head -n 1)
check test -n "$deb"
if [ -n "$deb" ]; then
  check sh -c "dpkg-deb -c '$deb' | grep -q './usr/share/applications/co.quorvantis.desktop.desktop'"
  check sh -c "dpkg-deb -f '$deb' Depends | grep -q libwebkit2gtk-4.1"
fi
exit $fail
