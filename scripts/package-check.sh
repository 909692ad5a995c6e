#!/usr/bin/env bash
# Builds the installed flavour once per system package kind (deb, rpm), installs it into a
# staging folder, validates what desktops read (desktop entry, AppStream metadata, icons) and
# builds the Debian and the RPM package, then checks each package's contents, dependencies and
# metadata. Part of the test command.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
fail=0
check() { if "$@"; then echo "ok: $*"; else echo "FAILED: $*"; fail=1; fi; }

# Builds the package of one kind (scripts/build-package.sh, in build/<kind>), then stages and
# validates its installed tree. The two builds differ only in the recorded kind, so the
# compiler cache serves the second. Sets `package` to the package's path.
package=""
stage_and_validate() {
  local kind=$1 dir=build/$1
  package=$(scripts/build-package.sh "$kind" "$dir") || { package=""; return 1; }
  rm -rf "$dir/stage"
  DESTDIR="$PWD/$dir/stage" cmake --install "$dir" > /dev/null
  local stage="$dir/stage/usr"
  check test -x "$stage/bin/quorvantis"
  check test -x "$stage/libexec/quorvantis"
  check test -x "$stage/libexec/quorvantis-handover"
  # bin/quorvantis is the launcher: it loads nothing but the C and C++ runtimes. The hand-over
  # helper that it starts for a second launch loads GIO, and neither loads the engine.
  check sh -c "! readelf -d '$stage/bin/quorvantis' | grep -Eq 'Shared library: \[lib(gio|glib|gobject|webkit2gtk|gtk-3|soup)'"
  check sh -c "readelf -d '$stage/libexec/quorvantis-handover' | grep -q 'Shared library: \[libgio-2.0.so.0\]'"
  check sh -c "! readelf -d '$stage/libexec/quorvantis-handover' | grep -Eq 'Shared library: \[lib(webkit2gtk|gtk-3|soup)'"
  check sh -c "readelf -d '$stage/libexec/quorvantis' | grep -q 'Shared library: \[libwebkit2gtk-4.1.so.0\]'"
  check desktop-file-validate "$stage/share/applications/co.quorvantis.desktop.desktop"
  check appstreamcli validate --no-net --pedantic "$stage/share/metainfo/co.quorvantis.desktop.metainfo.xml"
  for size in 32x32 128x128 256x256 512x512; do
    for name in co.quorvantis.desktop quorvantis; do
      check test -f "$stage/share/icons/hicolor/$size/apps/$name.png"
    done
  done
  # The icon theme resolves both names in the installed tree: the desktop entry's (the
  # application id) and the notifications' (the executable's name).
  for name in co.quorvantis.desktop quorvantis; do
    check sh -c "scripts/icon-lookup.py '$name' 128 '$PWD/$stage/share/icons' /usr/share/icons | grep -q '^$PWD/$stage/share/icons/'"
  done
  check grep -qx 'MimeType=x-scheme-handler/olvex;' "$stage/share/applications/co.quorvantis.desktop.desktop"
  check grep -qx 'Exec=quorvantis %u' "$stage/share/applications/co.quorvantis.desktop.desktop"
  # The build records its package kind for the updater.
  check grep -q "c.package_kind = R\"OLVEXCFG($kind)OLVEXCFG\"" "$dir/flavours/quorvantis/context.cpp"
}

# The files both packages must carry.
package_files=(
  /usr/bin/quorvantis
  /usr/libexec/quorvantis
  /usr/libexec/quorvantis-handover
  /usr/share/applications/co.quorvantis.desktop.desktop
  /usr/share/metainfo/co.quorvantis.desktop.metainfo.xml
  /usr/share/icons/hicolor/128x128/apps/co.quorvantis.desktop.png
  /usr/share/icons/hicolor/128x128/apps/quorvantis.png
)

echo "=== Debian package"
stage_and_validate deb || fail=1
deb=$package
check test -n "$deb"
if [ -n "$deb" ]; then
  for f in "${package_files[@]}"; do
    check sh -c "dpkg-deb -c '$deb' | grep -q ' \\.$f\$'"
  done
  check sh -c "dpkg-deb -f '$deb' Depends | grep -q libwebkit2gtk-4.1"
  # The engine's sandbox helpers.
  for pkg in bubblewrap xdg-dbus-proxy; do
    check sh -c "dpkg-deb -f '$deb' Depends | tr ',' '\\n' | sed 's/^ *//' | grep -qx '$pkg'"
  done
  check sh -c "dpkg-deb -f '$deb' Package | grep -qx quorvantis"
fi

echo "=== RPM package"
stage_and_validate rpm || fail=1
rpm=$package
check test -n "$rpm"
if [ -n "$rpm" ]; then
  for f in "${package_files[@]}"; do
    check sh -c "rpm -qlp '$rpm' 2>/dev/null | grep -qx '$f'"
  done
  # Dependencies by library name, which every RPM distribution resolves to its own packages.
  for lib in libwebkit2gtk-4.1.so.0 libgtk-3.so.0 libsoup-3.0.so.0; do
    check sh -c "rpm -qp --requires '$rpm' 2>/dev/null | grep -q '^$lib()(64bit)'"
  done
  for helper in /usr/bin/bwrap /usr/bin/xdg-dbus-proxy; do
    check sh -c "rpm -qp --requires '$rpm' 2>/dev/null | grep -qx '$helper'"
  done
  # The package must not claim folders that the system's own packages own.
  check sh -c "! rpm -qlp '$rpm' 2>/dev/null | grep -qx -e /usr -e /usr/bin -e /usr/share -e /usr/share/icons -e /usr/share/icons/hicolor -e /usr/share/applications -e /usr/share/metainfo -e /usr/libexec"
  check sh -c "rpm -qp --qf '%{NAME} %{ARCH} %{SUMMARY}\n' '$rpm' 2>/dev/null | grep -qx 'quorvantis x86_64 OLVEX Native App'"
  check sh -c "rpm -qp --qf '%{VERSION}\n' '$rpm' 2>/dev/null | grep -qx \"\$(dpkg-deb -f '$deb' Version)\""
fi
exit $fail
