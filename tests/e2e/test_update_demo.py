#!/usr/bin/python3
"""The demo site's update panel, used as a user would use it: clicks on "Check for updates",
the notes of the release, "Download and install" with its progress bar, and "Restart now",
which starts the installed AppImage."""

import os
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from test_update import Driver, manifest_for, noise, tar_gz  # noqa: E402

NOTES = "Faster start-up.\n<b>Not markup</b> & fewer bugs."

# The installed "release": records its launch and ends with a status of its own.
NEW_RELEASE = """#!/bin/sh
printf '%s\\n' "$$" "$@" > {marker}.tmp
mv {marker}.tmp {marker}
exit 7
"""


def panel(state):
    return lambda b: b.get("event") == "update-panel" and b.get("state") == state


class DemoUpdatePanelTest(unittest.TestCase):
    def test_check_notes_download_with_progress_and_restart(self):
        with harness.Session(server=False) as s:
            # The app opens the site's start page; this copy sends it on to the panel.
            d = Driver(s, harness.paths()["demo_site"],
                       start_page='<!doctype html><meta http-equiv="refresh" content="0; url=/update.html">')

            appimage = s.tmp / "Quorvantis.AppImage"
            appimage.write_bytes(b"#!/bin/sh\nexit 3\n")
            os.chmod(appimage, 0o755)
            marker = s.tmp / "launched"
            script = NEW_RELEASE.format(marker=marker).encode()
            # A large second entry makes a download of several chunks, so the bar moves.
            package = tar_gz([("Quorvantis-1.2.3-x86_64.AppImage", script, 0o755),
                              ("extras.bin", noise(900 * 1024, 5), 0o644)])
            entry = d.publish_package("release.tar.gz", package)
            d.publish_manifest("update", manifest_for(entry, notes=NOTES))

            mark = s.beacon_mark()
            # The build's folder of executables stands for the mounted image: the app takes
            # APPIMAGE as its own only inside APPDIR.
            app = s.start_app(args=["one"], env={
                "APPIMAGE": appimage, "APPDIR": harness.paths()["app_executable"].parent})
            idle = s.wait_for_beacon(panel("idle"), 60, mark)
            self.assertEqual(idle["buttons"], {"check": True, "install": False, "restart": False})

            app.click_rect(idle["rects"]["check"], idle["viewport"])
            available = s.wait_for_beacon(panel("available"), 30, mark)
            self.assertEqual(available["version"], "1.2.3")
            self.assertEqual(available["notes"], NOTES)
            self.assertEqual(available["buttons"], {"check": False, "install": True, "restart": False})

            app.click_rect(available["rects"]["install"], available["viewport"])
            installed = s.wait_for_beacon(panel("installed"), 60, mark)
            self.assertEqual(installed["received"], len(package))
            self.assertEqual(installed["total"], len(package))
            self.assertEqual(installed["progress"]["value"], installed["progress"]["max"])
            self.assertEqual(installed["progress"]["max"], len(package))
            self.assertIn("installed", installed["progress"]["text"])
            self.assertEqual(installed["buttons"]["restart"], True)
            self.assertEqual(appimage.read_bytes(), script)

            app.click_rect(installed["rects"]["restart"], installed["viewport"])
            self.assertEqual(app.wait_exit(30), 7)
            self.assertEqual(marker.read_text().splitlines(), [str(app.pid), "one"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
