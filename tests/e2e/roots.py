#!/usr/bin/python3
"""Root file systems of other distributions for the end-to-end tests, built with mmdebstrap
and kept between runs outside the clone:

    roots.py build NAME...      builds the named roots that are not cached yet
    roots.py path NAME          prints the cached root's folder (fails if it is not built)

A root is cached as the folder ``<cache>/<name>-<hash>``, where the hash covers everything
that decides its contents (suite, variant, package list, mirror), so a changed list builds a
new root instead of reusing a stale one. The cache is ``$OLVEX_ROOTS_CACHE`` or
/var/cache/olvex-roots. A build goes to a temporary folder beside the final one and is renamed
into place only when mmdebstrap succeeded, so an interrupted build never leaves a root under the
final name; a lock file serialises builds of the same root by several test runs at once.

Building needs Debian's package mirror and root rights, which is why CTest builds the roots in
a set-up step outside the tests' private network namespace (tests/e2e/CMakeLists.txt).
"""

from __future__ import annotations

import fcntl
import hashlib
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

MIRROR = "http://deb.debian.org/debian"

# The libraries packaging/README.md leaves to the host, and nothing of the toolkit or the web
# engine: the C library, the C++ runtime, GL/EGL/GBM/DRM with Mesa's software driver, X11/XCB,
# the Wayland client libraries, fontconfig/FreeType/HarfBuzz, ALSA, zlib, expat, the CA
# certificates and one font. The essential variant adds only the base system (no apt, whose
# TLS library would otherwise come along).
HOST_ONLY = [
    "libc6", "libstdc++6", "libgcc-s1",
    "libgl1", "libglx0", "libglx-mesa0", "libegl1", "libegl-mesa0", "libgles2", "libgbm1",
    "libdrm2", "libgl1-mesa-dri", "libxshmfence1",
    "libx11-6", "libx11-xcb1", "libxcb1", "libxcb-shm0", "libxcb-render0", "libxau6",
    "libxdmcp6",
    "libwayland-client0", "libwayland-cursor0", "libwayland-egl1", "libwayland-server0",
    "libfontconfig1", "libfreetype6", "libharfbuzz0b", "fonts-dejavu-core",
    "libasound2t64", "zlib1g", "libexpat1", "ca-certificates",
]

ROOTS = {
    # Debian 13 with only what the AppImage expects from the host.
    "trixie-host-only": {"suite": "trixie", "variant": "essential", "include": HOST_ONLY},
    # Debian 11, whose C library (2.31) is older than the one the AppImage is built against.
    "bullseye-minbase": {"suite": "bullseye", "variant": "minbase", "include": []},
}


def cache_dir() -> Path:
    return Path(os.environ.get("OLVEX_ROOTS_CACHE", "/var/cache/olvex-roots"))


def root_key(name: str) -> str:
    spec = ROOTS[name]
    text = "\n".join([spec["suite"], spec["variant"], MIRROR, *sorted(spec["include"])])
    return f"{name}-{hashlib.sha256(text.encode()).hexdigest()[:12]}"


def root_path(name: str) -> Path:
    return cache_dir() / root_key(name)


def build(name: str) -> Path:
    """Builds the root unless the cache holds it; returns its folder."""
    final = root_path(name)
    cache = cache_dir()
    cache.mkdir(parents=True, exist_ok=True)
    with open(cache / f"{root_key(name)}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if final.is_dir():
            return final
        spec = ROOTS[name]
        partial = cache / f"{root_key(name)}.partial-{os.getpid()}"
        shutil.rmtree(partial, ignore_errors=True)
        argv = ["mmdebstrap", "--quiet", f"--variant={spec['variant']}", "--mode=root",
                "--format=directory"]
        if spec["include"]:
            argv.append("--include=" + ",".join(spec["include"]))
        argv += [spec["suite"], str(partial), MIRROR]
        started = time.monotonic()
        done = subprocess.run(argv)
        if done.returncode != 0:
            shutil.rmtree(partial, ignore_errors=True)
            raise SystemExit(f"roots: mmdebstrap failed for {name} (status {done.returncode})")
        # Leftovers of earlier package lists of the same root are replaced by this one.
        for old in cache.glob(f"{name}-*"):
            if old.is_dir() and old != partial and ".partial-" not in old.name:
                shutil.rmtree(old, ignore_errors=True)
        os.rename(partial, final)
        print(f"roots: built {final} in {time.monotonic() - started:.0f} s", file=sys.stderr)
        return final


def main(argv: list[str]) -> int:
    if len(argv) < 2 or argv[0] not in ("build", "path") or any(n not in ROOTS for n in argv[1:]):
        print(__doc__, file=sys.stderr)
        print(f"roots: known roots: {', '.join(ROOTS)}", file=sys.stderr)
        return 2
    if argv[0] == "build":
        for name in argv[1:]:
            print(build(name))
        return 0
    path = root_path(argv[1])
    if not path.is_dir():
        print(f"roots: {argv[1]} is not built; run: roots.py build {argv[1]}", file=sys.stderr)
        return 1
    print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
