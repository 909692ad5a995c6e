#!/usr/bin/python3
"""The README's picture of the app on the demo site, made by the test run under Xvfb.

It is written to <build>/docs/screenshot.png; docs/screenshot.png in the repository is a
copy of one such run."""

import os
import sys
import time
import unittest
from pathlib import Path

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402


class ScreenshotTest(unittest.TestCase):
    def test_app_on_the_demo_site(self):
        out = Path(os.environ.get("OLVEX_BUILD_DIR", ".")) / "docs" / "screenshot.png"
        out.parent.mkdir(parents=True, exist_ok=True)
        with harness.Session() as s:
            app = s.start_app()
            wid = app.window()
            # The demo page reports its load once it found the native bridge.
            load = s.wait_for_beacon(lambda b: b.get("event") == "load" and not b.get("frame"), 60)
            self.assertTrue(load["native"])
            time.sleep(2)
            display = Gdk.Display.open(s.display)
            root = display.get_default_screen().get_root_window()
            x, y, w, h = app.geometry(wid)
            pixbuf = Gdk.pixbuf_get_from_window(root, x, y, w, h)
            pixbuf.savev(str(out), "png", [], [])
            self.assertEqual((pixbuf.get_width(), pixbuf.get_height()), (1200, 800))
            # Not a blank window: the page painted more than a handful of colours.
            data = pixbuf.get_pixels()
            colours = {bytes(data[i:i + 3]) for i in range(0, len(data), 4 * 97)}
            self.assertGreater(len(colours), 20)


if __name__ == "__main__":
    unittest.main()
