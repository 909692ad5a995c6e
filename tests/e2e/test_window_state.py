#!/usr/bin/python3
"""The window comes back as the user left it (size, maximised, full screen, zoom), and a broken
state file changes nothing."""

import ctypes
import json
import subprocess
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent / "pages" / "downloads"))
import driver  # noqa: E402
import harness  # noqa: E402
import test_wayland  # noqa: E402

PAGES = Path(__file__).resolve().parent / "pages" / "winstate"
DRIVER_PAGES = Path(__file__).resolve().parent / "pages" / "downloads"
APP_ID = "co.quorvantis.desktop"
STATE_LINE = "Ignoring the saved window state"


def state_path(s) -> Path:
    return Path(s.env["XDG_STATE_HOME"]) / APP_ID / "window-state.json"


def saved(s) -> dict | None:
    try:
        return json.loads(state_path(s).read_text())
    except (OSError, ValueError):
        return None


def wait_saved(s, predicate, what, timeout=20) -> dict:
    return harness.wait_until(lambda: (lambda v: v if v and predicate(v) else None)(saved(s)),
                              timeout, what)


def is_load(b):
    return b.get("event") == "load"


def start(s, env=None):
    mark = s.beacon_mark()
    app = s.start_app(env=env)
    load = s.wait_for_beacon(is_load, 60, since=mark)
    app.window()
    return app, load


def close(app):
    app.request_close()
    app.wait_exit(30)


def content_size(state: dict) -> tuple[int, int]:
    return state["width"], state["height"]


def wm_state(s, wid: int) -> str:
    return subprocess.run(["xprop", "-id", str(wid), "_NET_WM_STATE"], env=s.env,
                                  capture_output=True, text=True).stdout


def change_wm_state(s, wid: int, add: bool, *atoms: str):
    """Asks the window manager to add or remove states of a window, as a desktop's own
    maximise button or full-screen key does (a _NET_WM_STATE client message to the root)."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(s.display.encode())
    try:
        event = harness._XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.send_event = 1
        event.xclient.window = wid
        event.xclient.message_type = x11.XInternAtom(dpy, b"_NET_WM_STATE", 0)
        event.xclient.format = 32
        event.xclient.data[0] = 1 if add else 0
        event.xclient.data[1] = x11.XInternAtom(dpy, atoms[0].encode(), 0)
        event.xclient.data[2] = x11.XInternAtom(dpy, atoms[1].encode(), 0) if len(atoms) > 1 else 0
        event.xclient.data[3] = 1  # a normal application asks
        mask = (1 << 19) | (1 << 20)  # SubstructureNotify | SubstructureRedirect
        x11.XSendEvent(dpy, x11.XDefaultRootWindow(dpy), 0, mask, ctypes.byref(event))
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)


def start_window_manager(s):
    """A real window manager on the test display: maximising and full screen are its work."""
    proc = s._spawn(["openbox", "--sm-disable"], "openbox")
    harness.wait_until(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in subprocess.run(
        ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=s.env, capture_output=True,
        text=True).stdout, 15, "the window manager")
    return proc


class WindowStateTest(unittest.TestCase):
    def test_size_comes_back_and_never_grows(self):
        # Bare, and with a window manager that puts a frame of its own around the window: the
        # frame is never part of the saved size.
        for window_manager in (False, True):
            with self.subTest(window_manager=window_manager), harness.Session(PAGES) as s:
                if window_manager:
                    start_window_manager(s)
                app, _ = start(s)
                self.assertIsNone(saved(s), "nothing is written before anything changed")
                wid = app.window()
                # A burst of resizes, as a drag on the window's edge makes them, is written once.
                inodes = set()
                for step in range(10):
                    s.x("windowsize", str(wid), str(1000 - 10 * step), str(760 - 6 * step))
                    time.sleep(0.03)
                    if state_path(s).exists():
                        inodes.add(state_path(s).stat().st_ino)
                self.assertEqual(app.geometry(wid)[2:], (910, 706))
                first = wait_saved(s, lambda v: v["width"] < 1200, "the new size saved")
                deadline = time.monotonic() + 1.5
                while time.monotonic() < deadline:
                    inodes.add(state_path(s).stat().st_ino)
                    time.sleep(0.01)
                self.assertEqual(len(inodes), 1, "one write for the whole burst")
                self.assertEqual(first, {"width": 910, "height": 706, "maximized": False,
                                         "fullscreen": False, "zoom": 1.0})
                close(app)
                for restart in range(3):
                    app, _ = start(s)
                    self.assertEqual(app.geometry()[2:], (910, 706), f"start {restart + 2}")
                    close(app)
                    self.assertEqual(saved(s), first, f"saved state after start {restart + 2}")
                self.assertEqual(app.stderr().count(STATE_LINE), 0)

    def test_size_never_grows_by_the_toolkits_shadows(self):
        # Under Wayland the toolkit draws the decorations itself, with shadows outside the
        # content. A restart through the process module ends the app as a quit does, so the
        # state is written at each shutdown.
        with harness.Session(server=False, dmabuf=True) as s:
            env = {"DISPLAY": None, "XAUTHORITY": None,
                   "WAYLAND_DISPLAY": test_wayland.start_weston(s)}
            path = state_path(s)
            path.parent.mkdir(parents=True)
            # Narrower than the window's minimum: the start makes it fit, and the shutdown then
            # writes what the window had.
            path.write_text(json.dumps({"width": 300, "height": 700, "maximized": False,
                                        "fullscreen": False, "zoom": 1.0}))
            site = driver.build_site(s, DRIVER_PAGES)
            app = s.start_app(env=env)
            page = driver.PageDriver(s, site)
            page.wait_ready("/")
            expected = {"width": 375, "height": 700, "maximized": False, "fullscreen": False,
                        "zoom": 1.0}
            for restart in range(3):
                page.send("invoke", command="plugin:process|restart", args={})
                page.wait_ready("/")
                self.assertEqual(saved(s), expected, f"after restart {restart + 1}")
            self.assertNotIn(STATE_LINE, app.stderr())

    def test_maximised_and_full_screen_come_back(self):
        # Maximised through the window manager (its button sends this message); full screen
        # through the app's own key.
        maximise = ("_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ")
        cases = [
            ("maximised", maximise, "maximized",
             lambda s, app, on: change_wm_state(s, app.window(), on, *maximise)),
            ("full screen", ("_NET_WM_STATE_FULLSCREEN",), "fullscreen",
             lambda s, app, on: app.key("F11")),
        ]
        for name, atoms, key, switch in cases:
            with self.subTest(name), harness.Session(PAGES) as s:
                start_window_manager(s)
                app, _ = start(s)
                wid = app.window()
                switch(s, app, True)
                harness.wait_until(lambda: atoms[0] in wm_state(s, wid), 15, f"{name} window")
                state = wait_saved(s, lambda v: v[key], f"{name} saved")
                # The size kept is the one the window returns to, not the monitor's.
                self.assertEqual(content_size(state), (1200, 800))
                close(app)
                self.assertTrue(saved(s)[key])

                app, _ = start(s)
                wid = app.window()
                harness.wait_until(lambda: all(a in wm_state(s, wid) for a in atoms), 15,
                                   f"{name} again after the restart")
                # The window manager gives it the screen, less the panel it may keep for
                # itself when maximised.
                _, _, w, h = app.geometry(wid)
                self.assertGreaterEqual(w, 1200 if key == "maximized" else 1280)
                self.assertGreater(h, 800)
                switch(s, app, False)
                harness.wait_until(lambda: atoms[0] not in wm_state(s, wid), 15, f"not {name}")
                wait_saved(s, lambda v: not v[key], f"not {name} saved")
                close(app)
                self.assertEqual(content_size(saved(s)), (1200, 800))

    def test_zoom_comes_back(self):
        # The page's viewport shows the zoom: 1200 window pixels are 1200 / zoom CSS pixels.
        def zoom_of(load):
            return 1200 / load["viewport"]["innerWidth"]

        with harness.Session(PAGES) as s:
            app, load = start(s)
            self.assertAlmostEqual(zoom_of(load), 1.0, places=2)
            app.key("ctrl+plus")
            app.key("ctrl+plus")
            wait_saved(s, lambda v: v["zoom"] == 1.25, "the zoom saved")
            close(app)
            app, load = start(s)
            self.assertAlmostEqual(zoom_of(load), 1.25, places=2)
            app.key("ctrl+0")
            wait_saved(s, lambda v: v["zoom"] == 1.0, "the reset zoom saved")
            close(app)
            _, load = start(s)
            self.assertAlmostEqual(zoom_of(load), 1.0, places=2)

    def test_a_broken_state_file_changes_nothing(self):
        cases = [
            ("corrupt", b'{"width": 900, "height": 7'),
            ("binary", b"\x89PNG\r\n\x1a\n\x00\x00"),
            ("foreign", b'{"theme": "dark", "recent": ["/tmp/a"]}'),
            ("hostile size", b'{"width": -5, "height": 99999999, "maximized": false, '
                             b'"fullscreen": false, "zoom": 1}'),
        ]
        for name, content in cases:
            with self.subTest(name), harness.Session(PAGES) as s:
                path = state_path(s)
                path.parent.mkdir(parents=True)
                path.write_bytes(content)
                app, load = start(s)
                self.assertEqual(app.geometry()[2:], (1200, 800))
                self.assertEqual(load["viewport"]["innerWidth"], 1200)
                close(app)
                lines = [line for line in app.stderr().splitlines() if STATE_LINE in line]
                self.assertEqual(len(lines), 1, app.stderr())
                self.assertIn(str(path), lines[0])
                # The next close replaced it with a good one.
                self.assertEqual(content_size(saved(s)), (1200, 800))

    def test_a_larger_saved_size_fits_the_monitor(self):
        with harness.Session(PAGES) as s:
            path = state_path(s)
            path.parent.mkdir(parents=True)
            path.write_text(json.dumps({"width": 2560, "height": 1440, "maximized": False,
                                        "fullscreen": False, "zoom": 1.0}))
            app, _ = start(s)
            self.assertEqual(app.geometry()[2:], (1280, 1024))  # the whole test screen
            close(app)
            self.assertEqual(content_size(saved(s)), (1280, 1024))
            self.assertNotIn(STATE_LINE, app.stderr())


if __name__ == "__main__":
    unittest.main()
