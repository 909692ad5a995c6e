#!/usr/bin/python3
"""The app in a Wayland session without an X display: a headless weston compositor of the test's
own, WAYLAND_DISPLAY set and DISPLAY unset. The window maps (the engine makes the page visible
only then), the page loads, the bridge answers, a second launch with an olvex: link navigates the
first window and hands it its activation, and the renderer switch follows the Wayland rules."""

import os
import subprocess
import sys
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE / "pages" / "downloads"))
import driver  # noqa: E402
import harness  # noqa: E402
import test_appimage  # noqa: E402

PAGES = HERE / "pages" / "downloads"
SOCKET = "wayland-olvex"


def start_weston(s: harness.Session) -> str:
    """Starts weston's headless backend on a socket in the session's runtime folder."""
    s._spawn(["weston", "--backend=headless-backend.so", f"--socket={SOCKET}", "--idle-time=0",
              "--width=1280", "--height=1024"], "weston")
    runtime = Path(s.env["XDG_RUNTIME_DIR"])
    harness.wait_until(lambda: (runtime / SOCKET).exists(), 20, "the weston socket")
    return SOCKET


def protocols(s: harness.Session, env: dict) -> set[str]:
    out = subprocess.run(["wayland-info"], env=s.app_env(env), capture_output=True, text=True,
                         timeout=20).stdout
    return {line.split("'")[1] for line in out.splitlines() if "interface: '" in line}


def environ(pid: int) -> dict[str, str]:
    with open(f"/proc/{pid}/environ", "rb") as f:
        pairs = [e.split(b"=", 1) for e in f.read().split(b"\0") if b"=" in e]
    return {k.decode(errors="replace"): v.decode(errors="replace") for k, v in pairs}


def x11_connections(pid: int) -> list[str]:
    """Sockets of the X server among a process's open files (abstract or path sockets)."""
    with open("/proc/net/unix") as f:
        x_inodes = {line.split()[6] for line in f if "X11-unix" in line}
    found = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:[") and target[8:-1] in x_inodes:
            found.append(target)
    return found


class WaylandTest(unittest.TestCase):
    def test_wayland_session_without_x(self):
        # dmabuf=True: the harness leaves the renderer switch alone, so that what the app
        # decides for a Wayland session shows.
        with harness.Session(server=False, dmabuf=True) as s:
            display = start_weston(s)
            env = {"DISPLAY": None, "XAUTHORITY": None, "WAYLAND_DISPLAY": display}
            offered = protocols(s, env)
            self.assertIn("xdg_wm_base", offered)
            site = driver.build_site(s, PAGES)
            app = s.start_app(env=env)
            page = driver.PageDriver(s, site)
            load = page.wait_ready("/")
            self.assertEqual(load["href"], s.origin + "/")
            # Mapped: the page becomes visible only once the window is on the screen.
            s.wait_until(lambda: load.get("visibility") == "visible" or
                         any(b.get("visibility") == "visible" for b in page.records("visibility")),
                         20, "the page to be visible")
            self.assertEqual(page.invoke("install_kind")["ok"], True)
            self.assertEqual(x11_connections(app.pid), [])

            # No NVIDIA driver here, and not the AppImage's own engine: under Wayland the
            # renderer switch is set for the engine's processes only because GL here is a
            # software rasterizer (no GPU device node).
            webs = s.wait_until(lambda: [p for p in app.processes() if "WebKitWebProcess" in p.cmdline],
                                30, "a web process")
            expected = "1" if not os.path.exists("/dev/dri") else None
            self.assertNotIn("WEBKIT_DISABLE_DMABUF_RENDERER", environ(app.pid))
            self.assertEqual(environ(webs[0].pid).get("WEBKIT_DISABLE_DMABUF_RENDERER"), expected)

            # A second launch hands its link to the first window, which navigates there; with
            # xdg-activation on offer the launch's activation token goes with it.
            launch = s.run_app(args=["olvex:/?from=wayland"], env=env, cwd=s.tmp)
            self.assertEqual(launch.returncode, 0, launch.stderr)
            page.wait_ready("/?from=wayland")
            self.assertTrue(app.alive())
            if "xdg_activation_v1" in offered:
                s.wait_until(lambda: page.records("focus"), 10, "the window to be activated")
            self.assertNotIn("Gtk-WARNING", app.stderr())
            self.assertNotIn("cannot open display", app.stderr())

    def test_bundled_engine_under_wayland(self):
        """The AppImage on its own engine copy in a Wayland session: the renderer switch is set,
        whatever the session, and the page loads with the bundled helpers."""
        root = test_appimage.appdir()
        with harness.Session(server=False, dmabuf=True) as s:
            # The AppImage gets a runtime folder of its own (see test_appimage.py), so the
            # compositor's socket is named by its full path.
            display = str(Path(s.env["XDG_RUNTIME_DIR"]) / start_weston(s))
            image = s.tmp / "Quorvantis.AppImage"
            image.touch()
            site = driver.build_site(s, PAGES)
            app = s.start_app(exe=root / "AppRun", env={
                "DISPLAY": None, "XAUTHORITY": None, "WAYLAND_DISPLAY": display,
                "APPIMAGE": str(image), "OLVEX_APPIMAGE_BUNDLED_WEBKIT": "1",
                "XDG_RUNTIME_DIR": str(test_appimage.short_runtime_dir(s))})
            page = driver.PageDriver(s, site)
            page.wait_ready("/")
            self.assertEqual(page.invoke("install_kind"), {"ok": True, "value": "appimage"})
            self.assertEqual(x11_connections(app.pid), [])
            webs = s.wait_until(lambda: [p for p in app.processes() if "WebKitWebProcess" in p.cmdline],
                                30, "a web process")
            self.assertEqual(environ(webs[0].pid).get("WEBKIT_DISABLE_DMABUF_RENDERER"), "1")
            self.assertEqual(os.readlink(f"/proc/{webs[0].pid}/exe"),
                             str(root / "usr/lib/webkit2gtk-4.1/WebKitWebProcess"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
