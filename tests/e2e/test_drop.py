#!/usr/bin/python3
"""Files dragged from another program onto the page, and the site staying in place."""

import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

PAGES = Path(__file__).resolve().parent / "pages" / "drop"


def is_load(b):
    return b.get("event") == "load"


class DropTest(unittest.TestCase):
    def drag(self, s, source, to):
        """Drags with the first button from the source's window to a screen point, in small
        steps as a hand does."""
        sx, sy, sw, sh = source
        x0, y0 = sx + sw // 2, sy + sh // 2
        s.x("mousemove", "--sync", str(x0), str(y0))
        s.x("mousedown", "1")
        steps = 20
        for i in range(1, steps + 1):
            x = x0 + (to[0] - x0) * i // steps
            y = y0 + (to[1] - y0) * i // steps
            s.x("mousemove", "--sync", str(x), str(y))
            time.sleep(0.05)
        time.sleep(0.3)
        s.x("mousemove", "--sync", str(to[0] + 2), str(to[1] + 2))
        time.sleep(0.3)
        s.x("mouseup", "1")

    def test_a_file_dragged_from_another_program_reaches_the_page(self):
        with harness.Session(PAGES) as s:
            dropped = s.tmp / "dropped files"
            dropped.mkdir()
            note = dropped / "notes ä.txt"
            note.write_text("the content of the dropped file\n")
            log = s.tmp / "drag-source.log"
            s.start_peer([harness.PYTHON, str(harness.PEERS / "file_drag_source.py"), "--log",
                          str(log), "--x", "0", "--y", "930", str(note)], name="drag")
            swid = harness.wait_until(
                lambda: s.x("search", "--onlyvisible", "--name", "^drag source$",
                            check=False).split(), 15, "the drag source's window")[0]
            app = s.start_app()
            load = s.wait_for_beacon(is_load, 60)
            sx, sy, sw, sh = app.geometry(int(swid))
            self.assertGreater(sy, sum(app.geometry()[1::2]), "the windows do not overlap")

            # The engine hands dropped files to a file picker: the page gets them as Files, with
            # their content.
            mark = s.beacon_mark()
            self.drag(s, (sx, sy, sw, sh), app.screen_point(load["rects"]["upload"], load["viewport"]))
            picked = s.wait_for_beacon(lambda b: b.get("event") == "picked", 30, since=mark)
            self.assertEqual(picked["files"], [{"name": note.name, "size": note.stat().st_size,
                                                "text": note.read_text()}])

            # A zone with a drop handler of its own hears of the drop and keeps the site; the
            # engine gives its handler no File (see "Engine facts" in docs/ARCHITECTURE.md).
            mark = s.beacon_mark()
            self.drag(s, (sx, sy, sw, sh), app.screen_point(load["rects"]["zone"], load["viewport"]))
            drop = s.wait_for_beacon(lambda b: b.get("event") == "drop", 30, since=mark)
            self.assertIn("text/uri-list", drop["types"])

            # A drop where no zone takes it is the engine's: it would open the file in place of
            # the page, which the navigation policy refuses.
            self.drag(s, (sx, sy, sw, sh), app.screen_point(load["rects"]["outside"], load["viewport"]))
            harness.wait_until(lambda: log.read_text().count('"drag-end"') == 3, 15,
                               "the third drag's end")
            time.sleep(2)
            self.assertEqual([b for b in s.beacons(mark) if b.get("event") == "load"], [])
            self.assertEqual(s.browser_urls(), [])
            self.assertTrue(app.alive())
            # The page is still the site's, and still answers.
            mark = s.beacon_mark()
            app.key("ctrl+r")
            s.wait_for_beacon(lambda b: is_load(b) and b["href"] == s.origin + "/", 30, since=mark)


if __name__ == "__main__":
    unittest.main()
