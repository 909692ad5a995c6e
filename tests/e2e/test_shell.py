#!/usr/bin/python3
"""The app's shell, seen from outside: the window, the user agent, the menu and its keys,
single instance, closing, and the start-up failures."""

import os
import re
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

PAGES = Path(__file__).resolve().parent / "pages" / "shell"
USER_AGENT = ("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) "
              "OlvexNative/1.0.8")
HTTPS_FAILURE = "Failed to setup app: Native release requires a configured HTTPS deployment origin"


def is_load(path=None, navigation=None):
    def match(b):
        return (b.get("event") == "load" and (path is None or b.get("path") == path)
                and (navigation is None or b.get("navigation") == navigation))
    return match


def running_instances(exe: Path) -> list[int]:
    """Processes whose executable is ``exe``."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") == str(exe.resolve()):
                    found.append(int(entry))
            except OSError:
                pass
    return found


class ShellTest(unittest.TestCase):
    def start(self, session, **kw):
        app = session.start_app(**kw)
        first = session.wait_for_beacon(is_load("/"), 60)
        return app, first

    def test_start_page_opens_in_the_main_window_at_its_size(self):
        with harness.Session(PAGES) as s:
            app, load = self.start(s)
            self.assertEqual(load["href"], s.origin + "/")
            wid = app.window()
            x, y, w, h = app.geometry(wid)
            self.assertEqual((w, h), (1200, 800))
            # Centred on the 1280x1024 screen (no window manager places it for GTK).
            self.assertLessEqual(abs(x - (1280 - 1200) // 2), 1)
            self.assertLessEqual(abs(y - (1024 - 800) // 2), 1)
            hints = app.normal_hints(wid)
            self.assertEqual(hints.get("minimum"), (375, 600))
            self.assertNotIn("maximum", hints)
            # The web view fills the window under the menu bar.
            self.assertEqual(load["viewport"]["innerWidth"], 1200)
            self.assertLess(load["viewport"]["innerHeight"], 800)
            self.assertGreater(load["viewport"]["innerHeight"], 700)

    def test_every_request_of_the_web_view_carries_the_user_agent(self):
        # The demo site makes many kinds of request: the page, style sheet, scripts,
        # beacons (sent by the network process), and a frame of the second origin if the
        # app lets it load.
        with harness.Session() as s:
            s.start_app()
            s.wait_for_beacon(lambda b: b.get("event") == "load" and not b.get("frame"), 60)
            time.sleep(2)
            requests = s.requests()
            for path in ("/", "/style.css", "/common.js", "/index.js", "/__beacon"):
                self.assertIn(path, {r["path"] for r in requests if r["port"] == harness.PORT})
            wrong = [(r["port"], r["path"], r["userAgent"]) for r in requests if r["userAgent"] != USER_AGENT]
            self.assertEqual(wrong, [])

    def test_keys_and_clicks_move_the_page_reload_keeps_the_url(self):
        with harness.Session(PAGES) as s:
            app, load = self.start(s)
            mark = s.beacon_mark()
            app.click_rect(load["rects"]["to-page"], load["viewport"])
            page = s.wait_for_beacon(is_load("/page/?x=1"), 30, since=mark)
            self.assertEqual(page["href"], s.origin + "/page/?x=1#part")

            mark = s.beacon_mark()
            app.key("ctrl+r")
            again = s.wait_for_beacon(is_load(navigation="reload"), 30, since=mark)
            self.assertEqual(again["href"], page["href"])
            self.assertNotEqual(again["nonce"], page["nonce"])
            # The accelerator belongs to the window; the page sees the Control key at most.
            keys = [b["key"] for b in s.beacons(mark) if b.get("event") == "keydown"]
            self.assertEqual([k for k in keys if k != "Control"], [])

            mark = s.beacon_mark()
            app.key("ctrl+n")
            home = s.wait_for_beacon(is_load(), 30, since=mark)
            self.assertEqual(home["href"], s.origin + "/home")
            self.assertEqual(home["navigation"], "navigate")

    def test_help_website_hands_the_deployment_url_to_the_browser(self):
        with harness.Session(PAGES) as s:
            app, load = self.start(s)
            before = app.geometry()
            mark = s.beacon_mark()
            # F10 opens the menu bar at File; Left wraps round to the last menu, Help; Down
            # selects its first item, Website (tried on GTK 3 under Xvfb without a WM).
            app.key("F10")
            s.wait_until(lambda: len(s.x("search", "--onlyvisible", "--pid", str(app.pid), check=False).split()) > 1,
                         10, "the File menu to pop up")
            for key in ("Left", "Down", "Return"):
                time.sleep(0.4)
                s.x("key", key)
            url = s.wait_for_browser(lambda u: True)
            time.sleep(1)
            self.assertEqual(s.browser_urls(), [s.origin + "/"])
            self.assertEqual(url, s.origin + "/")
            self.assertTrue(app.alive())
            self.assertEqual(app.geometry(), before)
            self.assertEqual([b for b in s.beacons(mark) if b.get("event") == "load"], [])

    def test_a_second_launch_leaves_one_process_and_brings_the_window_forward(self):
        with harness.Session(PAGES) as s:
            app, _ = self.start(s)
            wid = app.window()
            _, other = s.other_window()
            s.focus(other)
            self.assertEqual(s.focused_window(), other)

            mark = s.beacon_mark()
            started = time.monotonic()
            second = s.run_app(cwd=s.tmp, timeout=30)
            self.assertEqual(second.returncode, 0, second.stderr)
            self.assertLess(time.monotonic() - started, 10)
            self.assertEqual(running_instances(s.paths["app_executable"]), [app.pid])
            s.wait_until(lambda: s.focused_window() == wid, 10, "the app window to take the focus")
            self.assertTrue(app.alive())
            # A launch without a link does not reload the page.
            time.sleep(0.5)
            self.assertEqual([b for b in s.beacons(mark) if b.get("event") == "load"], [])

    def test_closing_the_window_ends_the_process_and_its_web_processes(self):
        with harness.Session(PAGES) as s:
            app, _ = self.start(s)
            tree = app.processes()
            self.assertGreaterEqual(len(tree), 3, [p.name for p in tree])  # UI, web, network
            app.request_close()
            self.assertEqual(app.wait_exit(15), 0, app.stderr())
            s.wait_until(lambda: not any(os.path.exists(f"/proc/{p.pid}") for p in tree), 10,
                         "the web and network processes to end")

    def test_http_deployment_fails_with_the_exact_line_and_no_window(self):
        with harness.Session(PAGES) as s:
            app = s.start_app(exe=s.paths["app_http"])
            windows_seen = []
            while app.alive():
                windows_seen += app.windows()
                time.sleep(0.02)
            self.assertNotEqual(app.proc.returncode, 0)
            lines = [line for line in app.stderr().splitlines() if line.strip()]
            self.assertIn(HTTPS_FAILURE, lines)
            self.assertEqual(lines[-1], HTTPS_FAILURE)
            self.assertEqual(windows_seen, [])
            self.assertEqual(s.requests(), [])

    def test_without_a_session_bus_the_app_starts_alone_and_says_so_once(self):
        with harness.Session(PAGES) as s:
            dead = f"unix:path={s.tmp}/no-bus-here"
            app = s.start_app(env={"DBUS_SESSION_BUS_ADDRESS": dead})
            s.wait_for_beacon(is_load("/"), 60)
            app.window()
            self.assertTrue(app.alive())
            # The engine's sandboxed web process reports, in GLib's form, that its bus proxy has
            # no bus behind it; the app's own account of it is one line.
            lines = [line for line in app.stderr().splitlines() if line.strip()
                     and not re.match(r"\*\* \([^)]*\): WARNING \*\*: [0-9:.]+: Failed to connect to bus", line)]
            self.assertEqual(len(lines), 1, lines)


if __name__ == "__main__":
    unittest.main(verbosity=2)
