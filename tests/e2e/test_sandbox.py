#!/usr/bin/python3
"""The engine's sandbox: the web content runs confined (its own mount namespace, no view of the
user's home) wherever bwrap can run, and where it cannot the app still starts, without the
sandbox, and says what is missing in one line."""

import sys
import unittest
import wave
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

PAGES = Path(__file__).resolve().parent / "pages" / "shell"
OFF_PREFIX = "The web content runs without the engine's sandbox: "
BWRAP = "/usr/bin/bwrap"
DBUS_PROXY = "/usr/bin/xdg-dbus-proxy"


def is_top_load(b: dict) -> bool:
    return b.get("event") == "load" and not b.get("frame")


def off_lines(app: harness.App) -> list[str]:
    return [line for line in app.stderr().splitlines() if line.startswith(OFF_PREFIX)]


def private_file(s: harness.Session) -> Path:
    """A file that only the user's own programs should read, as a key in ~/.ssh would be."""
    path = s.home / ".ssh" / "id_olvex_test"
    path.parent.mkdir(mode=0o700)
    path.write_text("not for the web content\n")
    path.chmod(0o600)
    return path


class SandboxTest(unittest.TestCase):
    def test_web_content_is_confined(self):
        with harness.Session(PAGES) as s:
            secret = private_file(s)
            app = s.start_app()
            s.wait_for_beacon(is_top_load, 60)
            web = app.web_process()
            self.assertEqual(off_lines(app), [])
            self.assertNotEqual(harness.mount_namespace(web.pid), harness.mount_namespace(app.pid))
            # The same question asked of the app itself shows that the check can see the file.
            self.assertTrue(harness.sees(app.pid, secret))
            self.assertFalse(harness.sees(web.pid, secret))
            self.assertFalse(harness.sees(web.pid, s.home / ".config"))
            # The engine still has what it needs to render: the system's libraries.
            self.assertTrue(harness.sees(web.pid, "/usr/lib/x86_64-linux-gnu"))

    def test_media_in_a_frame_plays_in_the_confined_web_process(self):
        """GStreamer runs in the web process: inside the sandbox it must still find its plugins,
        decode a sound that a frame plays and reach the end of it."""
        with harness.Session(server=False) as s:
            site = s.tmp / "site"
            site.mkdir()
            with wave.open(str(site / "tone.wav"), "wb") as w:
                w.setnchannels(1)
                w.setsampwidth(2)
                w.setframerate(8000)
                w.writeframes(b"\x00\x10\x00\xf0" * 2000)  # half a second
            (site / "index.html").write_text(
                "<!doctype html><title>media</title><iframe src=\"/frame.html\"></iframe>")
            (site / "frame.html").write_text(
                "<!doctype html><script>\n"
                "const send = (state, extra) => navigator.sendBeacon('/__beacon',\n"
                "  JSON.stringify({event: 'media', state, ...extra}));\n"
                "const a = new Audio('/tone.wav');\n"
                "a.muted = true;\n"
                "a.addEventListener('canplaythrough', () => send('canplay', {duration: a.duration}));\n"
                "a.addEventListener('ended', () => send('ended', {}));\n"
                "a.addEventListener('error', () => send('error', {code: a.error && a.error.code}));\n"
                "a.play().catch((e) => send('refused', {reason: String(e)}));\n"
                "</script>")
            s.start_server(site)
            app = s.start_app()
            states = lambda: [b.get("state") for b in s.beacons() if b.get("event") == "media"]
            s.wait_until(lambda: "ended" in states() or "error" in states(), 60, "the sound to end")
            self.assertNotIn("error", states())
            canplay = next(b for b in s.beacons() if b.get("state") == "canplay")
            self.assertAlmostEqual(canplay["duration"], 0.5, places=2)
            web = app.web_process()
            self.assertNotEqual(harness.mount_namespace(web.pid), harness.mount_namespace(app.pid))

    def test_confined_when_the_session_bus_is_gone(self):
        """An address of a bus that has ended (a stale variable in a terminal, say): the app runs
        alone, and the engine's bus proxy does not keep the web content from loading confined."""
        with harness.Session(PAGES) as s:
            app = s.start_app(env={"DBUS_SESSION_BUS_ADDRESS": f"unix:path={s.tmp / 'gone'}"})
            s.wait_for_beacon(is_top_load, 60)
            web = app.web_process()
            self.assertEqual(off_lines(app), [])
            self.assertNotEqual(harness.mount_namespace(web.pid), harness.mount_namespace(app.pid))

    def test_starts_without_the_sandbox_where_it_cannot_run(self):
        """In a mount namespace of the app's own, the engine's fixed helper paths are replaced by
        what a host without them, or one that refuses bwrap its namespaces, would have; or the X
        display's socket file is hidden, so that only the app (through the abstract socket of
        its own network namespace) reaches the display, as over ssh."""
        refusal = ("bwrap: No permissions to creating new namespace, likely because the kernel "
                   "does not allow non-privileged user namespaces")
        refusing = f"#!/bin/sh\necho '{refusal}' >&2\nexit 1\n"
        cases = [
            ("bwrap refused its namespaces", f'mount --bind "{{standin}}" {BWRAP}', refusing, 0o755,
             f"bwrap cannot create its namespaces here ({refusal})"),
            ("no bwrap", f'mount --bind "{{standin}}" {BWRAP}', "", 0o644,
             "bwrap is not installed (package bubblewrap)"),
            ("no xdg-dbus-proxy", f'mount --bind "{{standin}}" {DBUS_PROXY}', "", 0o644,
             "xdg-dbus-proxy is not installed (package xdg-dbus-proxy)"),
            ("no socket file for the X display", "mount -t tmpfs tmpfs /tmp/.X11-unix", "", 0o644,
             'the X display "{display}" has no local socket that the sandboxed web process '
             "could reach"),
        ]
        for name, prepare, content, mode, missing in cases:
            with self.subTest(name), harness.Session(PAGES) as s:
                standin = s.tmp / "standin"
                standin.write_text(content)
                standin.chmod(mode)
                script = s.tmp / "without-sandbox.sh"
                script.write_text(f'#!/bin/sh\nset -e\n{prepare.format(standin=standin)}\n'
                                  f'exec "{s.paths["app"]}" "$@"\n')
                script.chmod(0o755)
                # unshare replaces itself with the script and the script with the app, so the
                # app keeps the process id that the session sees.
                app = s.start_app(exe="unshare",
                                  args=["--mount", "--propagation", "private", "--", str(script)])
                s.wait_for_beacon(is_top_load, 60)
                self.assertEqual(off_lines(app), [OFF_PREFIX + missing.format(display=s.display)])
                web = app.web_process()
                self.assertEqual(harness.mount_namespace(web.pid),
                                 harness.mount_namespace(app.pid))

if __name__ == "__main__":
    unittest.main()
