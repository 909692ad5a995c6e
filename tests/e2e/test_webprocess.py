#!/usr/bin/python3
"""What the app hands the engine's web process: the renderer switch where the only GL is a
software rasterizer (and the user's own value wherever one is set), and a way to the desktop's
accessibility bus from inside the sandbox, so that a screen reader reaches the page."""

import os
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

PAGES = Path(__file__).resolve().parent / "pages" / "webprocess"
SWITCH = "WEBKIT_DISABLE_DMABUF_RENDERER"
UNSET = "<unset>"
# The application id, which a running instance holds on the session bus.
APP_ID = "co.quorvantis.desktop"


def is_top_load(b: dict) -> bool:
    return b.get("event") == "load" and not b.get("frame")


def environ(pid: int) -> dict[str, str]:
    with open(f"/proc/{pid}/environ", "rb") as f:
        pairs = [e.split(b"=", 1) for e in f.read().split(b"\0") if b"=" in e]
    return {k.decode(errors="replace"): v.decode(errors="replace") for k, v in pairs}


# Without a DRM device node there is no GPU: GL here is Mesa's software rasterizer.
SOFTWARE_GL = not os.path.exists("/dev/dri")


class WebProcessTest(unittest.TestCase):
    def test_renderer_switch_where_gl_is_software_and_the_user_did_not_choose(self):
        # (the user's value, or None for none; what the web process gets)
        cases = [(None, "1" if SOFTWARE_GL else UNSET), ("0", "0"), ("", "")]
        # dmabuf=True: the harness leaves the variable alone, so the app's own decision shows.
        with harness.Session(PAGES, dmabuf=True) as s:
            for preset, expected in cases:
                with self.subTest(preset=preset):
                    mark = s.beacon_mark()
                    app = s.start_app(env={SWITCH: preset})
                    try:
                        s.wait_for_beacon(is_top_load, 60, since=mark)
                        # The web process shows what the app set before starting it (the app's own
                        # /proc environ shows only what it was started with).
                        web = app.web_process()
                        self.assertEqual(environ(web.pid).get(SWITCH, UNSET), expected)
                    finally:
                        # The next start must find no instance to hand its launch to.
                        tree = app.processes()
                        app.terminate()
                        s.wait_until(lambda: not any(os.path.exists(f"/proc/{p.pid}") for p in tree),
                                     30, "the app's processes to end")
                        s.wait_until(lambda: not s.name_has_owner(APP_ID), 30, "the app's bus name to go")

    def test_a_screen_reader_reaches_the_page_in_the_confined_web_process(self):
        with harness.Session(PAGES) as s:
            s.start_accessibility()
            app = s.start_app(env={"NO_AT_BRIDGE": None})
            s.wait_for_beacon(is_top_load, 60)
            web = app.web_process()
            # Confined, as everywhere bwrap runs: the bus is reached through the sandbox.
            self.assertNotEqual(harness.mount_namespace(web.pid), harness.mount_namespace(app.pid))

            def page_nodes():
                nodes = s.accessible_page(app.pid)
                texts = [n["name"] or "" for n in nodes] + [n["text"] or "" for n in nodes]
                found = (any("Quarterly quokka census" in t for t in texts)
                         and any("Seventeen quokkas" in t for t in texts)
                         and any(n["role"] == "push button" and n["name"] == "Count again"
                                 for n in nodes))
                return nodes if found else None

            nodes = s.wait_until(page_nodes, 60, "the page's heading, text and button over AT-SPI")
            self.assertIn("heading", [n["role"] for n in nodes])


if __name__ == "__main__":
    unittest.main()
