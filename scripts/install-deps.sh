#!/usr/bin/env bash
# Installs every Debian package that the build, the demo and the tests need.
# Idempotent; run as root on Debian 12.
set -euo pipefail
packages=(
  # build
  build-essential cmake ninja-build pkg-config clang-format ccache
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libglib2.0-dev libdbus-1-dev
  nlohmann-json3-dev libsodium-dev libarchive-dev libicu-dev libgtest-dev libgmock-dev
  # the fuzz build: clang 16 with its sanitizer runtimes and LLVM's C++ library
  clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev
  # demo and test peers
  openssl xvfb xauth xdotool dbus dbus-daemon minisign desktop-file-utils xdg-utils
  appstream python3 python3-gi gir1.2-glib-2.0 gir1.2-gtk-3.0 curl procps psmisc
  hunspell-en-us x11-utils x11-apps iproute2 util-linux strace
  # AppImage, RPM and Wayland: the bundled GStreamer plugin set, the RPM package, the packed
  # AppDir, and a headless Wayland compositor with a tool that lists its protocols
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good rpm squashfs-tools weston wayland-utils
  # the AppImage's TLS and proxy modules with the proxy settings' schema, and the root file
  # systems of other Debian releases that the AppImage is tested in (built with mmdebstrap,
  # entered with bubblewrap)
  glib-networking gsettings-desktop-schemas mmdebstrap bubblewrap debian-archive-keyring
  # the AppImage runtime, linked statically: squashfuse with its FUSE server, libfuse3, zstd
  # and lz4 (libzstd.a, liblz4.a), and the FUSE tools a user who is not root mounts with
  libsquashfuse-dev libfuse3-dev libzstd-dev liblz4-dev fuse3
  # the accessibility bus, through which the tests read the find bar as a screen reader does
  at-spi2-core gir1.2-atspi-2.0
  # the engine's sandbox for the web content, which the app turns on where these work
  bubblewrap xdg-dbus-proxy
  # a window manager for the tests of the maximised and full-screen window
  openbox
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: run as root to install: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
