#!/usr/bin/env bash
# Installs what is needed, builds the demo flavour of the app (the website on the
# bundled demo server at https://localhost:8443/), starts the demo server and opens
# the app on it. Without a graphical session the app runs on a virtual display and a
# screenshot is written to build/demo/screenshot.png.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

dir=build/demo
mkdir -p build
# The demo signs its own releases: a key pair of its own, made once, whose public half the
# demo app is built with (the production key's secret half is not in the repository).
keys="$dir/demo-keys"
if [ ! -f "$keys/demo.key" ]; then
  mkdir -p "$keys"
  minisign -G -W -p "$keys/demo.pub" -s "$keys/demo.key" > /dev/null
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOLVEX_TESTS=OFF \
  -DOLVEX_DEPLOYMENT_URL=https://localhost:8443/ -DOLVEX_EXTRA_CERT="$PWD/$dir/certs/localhost.pem" \
  -DOLVEX_UPDATER_PUBKEY="$(base64 -w0 "$keys/demo.pub")" \
  -DOLVEX_PACKAGE_KIND=none > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j"$(nproc)" --target quorvantis olvex-demo-server

# A signed "1.2.3" release for the update panel: the same program, packed as an AppImage
# release would be.
updates="$dir/updates"
rm -rf "$updates" && mkdir -p "$updates"
tar -C "$dir/app" --transform 's|^quorvantis$|Quorvantis-1.2.3-x86_64.AppImage|' \
  -czf "$updates/Quorvantis-1.2.3.tar.gz" quorvantis
minisign -S -s "$keys/demo.key" -m "$updates/Quorvantis-1.2.3.tar.gz" -x "$updates/release.minisig" \
  -t "version:1.2.3" > /dev/null
printf '{"version":"1.2.3","notes":"A demo release of the app.","pub_date":"%s","platforms":{"linux-x86_64":{"url":"https://localhost:8443/updates/Quorvantis-1.2.3.tar.gz","signature":"%s"}}}' \
  "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$(base64 -w0 "$updates/release.minisig")" > "$updates/update"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

"$dir/demo/olvex-demo-server" --port 8443 --extra-port 8444 --update-dir "$updates" &
pids+=($!)

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: no graphical session; running on a virtual display (Xvfb :77)"
  Xvfb :77 -screen 0 1280x1024x24 -nolisten tcp &
  pids+=($!)
  export DISPLAY=:77
  sleep 1
  ( sleep 8 && /usr/bin/python3 scripts/screenshot.py "$dir/screenshot.png" &&
      echo "demo: screenshot written to $dir/screenshot.png" ) &
fi
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="$(mktemp -d)"
  chmod 700 "$XDG_RUNTIME_DIR"
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec_app=(dbus-run-session -- "$dir/app/quorvantis")
else
  exec_app=("$dir/app/quorvantis")
fi
"${exec_app[@]}"
