#!/usr/bin/python3
"""Deep links and second launches seen from outside: which page of the site the window
shows (the page reports every load to the test server), which window has the keyboard
focus, the exit status of the second launch and the number of app processes.

Without a window manager, a minimised window is an unmapped one (see test_notify.py)."""

import os
import re
import subprocess
import sys
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE / "pages" / "downloads"))
import driver  # noqa: E402
import harness  # noqa: E402

PAGES = HERE / "pages" / "notify"


def libraries_of(soname: str) -> set[str]:
    """The library the launcher loads under `soname`, and every library that one loads."""
    def ldd(path: str) -> dict[str, str]:
        out = subprocess.run(["ldd", path], capture_output=True, text=True, check=True).stdout
        return dict(re.findall(r"^\s*(\S+) => (/\S+) \(0x", out, re.M))
    path = ldd(str(harness.paths()["app"]))[soname]
    return {soname, *ldd(path)}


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


class DeepLinkTest(unittest.TestCase):
    def test_start_up_link_and_second_launches(self):
        with harness.Session(server=False) as s:
            site = driver.build_site(s, PAGES)
            app = s.start_app(args=["olvex:/posts/7?ref=mail#top"])
            page = driver.PageDriver(s, site)
            load = page.wait_ready("/posts/7?ref=mail")
            self.assertEqual(load["href"], s.origin + "/posts/7?ref=mail#top")
            wid = app.window()
            _, other = s.other_window()

            def second_launch(*args, minimise=False):
                if minimise:
                    s.x("windowunmap", "--sync", str(wid))
                    self.assertEqual(app.windows(), [])
                s.focus(other)
                self.assertEqual(s.focused_window(), other)
                mark = s.beacon_mark()
                launch = s.run_app(args=args, cwd=s.tmp)
                self.assertEqual(launch.returncode, 0, launch.stderr)
                s.wait_until(lambda: app.windows() == [wid], 10, "the window to be shown")
                s.wait_until(lambda: s.focused_window() == wid, 10, "the app window to take the focus")
                self.assertEqual(running_instances(s.paths["app_executable"]), [app.pid])
                return mark

            # A scheme link navigates the running window, also from the minimised state.
            for link, path, href in [
                ("olvex:/posts/9", "/posts/9", "/posts/9"),
                ("olvex://localhost/home?from=launch#x", "/home?from=launch", "/home?from=launch#x"),
                ("olvex:", "/", "/"),
            ]:
                with self.subTest(link=link):
                    second_launch(link, minimise=True)
                    loaded = page.wait_ready(path)
                    if href is not None:
                        self.assertEqual(loaded["href"], s.origin + href)

            # No link, two links, or an unusable one: the window only comes forward.
            for args in [(), ("olvex:/posts/7", "olvex:/posts/9"), ("olvex://posts/7",), ("olvex:posts/7",),
                         ("olvex:////x",), ("olvex://localhost:8080/x",), ("olvex://LOCALHOST/posts/7",),
                         ("olvex://user@localhost/posts/7",), ("olvex:/api/me",), ("olvex:/sitemap.xml",),
                         ("https://localhost:18443/posts/7",)]:
                with self.subTest(args=args):
                    mark = second_launch(*args, minimise=bool(args))
                    time.sleep(1)
                    self.assertEqual([b for b in s.beacons(mark) if b.get("event") == "load"], [])
            self.assertTrue(app.alive())

    def test_second_launch_hands_over_without_loading_the_engine(self):
        # The dynamic loader lists every library it maps (LD_DEBUG=files, on standard error).
        # The second launch must hand its link over from the launcher, which loads GIO, and
        # must never map the toolkit or the engine: loading them is what made it slow.
        with harness.Session(server=False) as s:
            site = driver.build_site(s, PAGES)
            app = s.start_app()
            page = driver.PageDriver(s, site)
            page.wait_ready("/")
            app.window()
            launch = s.run_app(args=["olvex:/posts/9?via=launcher"], env={"LD_DEBUG": "files"},
                               cwd=s.tmp)
            self.assertEqual(launch.returncode, 0, launch.stderr[-3000:])
            loaded = page.wait_ready("/posts/9?via=launcher")
            self.assertEqual(loaded["href"], s.origin + "/posts/9?via=launcher")
            mapped = set(re.findall(r"\bfile=(\S+) \[\d+\];", launch.stderr))
            self.assertIn("libgio-2.0.so.0", mapped, launch.stderr[-3000:])
            self.assertEqual(sorted(lib for lib in mapped if lib.startswith(
                ("libwebkit2gtk", "libjavascriptcoregtk", "libgtk-3", "libgdk-3", "libsoup-3"))), [])
            self.assertEqual(running_instances(s.paths["app_executable"]), [app.pid])
            self.assertTrue(app.alive())

    def test_first_launch_starts_the_app_without_loading_gio_first(self):
        # On a first launch the launcher asks the bus with libdbus-1 and replaces itself with
        # the app: the libraries it maps are the C and C++ runtimes, libdbus-1 and what that
        # needs, and GLib and GIO come with the app. LD_DEBUG=files lists what the loader maps for each program; the
        # launcher's part of the process ends at its first "transferring control".
        with harness.Session(server=False) as s:
            site = driver.build_site(s, PAGES)
            page = driver.PageDriver(s, site)
            app = s.start_app(env={"LD_DEBUG": "files"})
            page.wait_ready("/")
            own = [line for line in app.stderr().splitlines()
                   if re.match(rf"\s*{app.pid}:", line)]
            # What each program of the process needed before it started to run.
            programs, current = [], []
            for line in own:
                if found := re.search(r"\bfile=(\S+) \[\d+\];\s+needed by", line):
                    current.append(found.group(1))
                elif "initialize program:" in line:
                    programs.append(current)
                    current = []
            # The launcher, then the app in the same process.
            self.assertEqual(len(programs), 2, own[:40])
            launcher, started = programs
            # A sanitizer build adds its runtimes.
            self.assertIn("libdbus-1.so.3", launcher)
            self.assertEqual([lib for lib in launcher if not lib.startswith((
                "libstdc++", "libm.", "libgcc_s", "libc.", "ld-linux", "libasan", "libubsan"))
                and lib not in libraries_of("libdbus-1.so.3")], [], launcher)
            self.assertIn("libgio-2.0.so.0", started)
            self.assertEqual(running_instances(s.paths["app_executable"]), [app.pid])

    def test_a_second_instance_starts_no_engine_process(self):
        # The primary instance starts the engine's network process early, before the toolkit.
        # A second instance must not start it: the profile is the running instance's. The
        # app's own executable is started here, without the launcher that would hand over
        # first, as it is when two launches race. strace lists the programs that each one and
        # its children start (only execve is stopped at, so the app runs at almost its own
        # speed).
        def traced(trace: Path, program: Path, *args: str) -> list[str]:
            return ["--seccomp-bpf", "-f", "-qq", "-e", "trace=execve", "-o", str(trace),
                    str(program), *args]

        def started(trace: Path) -> list[str]:
            return [Path(p).name for p in re.findall(r'execve\("([^"]+)"', trace.read_text())]

        with harness.Session(server=False) as s:
            site = driver.build_site(s, PAGES)
            page = driver.PageDriver(s, site)
            first, second = s.tmp / "first.trace", s.tmp / "second.trace"
            app = s.start_app(exe="strace", args=traced(first, s.paths["app_executable"]))
            page.wait_ready("/")
            # The trace sees the engine's processes of the instance that owns the profile.
            self.assertIn("WebKitNetworkProcess", started(first), started(first))
            self.assertIn("WebKitWebProcess", started(first), started(first))

            launch = s.run_app(exe="strace", args=traced(
                second, s.paths["app_executable"], "olvex:/posts/9?via=app"), cwd=s.tmp)
            self.assertEqual(launch.returncode, 0, launch.stderr[-3000:])
            loaded = page.wait_ready("/posts/9?via=app")
            self.assertEqual(loaded["href"], s.origin + "/posts/9?via=app")
            self.assertEqual(started(second), [s.paths["app_executable"].name])
            self.assertTrue(app.alive())

    def test_launch_becomes_the_app_when_the_instance_goes_away_during_the_hand_over(self):
        # The name has an owner when the launch looks, and that owner ends at the launch's
        # first call to it. The launch must not fail: it starts the app, which opens its link.
        with harness.Session(server=False) as s:
            site = driver.build_site(s, PAGES)
            peer = s.start_peer([harness.PYTHON, str(harness.PEERS / "vanishing_instance.py"),
                                 "co.quorvantis.desktop"], bus_name="co.quorvantis.desktop",
                                name="vanishing")
            page = driver.PageDriver(s, site)
            app = s.start_app(args=["olvex:/posts/7?after=vanished"])
            page.wait_ready("/posts/7?after=vanished")
            app.window()
            self.assertIsNotNone(peer.proc.poll(), "the stand-in instance was asked and ended")
            self.assertTrue(app.alive())
            self.assertEqual(running_instances(s.paths["app_executable"]), [app.pid])


if __name__ == "__main__":
    unittest.main(verbosity=2)
