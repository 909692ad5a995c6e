#!/usr/bin/python3
"""The app started as an AppImage would start it, through the AppDir's launcher: the choice of
the engine stack (probe, relaunch on the system's WebKitGTK, the bundled copy on request, a probe
that hangs), the renderer switch, the registration with the desktop, and the executable's link
line that all of this rests on."""

import os
import re
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

PAGES = Path(__file__).resolve().parent / "pages" / "shell"
PROBE_FLAG = "--olvex-probe-system-webkit"
SYSTEM_LINE = re.compile(
    r"^AppImage: using the system's WebKitGTK \((/[^)]*)\); "
    r"OLVEX_APPIMAGE_BUNDLED_WEBKIT=1 uses the bundled one$", re.M)
FORCED_LINE = "AppImage: using the bundled WebKitGTK (OLVEX_APPIMAGE_BUNDLED_WEBKIT is set)"
PROBE_FAILED_LINE = "AppImage: using the bundled WebKitGTK (the system's WebKitGTK did not load for this app)"
REQUIRED_NEEDED = [
    "libwebkit2gtk-4.1.so.0", "libjavascriptcoregtk-4.1.so.0", "libgtk-3.so.0",
    "libsoup-3.0.so.0", "libgdk-3.so.0", "libgdk_pixbuf-2.0.so.0", "libcairo.so.2",
    "libgobject-2.0.so.0", "libglib-2.0.so.0", "libgio-2.0.so.0", "libdbus-1.so.3",
]

# A library that makes the probe hang, as a broken system library could while it loads: its
# constructor sleeps, but only in a process started with the probe flag.
HANG_SOURCE = r"""
#include <stdio.h>
#include <string.h>
#include <unistd.h>
__attribute__((constructor)) static void hang_in_probe(void) {
    char buf[4096] = {0};
    FILE* f = fopen("/proc/self/cmdline", "rb");
    if (!f) return;
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    for (size_t i = 0; i < n; i += strlen(buf + i) + 1)
        if (strcmp(buf + i, "--olvex-probe-system-webkit") == 0) sleep(120);
}
"""


def appdir() -> Path:
    """Builds the AppDir (a no-op when it is up to date) and returns its path. OLVEX_APPDIR names
    an AppDir that is already laid out, and then nothing is built."""
    if os.environ.get("OLVEX_APPDIR"):
        return Path(os.environ["OLVEX_APPDIR"])
    build = harness.paths()["build"]
    subprocess.run(["cmake", "--build", str(build), "--target", "appdir"], check=True,
                   stdout=subprocess.DEVNULL, timeout=900)
    path = build / "packaging" / "AppDir"
    assert (path / "AppRun").exists(), path
    return path


def mapped_webkit(pid: int) -> list[str]:
    with open(f"/proc/{pid}/maps") as f:
        return sorted({line.split()[5] for line in f
                       if len(line.split()) >= 6 and "libwebkit2gtk-4.1.so" in line.split()[5]})


def environ(pid: int) -> dict[str, str]:
    with open(f"/proc/{pid}/environ", "rb") as f:
        pairs = [e.split(b"=", 1) for e in f.read().split(b"\0") if b"=" in e]
    return {k.decode(errors="replace"): v.decode(errors="replace") for k, v in pairs}


def web_processes(app: harness.App) -> list[harness.Proc]:
    return [p for p in app.processes() if "WebKitWebProcess" in p.cmdline]


def is_load(b: dict) -> bool:
    return b.get("event") == "load"


class ProbeModeTest(unittest.TestCase):
    """The executable as its own probe, without a display."""

    def test_exit_status_says_where_webkit_came_from(self):
        root = appdir()
        exe = root / "usr" / "bin" / "quorvantis"
        base = {k: v for k, v in os.environ.items()
                if k not in ("APPDIR", "LD_LIBRARY_PATH", "APPIMAGE")}
        cases = [
            ("AppDir copy through the run path", {"APPDIR": str(root)}, 3),
            ("system copy through LD_LIBRARY_PATH",
             {"APPDIR": str(root), "LD_LIBRARY_PATH": "/usr/lib/x86_64-linux-gnu:/lib/x86_64-linux-gnu"}, 0),
            ("no APPDIR", {}, 3),
            ("empty APPDIR", {"APPDIR": ""}, 3),
        ]
        for name, extra, status in cases:
            with self.subTest(name):
                done = subprocess.run([str(exe), PROBE_FLAG], env={**base, **extra},
                                      capture_output=True, timeout=30)
                self.assertEqual(done.returncode, status)
                self.assertEqual(done.stdout + done.stderr, b"")


class LinkLineTest(unittest.TestCase):
    def test_needed_libraries_and_run_path(self):
        for exe in (harness.paths()["app"], appdir() / "usr" / "bin" / "quorvantis"):
            with self.subTest(str(exe)):
                out = subprocess.run(["readelf", "-d", str(exe)], capture_output=True, text=True,
                                     check=True).stdout
                needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)
                for lib in REQUIRED_NEEDED:
                    self.assertIn(lib, needed)
                self.assertRegex(out, r"\(RUNPATH\)\s+Library runpath: \[\$ORIGIN/\.\./lib\]")


class AppImageTest(unittest.TestCase):
    def setUp(self):
        self.root = appdir()

    def launch(self, s: harness.Session, env: dict | None = None) -> harness.App:
        # A stand-in for the image file: the launcher exports its path as APPIMAGE.
        image = s.tmp / "Quorvantis Co.AppImage"
        image.touch()
        return s.start_app(exe=self.root / "AppRun", env={"APPIMAGE": str(image), **(env or {})})

    def test_relaunches_on_the_system_webkit(self):
        with harness.Session(PAGES, dmabuf=True) as s:
            app = self.launch(s)
            s.wait_for_beacon(is_load, 60)
            match = harness.wait_until(lambda: SYSTEM_LINE.search(app.stderr()), 10, "system line")
            dirs = match.group(1).split(", ")
            self.assertTrue(any(Path(d, "libwebkit2gtk-4.1.so.0").exists() for d in dirs), dirs)
            self.assertNotIn("using the bundled WebKitGTK", app.stderr())
            # Same process identity after the image replacement, now on the system's copy.
            maps = mapped_webkit(app.pid)
            self.assertTrue(maps)
            self.assertFalse(any(m.startswith(str(self.root) + "/") for m in maps), maps)
            # Nothing the app starts inherits the marker or the AppDir's library directory; the
            # relaunch on the system stack leaves the renderer switch alone (no NVIDIA here).
            webs = harness.wait_until(lambda: web_processes(app), 30, "a web process")
            env = environ(webs[0].pid)
            self.assertNotIn("OLVEX_APPIMAGE_STACK", env)
            self.assertNotIn(str(self.root), env.get("LD_LIBRARY_PATH", ""))
            self.assertEqual(env.get("LD_LIBRARY_PATH", "").split(":")[0], dirs[0])
            self.assertNotIn("WEBKIT_DISABLE_DMABUF_RENDERER", env)
            self.assertEqual(env.get("APPDIR"), str(self.root))

    def test_bundled_webkit_on_request(self):
        with harness.Session(PAGES, dmabuf=True) as s:
            app = self.launch(s, {"OLVEX_APPIMAGE_BUNDLED_WEBKIT": "1"})
            s.wait_for_beacon(is_load, 60)
            self.assertIn(FORCED_LINE + "\n", app.stderr())
            self.assertIsNone(SYSTEM_LINE.search(app.stderr()))
            maps = mapped_webkit(app.pid)
            self.assertTrue(maps)
            self.assertTrue(all(m.startswith(str(self.root) + "/usr/lib/") for m in maps), maps)
            # The switch is set in the process environment, which the engine's processes inherit.
            webs = harness.wait_until(lambda: web_processes(app), 30, "a web process")
            self.assertEqual(environ(webs[0].pid).get("WEBKIT_DISABLE_DMABUF_RENDERER"), "1")
            # The web process runs on the same engine copy as the window.
            web_maps = mapped_webkit(webs[0].pid)
            self.assertTrue(web_maps)
            self.assertTrue(all(m.startswith(str(self.root) + "/usr/lib/") for m in web_maps),
                            web_maps)

    def test_hanging_probe_is_killed_after_ten_seconds(self):
        with harness.Session(PAGES) as s:
            hang = s.tmp / "libhang.so"
            src = s.tmp / "hang.c"
            src.write_text(HANG_SOURCE)
            subprocess.run(["cc", "-shared", "-fPIC", "-o", str(hang), str(src)], check=True)
            started = time.monotonic()
            # A sanitizer build insists on coming first in the library list; the preloaded
            # library is not instrumented, which is fine for this test.
            asan = os.environ.get("ASAN_OPTIONS", "")
            app = self.launch(s, {"LD_PRELOAD": str(hang),
                                  "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"})
            harness.wait_until(lambda: PROBE_FAILED_LINE in app.stderr(), 30, "the probe failure")
            elapsed = time.monotonic() - started
            self.assertGreaterEqual(elapsed, 10)
            self.assertLess(elapsed, 20)
            # The probe is gone, not left sleeping, and the app goes on with its own copy.
            probes = [p for p in harness._all_processes() if PROBE_FLAG in p.cmdline]
            self.assertEqual(probes, [])
            s.wait_for_beacon(is_load, 60)
            self.assertTrue(all(m.startswith(str(self.root) + "/") for m in mapped_webkit(app.pid)))

    def test_registration_with_the_desktop(self):
        with harness.Session(PAGES) as s:
            data = Path(s.env["XDG_DATA_HOME"])
            config = Path(s.env["XDG_CONFIG_HOME"])
            # The real tools, behind wrappers that log each call.
            tools = s.tmp / "tools"
            tools.mkdir()
            calls = s.tmp / "tool-calls.log"
            for tool in ("update-desktop-database", "xdg-mime"):
                real = subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True,
                                      text=True, check=True).stdout.strip()
                wrapper = tools / tool
                wrapper.write_text(f'#!/bin/sh\necho "{tool} $*" >> "{calls}"\nexec "{real}" "$@"\n')
                wrapper.chmod(0o755)
            path = f"{tools}:{s.env.get('PATH', '/usr/bin:/bin')}"
            image = s.tmp / "Quorvantis Co.AppImage"

            app = self.launch(s, {"PATH": path})
            s.wait_for_beacon(is_load, 60)
            entry = data / "applications" / "quorvantis.desktop"

            def query():
                done = subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/olvex"],
                                      env=s.app_env(), capture_output=True, text=True)
                return done.stdout.strip() == "quorvantis.desktop"

            harness.wait_until(query, 30, "xdg-mime to name the app's desktop file")
            self.assertEqual(entry.read_text(), (
                "[Desktop Entry]\n"
                "Type=Application\n"
                "Name=Quorvantis Co.\n"
                "Comment=Quorvantis Co.\n"
                f'Exec="{image}" %u\n'
                "Icon=quorvantis\n"
                "Terminal=false\n"
                "Categories=Network;\n"
                "StartupWMClass=quorvantis\n"
                "MimeType=x-scheme-handler/olvex;\n"))
            sizes = sorted(p.name for p in (data / "icons" / "hicolor").iterdir())
            self.assertEqual(sizes, ["128x128", "256x256", "32x32", "512x512"])
            for size in sizes:
                self.assertEqual((data / "icons/hicolor" / size / "apps/quorvantis.png").read_bytes(),
                                 (self.root / "usr/share/icons/hicolor" / size / "apps/quorvantis.png").read_bytes())
            self.assertTrue((data / "applications" / "mimeinfo.cache").exists())
            self.assertEqual(calls.read_text().splitlines(), [
                f"update-desktop-database {data}/applications",
                "xdg-mime default quorvantis.desktop x-scheme-handler/olvex",
            ])
            self.assertNotIn("Could not register", app.stderr())
            app.terminate()

            # Second start with nothing changed: nothing is written and no tool runs.
            def snapshot():
                files = {}
                for base in (data, config):
                    for p in base.rglob("*"):
                        if p.is_file():
                            st = p.stat()
                            files[str(p)] = (st.st_mtime_ns, st.st_ino, st.st_size)
                return files

            before = snapshot()
            calls.write_text("")
            mark = s.beacon_mark()
            app = self.launch(s, {"PATH": path})
            s.wait_for_beacon(is_load, 60, since=mark)
            time.sleep(2)  # Room for a registration thread that should do nothing.
            self.assertEqual(calls.read_text(), "")
            after = snapshot()
            changed = {k for k in before.keys() | after.keys() if before.get(k) != after.get(k)}
            # WebKit keeps its own caches and storage under the data directory; only those move.
            changed = {k for k in changed if "/applications/" in k or "/icons/" in k
                       or k.endswith("mimeapps.list")}
            self.assertEqual(changed, set())


if __name__ == "__main__":
    unittest.main(verbosity=2)
