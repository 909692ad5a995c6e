#!/usr/bin/python3
"""What makes the app more than a browser tab when things go wrong or the desktop changes:
recovery from a crashed web process, the offline page, the desktop's colour scheme and
spell-checking."""

import os
import signal
import sys
import time
import unittest
from pathlib import Path

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

PAGES = Path(__file__).resolve().parent / "pages" / "resilience"
ACCENT = (0x4B, 0x4B, 0xE0)  # the button colour of the app's notice pages


def is_load(b):
    return b.get("event") == "load"


def window_pixels(session, app):
    """The window's pixels as (width, height, rowstride, bytes) read from the X display."""
    os.environ["DISPLAY"] = session.display
    Gdk.init([])
    display = Gdk.Display.open(session.display)
    root = display.get_default_screen().get_root_window()
    x, y, w, h = app.geometry(app.window())
    pixbuf = Gdk.pixbuf_get_from_window(root, x, y, w, h)
    return pixbuf.get_width(), pixbuf.get_height(), pixbuf.get_rowstride(), pixbuf.get_n_channels(), \
        pixbuf.get_pixels()


def find_colour(session, app, colour, tolerance=8):
    """Screen position of the centre of the pixels of `colour` in the window, or None."""
    w, h, stride, channels, data = window_pixels(session, app)
    xs, ys = [], []
    for y in range(0, h, 2):
        row = y * stride
        for x in range(0, w, 2):
            i = row + x * channels
            if all(abs(data[i + k] - colour[k]) <= tolerance for k in range(3)):
                xs.append(x)
                ys.append(y)
    if len(xs) < 20:
        return None
    wx, wy, _, _ = app.geometry(app.window())
    return wx + sum(xs) // len(xs), wy + sum(ys) // len(ys)


def red_pixels(session, app, rect, viewport):
    """How many clearly red pixels lie in the element's rectangle (spelling marks)."""
    w, h, stride, channels, data = window_pixels(session, app)
    sx, sy = app.screen_point(rect, viewport)
    wx, wy, _, _ = app.geometry(app.window())
    cx, cy = sx - wx, sy - wy
    count = 0
    for y in range(max(0, cy - 60), min(h, cy + 60)):
        for x in range(max(0, cx - 350), min(w, cx + 350)):
            i = y * stride + x * channels
            r, g, b = data[i], data[i + 1], data[i + 2]
            if r > 180 and g < 90 and b < 90:
                count += 1
    return count


def web_process(app):
    # The process itself, not the sandbox launcher whose command line names it.
    for p in app.processes():
        if p.name.startswith("WebKitWebProc"):
            return p.pid
    return None


class ResilienceTest(unittest.TestCase):
    def test_crashed_web_process_reloads_then_shows_a_reload_page(self):
        with harness.Session(PAGES) as s:
            app = s.start_app()
            s.wait_for_beacon(is_load, 60)
            for n in range(1, 4):
                mark = s.beacon_mark()
                pid = s.wait_until(lambda: web_process(app), 20, "the web process")
                os.kill(pid, signal.SIGKILL)
                s.wait_for_beacon(is_load, 60, since=mark)
                self.assertEqual(app.stderr().count("The page's web process ended because it crashed; reloading "
                                                    + s.origin + "/"), n)
            # A fourth crash within the minute: no automatic reload, a notice page instead.
            mark = s.beacon_mark()
            os.kill(s.wait_until(lambda: web_process(app), 20, "the web process"), signal.SIGKILL)
            s.wait_until(lambda: "ended too often to reload again by itself" in app.stderr(), 30, "the give-up line")
            button = s.wait_until(lambda: find_colour(s, app, ACCENT), 30, "the Reload button")
            time.sleep(1)
            self.assertEqual([b for b in s.beacons(mark) if is_load(b)], [])
            self.assertTrue(app.alive())
            app.focus()
            app.click(*button)
            s.wait_for_beacon(is_load, 60, since=mark)

    def test_offline_page_then_the_site_loads_by_itself(self):
        with harness.Session(PAGES, server=False) as s:
            app = s.start_app()
            # The built-in page, not the engine's bare error: it has the app's button.
            s.wait_until(lambda: find_colour(s, app, ACCENT), 60, "the offline page's button")
            self.assertTrue(app.alive())
            s.start_server()
            load = s.wait_for_beacon(is_load, 60)
            # A page that loads afterwards has its bridge as before.
            self.assertTrue(load["native"])

    def test_an_untrusted_certificate_shows_the_private_connection_page_and_never_the_site(self):
        with harness.Session(PAGES, server=False) as s:
            # The app trusts the build's certificate for localhost; this one is another.
            s.start_server(cert=s.self_signed_cert("localhost"))
            app = s.start_app()
            refused = "Refused the certificate of localhost:18443: it is not signed by a trusted authority"
            s.wait_until(lambda: refused in app.stderr(), 60, "the line about the certificate")
            button = s.wait_until(lambda: find_colour(s, app, ACCENT), 60, "the page's Try again button")
            # Trying again checks the certificate anew and refuses it again.
            app.focus()
            app.click(*button)
            s.wait_until(lambda: app.stderr().count(refused) == 2, 60, "the second refusal")
            s.wait_until(lambda: find_colour(s, app, ACCENT), 60, "the page again")
            # The connection ended before any page was asked for: nothing of that server shows.
            self.assertEqual(s.requests(), [])
            self.assertEqual(s.beacons(), [])
            lines = [line for line in app.stderr().splitlines() if line.strip()]
            self.assertEqual(lines, [refused, refused])
            # Once the site's certificate is the trusted one again, Try again opens the site.
            s.start_server()
            button = s.wait_until(lambda: find_colour(s, app, ACCENT), 60, "the page's Try again button")
            app.click(*button)
            load = s.wait_for_beacon(is_load, 60)
            self.assertTrue(load["native"])

    def test_the_page_follows_the_desktop_colour_scheme(self):
        with harness.Session(PAGES) as s:
            s.start_portal(color_scheme=1)
            s.start_app()
            self.assertTrue(s.wait_for_beacon(is_load, 60)["dark"])
            mark = s.beacon_mark()
            s.set_color_scheme(2)
            change = s.wait_for_beacon(lambda b: b.get("event") == "scheme", 30, since=mark)
            self.assertFalse(change["dark"])
            mark = s.beacon_mark()
            s.set_color_scheme(1)
            self.assertTrue(s.wait_for_beacon(lambda b: b.get("event") == "scheme", 30, since=mark)["dark"])

    def test_misspelled_words_are_marked_in_text_fields(self):
        with harness.Session(PAGES) as s:
            app = s.start_app(env={"LANG": "en_US.UTF-8", "LANGUAGE": "en_US"})
            load = s.wait_for_beacon(is_load, 60)
            app.click_rect(load["rect"], load["viewport"])
            app.type_text("the qiuck brwon fxo ")
            time.sleep(2)
            self.assertGreater(red_pixels(s, app, load["rect"], load["viewport"]), 10)

    def test_dictionaries_load_when_the_user_first_edits_text(self):
        # The spell-checker's engine module (and with it the dictionary) comes into the UI
        # process only when a text field first takes the focus, not with the page.
        def spell_checker_loaded():
            maps = Path(f"/proc/{app.pid}/maps").read_text()
            return "enchant_hunspell" in maps or "libhunspell" in maps

        with harness.Session(PAGES) as s:
            app = s.start_app(env={"LANG": "en_US.UTF-8", "LANGUAGE": "en_US"})
            load = s.wait_for_beacon(is_load, 60)
            time.sleep(2)
            self.assertFalse(spell_checker_loaded())
            app.click_rect(load["rect"], load["viewport"])
            s.wait_until(spell_checker_loaded, 10, "the spell-checker to load")
            app.type_text("the qiuck brwon fxo ")
            time.sleep(2)
            self.assertGreater(red_pixels(s, app, load["rect"], load["viewport"]), 10)


if __name__ == "__main__":
    unittest.main()
