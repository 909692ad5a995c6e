#!/usr/bin/python3
"""What a user expects of a window without browser chrome: back and forward by keys and by
the mouse's side buttons, page zoom, find in page and printing, all with trusted input, and
a site's own keys left to the site."""

import re
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

PAGES = Path(__file__).resolve().parent / "pages" / "browsing"
# "quokka" on the start page, whatever its case and also inside "quokkas"; not in
# "quok", "kka" or "quo-kka".
MATCHES = 5


def is_show(path):
    return lambda b: b.get("event") == "show" and b.get("path") == path


def is_resize(b):
    return b.get("event") == "resize"


class BrowsingTest(unittest.TestCase):
    def start(self, s, **kw):
        app = s.start_app(**kw)
        shown = s.wait_for_beacon(is_show("/"), 60)
        return app, shown

    def follow(self, s, app, shown, link, path):
        mark = s.beacon_mark()
        app.click_rect(shown["rects"][link], shown["viewport"])
        return s.wait_for_beacon(is_show(path), 30, since=mark)

    def test_back_and_forward_by_keys_and_by_mouse_buttons(self):
        with harness.Session(PAGES) as s:
            app, start = self.start(s)
            second = self.follow(s, app, start, "to-second", "/second/")
            # A point on the page where a click does nothing but the side button's.
            text = second["rects"]["text"]
            for press, path in ((lambda: app.key("alt+Left"), "/"),
                                (lambda: app.key("alt+Right"), "/second/"),
                                (lambda: app.click_rect(text, second["viewport"], button=8), "/"),
                                (lambda: app.click_rect(text, second["viewport"], button=9), "/second/")):
                mark = s.beacon_mark()
                press()
                s.wait_for_beacon(is_show(path), 30, since=mark)
                # One step per press, not two.
                time.sleep(0.5)
                shows = [b["path"] for b in s.beacons(mark) if b.get("event") == "show"]
                self.assertEqual(shows, [path])

    def test_zoom_keys_and_ctrl_scroll_change_the_width_the_page_sees(self):
        with harness.Session(PAGES) as s:
            app, start = self.start(s)
            self.assertEqual(start["viewport"]["innerWidth"], 1200)
            expected = [("ctrl+plus", 1200 / 1.1), ("ctrl+plus", 1200 / 1.25), ("ctrl+0", 1200),
                        ("ctrl+minus", 1200 / 0.9), ("ctrl+equal", 1200)]
            for key, width in expected:
                mark = s.beacon_mark()
                app.key(key)
                resize = s.wait_for_beacon(is_resize, 30, since=mark)
                self.assertAlmostEqual(resize["viewport"]["innerWidth"], width, delta=1, msg=key)
            # Ctrl with the wheel: up zooms in, down zooms out.
            x, y = app.screen_point(start["rects"]["print"], start["viewport"])
            s.x("mousemove", "--sync", str(x), str(y + 80))
            for button, width in (("4", 1200 / 1.1), ("5", 1200)):
                mark = s.beacon_mark()
                s.x("keydown", "ctrl")
                s.x("click", button)
                s.x("keyup", "ctrl")
                resize = s.wait_for_beacon(is_resize, 30, since=mark)
                self.assertAlmostEqual(resize["viewport"]["innerWidth"], width, delta=1, msg=button)

    def test_find_bar_counts_the_matches_and_escape_closes_it(self):
        with harness.Session(PAGES) as s:
            s.start_accessibility()
            app, _ = self.start(s, env={"NO_AT_BRIDGE": None})

            def entry_showing():
                return any(w["role"] == "text" and w["showing"] for w in s.accessible_widgets(app.pid))

            def count_label():
                for w in s.accessible_widgets(app.pid):
                    if w["role"] == "label" and w["showing"] and re.search(r"match", w["name"] or ""):
                        return w["name"]
                return None

            # The bar is built when it is first opened, not at start-up.
            self.assertFalse(any(w["role"] == "text" for w in s.accessible_widgets(app.pid)))
            app.key("ctrl+f")
            s.wait_until(entry_showing, 30, "the find bar to show")
            s.x("type", "--delay", "30", "quokka")
            s.wait_until(lambda: count_label() == f"{MATCHES} matches", 30,
                         f"the bar to report {MATCHES} matches")
            s.x("key", "Return")
            s.x("key", "shift+Return")
            s.x("key", "F3")
            time.sleep(0.5)
            self.assertEqual(count_label(), f"{MATCHES} matches")
            s.x("key", "BackSpace")
            s.x("type", "--delay", "30", "x")
            s.wait_until(lambda: count_label() == "No matches", 30, "the bar to report no match")
            s.x("key", "Escape")
            s.wait_until(lambda: not entry_showing(), 30, "the find bar to close")
            self.assertTrue(app.alive())

    def test_f3_opens_the_find_bar_that_was_never_built(self):
        with harness.Session(PAGES) as s:
            s.start_accessibility()
            app, _ = self.start(s, env={"NO_AT_BRIDGE": None})
            self.assertFalse(any(w["role"] == "text" for w in s.accessible_widgets(app.pid)))
            app.key("F3")
            s.wait_until(lambda: any(w["role"] == "text" and w["showing"]
                                     for w in s.accessible_widgets(app.pid)), 30, "the find bar to show")
            s.x("type", "--delay", "30", "quokka")
            s.wait_until(lambda: any(w["role"] == "label" and w["showing"] and w["name"] == f"{MATCHES} matches"
                                     for w in s.accessible_widgets(app.pid)), 30,
                         f"the bar to report {MATCHES} matches")

    def test_a_page_that_handles_ctrl_f_itself_keeps_it(self):
        with harness.Session(PAGES) as s:
            s.start_accessibility()
            app, start = self.start(s, env={"NO_AT_BRIDGE": None})
            self.follow(s, app, start, "to-keys", "/keys/")
            mark = s.beacon_mark()
            app.key("ctrl+f")
            s.wait_for_beacon(lambda b: b.get("event") == "own-find", 30, since=mark)
            time.sleep(1)
            showing = [w for w in s.accessible_widgets(app.pid) if w["role"] == "text" and w["showing"]]
            self.assertEqual(showing, [])
            # A key the page lets pass still reaches the window.
            mark = s.beacon_mark()
            app.key("ctrl+plus")
            s.wait_for_beacon(is_resize, 30, since=mark)

    def test_ctrl_p_and_window_print_open_the_print_dialog_and_escape_closes_it(self):
        with harness.Session(PAGES) as s:
            app, start = self.start(s)

            main = app.window()

            def dialogs():
                out = s.x("search", "--onlyvisible", "--pid", str(app.pid), "--name", "^Print$", check=False)
                # The search has been seen to report the main window while a dialog closes.
                return [int(w) for w in out.split() if int(w) != main]

            for open_dialog in (lambda: app.key("ctrl+p"),
                                lambda: app.click_rect(start["rects"]["print"], start["viewport"])):
                self.assertEqual(dialogs(), [])
                open_dialog()
                dialog = s.wait_until(dialogs, 60, "the print dialog")[0]
                s.focus(dialog)
                s.x("key", "Escape")
                s.wait_until(lambda: dialog not in dialogs(), 30, "the print dialog to close")
                self.assertTrue(app.alive())


if __name__ == "__main__":
    unittest.main(verbosity=2)
