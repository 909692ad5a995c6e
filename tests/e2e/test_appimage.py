#!/usr/bin/python3
"""The app started as an AppImage would start it, through the AppDir's launcher: the choice of
the engine stack (probe, relaunch on the system's WebKitGTK, the bundled copy on request, a probe
that hangs), the renderer switch, the registration with the desktop, and the executable's link
line that all of this rests on."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import weakref
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE / "pages" / "downloads"))
import driver  # noqa: E402
import harness  # noqa: E402
sys.path.insert(0, str(HERE.parents[1] / "packaging"))
import start_profile  # noqa: E402

PAGES = HERE / "pages" / "shell"
DOWNLOAD_PAGES = HERE / "pages" / "downloads"
PROBE_FLAG = "--olvex-probe-system-webkit"
SYSTEM_LINE = re.compile(
    r"^AppImage: using the system's WebKitGTK \((/[^)]*)\); "
    r"OLVEX_APPIMAGE_BUNDLED_WEBKIT=1 uses the bundled one$", re.M)
FORCED_LINE = "AppImage: using the bundled WebKitGTK (OLVEX_APPIMAGE_BUNDLED_WEBKIT is set)"
PROBE_FAILED_LINE = "AppImage: using the bundled WebKitGTK (the system's WebKitGTK did not load for this app)"
HELPERS_FAILED = "AppImage: the bundled WebKitGTK cannot start its helper programs"
LAUNCHER_VARIABLE = "OLVEX_INTERNAL_LAUNCHER"
ENGINE_VARIABLES = ("GST_PLUGIN_SYSTEM_PATH_1_0", "GST_PLUGIN_SCANNER_1_0", "GST_REGISTRY_1_0",
                    "WEBKIT_DISABLE_DMABUF_RENDERER")
SYSTEM_ENGINE = Path("/usr/lib/x86_64-linux-gnu")
REQUIRED_NEEDED = [
    "libwebkit2gtk-4.1.so.0", "libjavascriptcoregtk-4.1.so.0", "libgtk-3.so.0",
    "libsoup-3.0.so.0", "libgdk-3.so.0", "libgdk_pixbuf-2.0.so.0", "libcairo.so.2",
    "libgobject-2.0.so.0", "libglib-2.0.so.0", "libgio-2.0.so.0", "libdbus-1.so.3",
]

# A library that makes the probe hang, as a broken system library could while it loads: its
# constructor sleeps, but only in a process started with the probe flag.
HANG_SOURCE = r"""
#include <stdio.h>
#include <string.h>
#include <unistd.h>
__attribute__((constructor)) static void hang_in_probe(void) {
    char buf[4096] = {0};
    FILE* f = fopen("/proc/self/cmdline", "rb");
    if (!f) return;
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    for (size_t i = 0; i < n; i += strlen(buf + i) + 1)
        if (strcmp(buf + i, "--olvex-probe-system-webkit") == 0) sleep(120);
}
"""


def appdir() -> Path:
    """Builds the AppDir (a no-op when it is up to date) and returns its path. OLVEX_APPDIR names
    an AppDir that is already laid out, and then nothing is built."""
    if os.environ.get("OLVEX_APPDIR"):
        return Path(os.environ["OLVEX_APPDIR"])
    build = harness.paths()["build"]
    subprocess.run(["cmake", "--build", str(build), "--target", "appdir"], check=True,
                   stdout=subprocess.DEVNULL, timeout=900)
    path = build / "packaging" / "AppDir"
    assert (path / "AppRun").exists(), path
    return path


def without_system_webkit(folder: Path, program: Path) -> Path:
    """A script for a mount namespace of its own (unshare --mount) in which the system's engine
    libraries are empty files and its helper folder is empty, as on a host without WebKitGTK
    4.1; it then replaces itself with program and the arguments."""
    empty_file = folder / "empty"
    empty_file.touch()
    empty_dir = folder / "empty-dir"
    empty_dir.mkdir(exist_ok=True)
    hidden = [os.path.realpath(SYSTEM_ENGINE / lib) for lib in
              ("libwebkit2gtk-4.1.so.0", "libjavascriptcoregtk-4.1.so.0")]
    script = folder / "without-webkit.sh"
    script.write_text("#!/bin/sh\nset -e\n" + "".join(
        f'mount --bind "{empty_file}" "{lib}"\n' for lib in hidden) +
        f'mount --bind "{empty_dir}" "{SYSTEM_ENGINE / "webkit2gtk-4.1"}"\n'
        f'exec "{program}" "$@"\n')
    script.chmod(0o755)
    return script


def mapped_webkit(pid: int) -> list[str]:
    with open(f"/proc/{pid}/maps") as f:
        return sorted({line.split()[5] for line in f
                       if len(line.split()) >= 6 and "libwebkit2gtk-4.1.so" in line.split()[5]})


def mapped_icu(pid: int) -> list[str]:
    """Every libicuuc file mapped in a process (by path, so one library counts once)."""
    with open(f"/proc/{pid}/maps") as f:
        return sorted({line.split()[5] for line in f
                       if len(line.split()) >= 6 and "/libicuuc.so" in line.split()[5]})


def executable(pid: int) -> str:
    return os.readlink(f"/proc/{pid}/exe")


def short_runtime_dir(s: harness.Session) -> Path:
    """A runtime folder with a path as short as a real one (/run/user/UID): the link that stands
    for the AppImage's helper folder must fit where the engine stores its compiled-in folder,
    and the session's own folders may lie too deep for that. One per session, removed with it."""
    path = getattr(s, "short_runtime_dir", None)
    if path is None:
        path = Path(tempfile.mkdtemp(prefix="r", dir="/tmp"))
        weakref.finalize(s, shutil.rmtree, path, True)
        s.short_runtime_dir = path
    return path


def environ(pid: int) -> dict[str, str]:
    with open(f"/proc/{pid}/environ", "rb") as f:
        pairs = [e.split(b"=", 1) for e in f.read().split(b"\0") if b"=" in e]
    return {k.decode(errors="replace"): v.decode(errors="replace") for k, v in pairs}


def env_recording_browser(s: harness.Session) -> Path:
    """Makes the session's default browser a script that records the environment it was
    started with (and the URL, as OLVEX_ENV_BROWSER_URL); returns the record's path."""
    record = s.tmp / "browser-env"
    script = s.tmp / "env-browser.sh"
    script.write_text(f'#!/bin/sh\nOLVEX_ENV_BROWSER_URL="$1" env -0 > "{record}.part"\n'
                      f'mv "{record}.part" "{record}"\n')
    script.chmod(0o755)
    entry = Path(s.env["XDG_DATA_HOME"]) / "applications" / "olvex-test-browser.desktop"
    entry.write_text(re.sub(r"^Exec=.*$", f"Exec={script} %u", entry.read_text(), flags=re.M))
    return record


def read_env(record: Path) -> dict[str, str] | None:
    if not record.exists():
        return None
    pairs = [e.split(b"=", 1) for e in record.read_bytes().split(b"\0") if b"=" in e]
    return {k.decode(errors="replace"): v.decode(errors="replace") for k, v in pairs}


def engine_processes(app: harness.App, name: str) -> list[harness.Proc]:
    """The engine's helper processes by program name (cut to 15 bytes by the kernel): the bwrap
    processes that start a sandboxed web process name it on their command line too."""
    return [p for p in app.processes() if p.name == name[:15]]


def web_processes(app: harness.App) -> list[harness.Proc]:
    return engine_processes(app, "WebKitWebProcess")


def is_load(b: dict) -> bool:
    return b.get("event") == "load"


class ProbeModeTest(unittest.TestCase):
    """The executable as its own probe, without a display."""

    def test_exit_status_says_where_webkit_came_from(self):
        root = appdir()
        exe = root / "usr" / "bin" / "quorvantis"
        base = {k: v for k, v in os.environ.items()
                if k not in ("APPDIR", "LD_LIBRARY_PATH", "APPIMAGE")}
        cases = [
            ("AppDir copy through the run path", {"APPDIR": str(root)}, 3),
            ("system copy through LD_LIBRARY_PATH",
             {"APPDIR": str(root), "LD_LIBRARY_PATH": "/usr/lib/x86_64-linux-gnu:/lib/x86_64-linux-gnu"}, 0),
            ("no APPDIR", {}, 3),
            ("empty APPDIR", {"APPDIR": ""}, 3),
        ]
        for name, extra, status in cases:
            with self.subTest(name):
                done = subprocess.run([str(exe), PROBE_FLAG], env={**base, **extra},
                                      capture_output=True, timeout=30)
                self.assertEqual(done.returncode, status)
                self.assertEqual(done.stdout + done.stderr, b"")


class AppDirBuildTest(unittest.TestCase):
    def test_missing_audio_and_video_plugins_fail_the_build(self):
        """A build machine whose GStreamer lacks the plugins the engine needs for audio and
        video must not produce an AppImage that plays neither."""
        source = harness.paths()["source"] / "packaging"
        with tempfile.TemporaryDirectory() as tmp:
            plugins = Path(tmp, "plugins")
            plugins.mkdir()
            # Everything but the audio sink finder and the app sink.
            for name in ("coreelements", "playback", "typefindfunctions", "audioconvert",
                         "audioresample", "volume", "videoconvertscale"):
                (plugins / f"libgst{name}.so").touch()
            done = subprocess.run(
                ["cmake", f"-DEXE={harness.paths()['app_executable']}",
                 f"-DLAUNCHER={harness.paths()['app']}", f"-DAPPDIR={tmp}/AppDir",
                 f"-DSOURCE={source}", f"-DGST_PLUGIN_DIR={plugins}",
                 f"-DHOST_TRUST={harness.paths()['build'] / 'packaging' / 'libolvexhosttrust.so'}", "-P",
                 str(source / "MakeAppDir.cmake")], capture_output=True, text=True, timeout=120)
            self.assertNotEqual(done.returncode, 0)
            self.assertIn("GStreamer plugins the engine needs for audio and video are missing",
                          done.stderr)
            self.assertIn(f"{plugins}: autodetect app (install", " ".join(done.stderr.split()))
            self.assertFalse(Path(tmp, "AppDir").exists())


class StartProfileTest(unittest.TestCase):
    """The record of what a start maps, which the runtime reads ahead (packaging/start_profile.py)."""

    def test_applied_by_build_id_only(self):
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            lib = root / "usr" / "lib"
            lib.mkdir(parents=True)
            (root / "f.c").write_text("int f(void) { return 1; }\n")
            for name, build_id in (("known.so", "0x1234abcd"), ("unknown.so", "0x99"),
                                   ("no-id.so", "none")):
                subprocess.run(["cc", "-shared", "-fPIC", f"-Wl,--build-id={build_id}", "-o",
                                str(lib / name), str(root / "f.c")], check=True)
            (lib / "data.bin").write_text("not a program\n")
            listing = lib / "olvex-start-files"
            listing.write_text("[every start]\nusr/lib/known.so\nusr/lib/no-id.so\n"
                               "[own engine]\nusr/lib/unknown.so\tstale\nusr/lib/data.bin\n")
            profile = root / "profile"
            profile.write_text("# comment\n\n1234abcd known.so 0-4096,8192-16384\n"
                               "5678 other.so 0-4096\n")
            tool = harness.paths()["source"] / "packaging" / "start_profile.py"
            done = subprocess.run([sys.executable, str(tool), "apply", tmp, str(profile)],
                                  capture_output=True, text=True, check=True)
            self.assertIn("1 of 4 listed files recorded", done.stdout)
            # A line's old ranges never survive: unknown.so's stale ones are gone.
            self.assertEqual(listing.read_text(),
                             "[every start]\nusr/lib/known.so\t0-4096,8192-16384\n"
                             "usr/lib/no-id.so\n[own engine]\nusr/lib/unknown.so\n"
                             "usr/lib/data.bin\n")
            for bad in ("1234abcd known.so", "1234abcd known.so 4096-0",
                        "1234abcd known.so 0-8192,4096-12288", "1234abcd known.so 0-x"):
                with self.subTest(bad):
                    profile.write_text(f"# comment\n{bad}\n")
                    done = subprocess.run([sys.executable, str(tool), "apply", tmp, str(profile)],
                                          capture_output=True, text=True)
                    self.assertNotEqual(done.returncode, 0)
                    self.assertIn(f"{profile}:2: expected", done.stderr)

    def test_records_what_every_process_of_a_start_maps(self):
        """One start of the AppDir on its own engine: the profile names the libraries by build
        id, with ranges inside their loadable segments, and includes what the sandboxed web
        process maps through the app's helper link (its executable and injected bundle)."""
        root = appdir()
        with tempfile.TemporaryDirectory() as tmp:
            profile = Path(tmp, "profile")
            tool = harness.paths()["source"] / "packaging" / "start_profile.py"
            subprocess.run([sys.executable, str(tool), "record", str(root), str(profile), "1"],
                           check=True, capture_output=True, text=True, timeout=300)
            recorded = {}
            for line in profile.read_text().splitlines():
                if not line.startswith("#"):
                    build_id, name, ranges = line.split()
                    recorded[name] = (build_id, start_profile.parse_ranges(ranges))
        engine = "usr/lib/webkit2gtk-4.1/"
        for name in ("usr/lib/libwebkit2gtk-4.1.so.0", "usr/lib/libjavascriptcoregtk-4.1.so.0",
                     "usr/lib/libgtk-3.so.0", "usr/libexec/quorvantis",
                     engine + "WebKitWebProcess", engine + "WebKitNetworkProcess",
                     engine + "injected-bundle/libwebkit2gtkinjectedbundle.so"):
            with self.subTest(name):
                self.assertIn(name, recorded)
        for name, (build_id, ranges) in recorded.items():
            path = root / name
            self.assertEqual(build_id, start_profile.build_id(path), name)
            self.assertTrue(ranges, name)
            segments = []
            for line in subprocess.run(["readelf", "-lW", str(path)], capture_output=True,
                                       text=True, check=True).stdout.splitlines():
                fields = line.split()
                if fields and fields[0] == "LOAD":
                    offset, size = int(fields[1], 16), int(fields[4], 16)
                    segments.append((offset // 4096 * 4096, (offset + size + 4095) // 4096 * 4096))
            for start, end in ranges:
                # Holes under 64 KiB are joined, so a range may span the gap between segments.
                self.assertTrue(any(a <= start < b for a, b in segments), (name, start))
                self.assertTrue(any(a < end <= b for a, b in segments), (name, end))


class LinkLineTest(unittest.TestCase):
    def test_needed_libraries_and_run_path(self):
        for exe in (harness.paths()["app_executable"], appdir() / "usr" / "libexec" / "quorvantis"):
            with self.subTest(str(exe)):
                out = subprocess.run(["readelf", "-d", str(exe)], capture_output=True, text=True,
                                     check=True).stdout
                needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)
                for lib in REQUIRED_NEEDED:
                    self.assertIn(lib, needed)
                # The URL parser uses the engine's ICU, found at run time: an ICU named by the
                # executable could be a second copy next to the engine's.
                self.assertEqual([lib for lib in needed if lib.startswith("libicu")], [])
                self.assertRegex(out, r"\(RUNPATH\)\s+Library runpath: \[\$ORIGIN/\.\./lib\]")

    def test_launcher_names_no_library_of_the_toolkit_or_engine(self):
        # Every launch runs the launcher first: it stays with the C and C++ runtimes and
        # libdbus-1, which the app loads as well. A second launch goes on in the hand-over
        # helper, which stays with GLib and GIO, or the hand-over pays again for loading the
        # engine.
        runtimes = {"libc.so.6", "libstdc++.so.6", "libgcc_s.so.1", "libm.so.6",
                    "ld-linux-x86-64.so.2"}
        glib = {"libgio-2.0.so.0", "libgobject-2.0.so.0", "libglib-2.0.so.0"}
        dbus = {"libdbus-1.so.3"}
        programs = [(harness.paths()["app"], runtimes | dbus, "libdbus-1.so.3"),
                    (appdir() / "usr" / "bin" / "quorvantis", runtimes | dbus, "libdbus-1.so.3"),
                    (harness.paths()["handover_executable"], runtimes | glib, "libgio-2.0.so.0"),
                    (appdir() / "usr" / "libexec" / "quorvantis-handover", runtimes | glib,
                     "libgio-2.0.so.0")]
        for exe, allowed, required in programs:
            with self.subTest(str(exe)):
                out = subprocess.run(["readelf", "-d", str(exe)], capture_output=True, text=True,
                                     check=True).stdout
                needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)
                if required:
                    self.assertIn(required, needed)
                self.assertEqual([lib for lib in needed if lib not in allowed and
                                  not lib.startswith(("libasan", "libubsan"))], [])
        # The AppDir's launcher finds the libdbus-1 shipped beside the app through its own run
        # path, without the library path that AppRun sets.
        env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
        out = subprocess.run(["ldd", str(appdir() / "usr" / "bin" / "quorvantis")], env=env,
                             capture_output=True, text=True, check=True).stdout
        found = re.search(r"^\s*libdbus-1\.so\.3 => (\S+) \(0x", out, re.M)
        self.assertIsNotNone(found, out)
        self.assertEqual(Path(found.group(1)).resolve(),
                         (appdir() / "usr" / "lib" / "libdbus-1.so.3").resolve())


class AppImageTest(unittest.TestCase):
    def setUp(self):
        self.root = appdir()

    def launch(self, s: harness.Session, env: dict | None = None) -> harness.App:
        # A stand-in for the image file: the launcher exports its path as APPIMAGE.
        image = s.tmp / "Quorvantis Co.AppImage"
        image.touch()
        return s.start_app(exe=self.root / "AppRun",
                           env={"APPIMAGE": str(image), "XDG_RUNTIME_DIR": str(short_runtime_dir(s)),
                                **(env or {})})

    def assert_one_icu(self, pid: int, bundled: bool):
        """The app's URL parser and the engine read host names with the same ICU: the process
        maps exactly one libicuuc, and it comes from where the engine came from."""
        icu = mapped_icu(pid)
        self.assertEqual(len(icu), 1, icu)
        self.assertEqual(icu[0].startswith(str(self.root) + "/"), bundled, icu)
        engine = mapped_webkit(pid)
        self.assertEqual(Path(icu[0]).parent, Path(engine[0]).parent, (icu, engine))

    def assert_bundled_engine(self, app: harness.App, confined: bool = True):
        """The window, its web and network processes all run on the AppImage's engine copy,
        started from the AppImage's helper folder."""
        self.assertNotIn(HELPERS_FAILED, app.stderr())
        maps = mapped_webkit(app.pid)
        self.assertTrue(maps)
        self.assertTrue(all(m.startswith(str(self.root) + "/usr/lib/") for m in maps), maps)
        helpers = self.root / "usr" / "lib" / "webkit2gtk-4.1"
        for name in ("WebKitWebProcess", "WebKitNetworkProcess"):
            procs = harness.wait_until(lambda: engine_processes(app, name), 30, name)
            for p in procs:
                # The same file; a sandboxed web process names it by the path it has in the
                # sandbox, where the helper link is a folder bound in its place.
                exe, helper = os.stat(f"/proc/{p.pid}/exe"), os.stat(helpers / name)
                self.assertEqual((exe.st_dev, exe.st_ino), (helper.st_dev, helper.st_ino), name)
                web_maps = mapped_webkit(p.pid)
                self.assertTrue(web_maps)
                self.assertTrue(all(m.startswith(str(self.root) + "/usr/lib/") for m in web_maps),
                                web_maps)
        self.assert_one_icu(app.pid, bundled=True)
        if confined:
            self.assert_confined(app, bundled=True)

    def assert_confined(self, app: harness.App, bundled: bool):
        """The web process runs in the engine's sandbox: a mount namespace of its own, in which
        the user's private files do not exist. On the AppImage's own engine the AppImage's
        helpers it was started from exist there, read-only; on the system's they need not."""
        self.assertNotIn("without the engine's sandbox", app.stderr())
        secret = app.session.home / ".ssh" / "id_olvex_test"
        secret.parent.mkdir(mode=0o700, exist_ok=True)
        secret.write_text("not for the web content\n")
        web = app.web_process()
        self.assertNotEqual(harness.mount_namespace(web.pid), harness.mount_namespace(app.pid))
        self.assertTrue(harness.sees(app.pid, secret))
        self.assertFalse(harness.sees(web.pid, secret))
        if bundled:
            helper = self.root / "usr/lib/webkit2gtk-4.1/WebKitWebProcess"
            self.assertTrue(harness.sees(web.pid, helper))
            self.assertFalse(os.access(f"/proc/{web.pid}/root/{str(helper).lstrip('/')}", os.W_OK))

    def test_relaunches_on_the_system_webkit(self):
        with harness.Session(PAGES, dmabuf=True) as s:
            app = self.launch(s)
            s.wait_for_beacon(is_load, 60)
            match = harness.wait_until(lambda: SYSTEM_LINE.search(app.stderr()), 10, "system line")
            dirs = match.group(1).split(", ")
            self.assertTrue(any(Path(d, "libwebkit2gtk-4.1.so.0").exists() for d in dirs), dirs)
            self.assertNotIn("using the bundled WebKitGTK", app.stderr())
            # Same process identity after the image replacement, now on the system's copy.
            maps = mapped_webkit(app.pid)
            self.assertTrue(maps)
            self.assertFalse(any(m.startswith(str(self.root) + "/") for m in maps), maps)
            # Nothing the app starts inherits the marker or the AppDir's library directory; the
            # relaunch on the system stack sets the renderer switch only because GL here is a
            # software rasterizer (no NVIDIA, no GPU device node).
            webs = harness.wait_until(lambda: web_processes(app), 30, "a web process")
            env = environ(webs[0].pid)
            self.assertNotIn("OLVEX_APPIMAGE_STACK", env)
            self.assertNotIn(str(self.root), env.get("LD_LIBRARY_PATH", ""))
            self.assertEqual(env.get("LD_LIBRARY_PATH", "").split(":")[0], dirs[0])
            self.assertEqual(env.get("WEBKIT_DISABLE_DMABUF_RENDERER"),
                             "1" if not os.path.exists("/dev/dri") else None)
            self.assertEqual(env.get("APPDIR"), str(self.root))
            self.assert_one_icu(app.pid, bundled=False)
            self.assert_confined(app, bundled=False)

    def test_bundled_webkit_on_request(self):
        with harness.Session(PAGES, dmabuf=True) as s:
            app = self.launch(s, {"OLVEX_APPIMAGE_BUNDLED_WEBKIT": "1"})
            s.wait_for_beacon(is_load, 60)
            self.assertIn(FORCED_LINE + "\n", app.stderr())
            self.assertIsNone(SYSTEM_LINE.search(app.stderr()))
            self.assert_bundled_engine(app)
            # The switch is set in the process environment, which the engine's processes inherit,
            # and so is the bundled GStreamer plugin set.
            webs = harness.wait_until(lambda: web_processes(app), 30, "a web process")
            env = environ(webs[0].pid)
            self.assertEqual(env.get("WEBKIT_DISABLE_DMABUF_RENDERER"), "1")
            self.assertEqual(env.get("GST_PLUGIN_SYSTEM_PATH_1_0"),
                             str(self.root / "usr/lib/olvex-gstreamer"))

    def start_without_system_webkit(self, s: harness.Session, env: dict) -> harness.App:
        """Starts the AppImage on a host without WebKitGTK 4.1: in a mount namespace the
        system's engine libraries are empty files and its helper folder is empty, so nothing of
        it can load or start."""
        script = without_system_webkit(s.tmp, self.root / "AppRun")
        image = s.tmp / "Quorvantis Co.AppImage"
        image.touch()
        # unshare replaces itself with the script, the script with the launcher, and the
        # launcher with the app: the app keeps the process id that the session sees.
        return s.start_app(
            exe="unshare", args=["--mount", "--propagation", "private", "--", str(script)],
            env={"APPIMAGE": str(image), **env})

    def test_bundled_webkit_where_bwrap_cannot_run(self):
        """The bundled engine on a host whose bwrap is refused its namespaces (in a mount
        namespace, /usr/bin/bwrap is a stand-in that fails as it does there): the app starts
        without the sandbox and says so once."""
        with harness.Session(PAGES, dmabuf=True) as s:
            standin = s.tmp / "bwrap"
            standin.write_text("#!/bin/sh\necho 'bwrap: setting up uid map: Permission denied' >&2\n"
                               "exit 1\n")
            standin.chmod(0o755)
            script = s.tmp / "without-bwrap.sh"
            script.write_text(f'#!/bin/sh\nset -e\nmount --bind "{standin}" /usr/bin/bwrap\n'
                              f'exec "{self.root / "AppRun"}" "$@"\n')
            script.chmod(0o755)
            image = s.tmp / "Quorvantis Co.AppImage"
            image.touch()
            app = s.start_app(
                exe="unshare", args=["--mount", "--propagation", "private", "--", str(script)],
                env={"APPIMAGE": str(image), "XDG_RUNTIME_DIR": str(short_runtime_dir(s)),
                     "OLVEX_APPIMAGE_BUNDLED_WEBKIT": "1"})
            s.wait_for_beacon(is_load, 60)
            self.assertEqual([line for line in app.stderr().splitlines() if "sandbox" in line],
                             ["The web content runs without the engine's sandbox: bwrap cannot "
                              "create its namespaces here (bwrap: setting up uid map: Permission "
                              "denied)"])
            self.assert_bundled_engine(app, confined=False)
            self.assertEqual(harness.mount_namespace(app.web_process().pid),
                             harness.mount_namespace(app.pid))

    def test_without_a_system_webkit(self):
        """A host without WebKitGTK 4.1."""
        with harness.Session(server=False) as s:
            site = driver.build_site(s, DOWNLOAD_PAGES)
            app = self.start_without_system_webkit(
                s, {"XDG_RUNTIME_DIR": str(short_runtime_dir(s))})
            page = driver.PageDriver(s, site)
            page.wait_ready("/")
            self.assertIn(PROBE_FAILED_LINE + "\n", app.stderr())
            self.assertIsNone(SYSTEM_LINE.search(app.stderr()))
            self.assertEqual(executable(app.pid), str(self.root / "usr/libexec/quorvantis"))
            self.assert_bundled_engine(app)
            # The bridge answers and a download completes.
            self.assertEqual(page.invoke("install_kind"), {"ok": True, "value": "appimage"})
            started = page.start_download("/files/bundled.bin?size=300000")
            self.assertEqual(page.wait_end(started["id"])["state"], "finished")
            self.assertTrue(driver.file_is_complete(s.downloads / "bundled.bin", 300000))
            # The link that stands for the helper folder lies in the user's runtime folder,
            # beside the lock that tells other copies it is in use.
            links = [p for p in short_runtime_dir(s).iterdir()
                     if p.name.startswith("olvex-") and p.is_symlink()]
            self.assertEqual([os.readlink(p) for p in links],
                             [str(self.root / "usr/lib/webkit2gtk-4.1")])
            self.assertTrue(Path(str(links[0]) + ".lock").is_file())

    def own_link_folders(self) -> list[Path]:
        """The private link folders in /tmp whose link points into this AppDir."""
        found = []
        for folder in Path("/tmp").glob("olvex-link-*"):
            try:
                if any(os.readlink(p) == str(self.root / "usr/lib/webkit2gtk-4.1")
                       for p in folder.iterdir() if p.is_symlink()):
                    found.append(folder)
            except OSError:
                continue  # Another copy's folder, removed while it was read.
        return found

    def test_runtime_folder_unset_or_too_long(self):
        """Where XDG_RUNTIME_DIR cannot hold the link (unset in containers, cron or su shells;
        longer than the room the engine has for its folder), the link lives in a private folder
        in /tmp; the folder goes when the app ends, or with the next start after a crash."""
        with harness.Session(server=False) as s:
            site = driver.build_site(s, DOWNLOAD_PAGES)
            long_dir = Path(tempfile.mkdtemp(prefix="olvex-rt-", dir="/tmp"))
            self.addCleanup(shutil.rmtree, long_dir, ignore_errors=True)
            runtime = long_dir / ("l" * (60 - len(str(long_dir)) - 1))
            runtime.mkdir(mode=0o700)
            self.assertEqual(len(str(runtime)), 60)
            crashed = None
            page = driver.PageDriver(s, site)
            for name, value in (("unset", None), ("60 bytes", str(runtime))):
                with self.subTest(name):
                    app = self.start_without_system_webkit(s, {"XDG_RUNTIME_DIR": value})
                    page.wait_ready("/")
                    self.assertNotIn(HELPERS_FAILED, app.stderr())
                    self.assert_bundled_engine(app)
                    folders = self.own_link_folders()
                    self.assertEqual(len(folders), 1, folders)
                    self.assertEqual(folders[0].stat().st_mode & 0o777, 0o700)
                    self.assertEqual([p for p in runtime.iterdir() if p.name.startswith("olvex-")], [])
                    if crashed is None:
                        # Killed: nothing of the app runs at its end, the folder stays.
                        app.terminate()
                        crashed = folders[0]
                        self.assertTrue(crashed.exists())
                    else:
                        # The next start removed the crashed copy's folder; a normal end
                        # removes its own.
                        self.assertNotEqual(folders[0], crashed)
                        self.assertFalse(crashed.exists())
                        app.request_close()
                        self.assertEqual(app.wait_exit(30), 0)
                        self.assertEqual(self.own_link_folders(), [])

    def test_programs_the_app_starts_get_none_of_its_own_variables(self):
        """The engine's helpers get the bundled GStreamer set, the browser that the app opens a
        link in gets neither it nor the launcher's path, nor the renderer switch the app set."""
        with harness.Session(server=False, dmabuf=True) as s:
            site = driver.build_site(s, DOWNLOAD_PAGES)
            browser_env = env_recording_browser(s)
            app = self.launch(s, {"OLVEX_APPIMAGE_BUNDLED_WEBKIT": "1"})
            page = driver.PageDriver(s, site)
            page.wait_ready("/")
            webs = harness.wait_until(lambda: web_processes(app), 30, "a web process")
            web_env = environ(webs[0].pid)
            self.assertEqual(web_env.get("GST_PLUGIN_SYSTEM_PATH_1_0"),
                             str(self.root / "usr/lib/olvex-gstreamer"))
            self.assertEqual(web_env.get("WEBKIT_DISABLE_DMABUF_RENDERER"), "1")
            self.assertIn(LAUNCHER_VARIABLE, environ(app.pid))
            self.assertEqual(page.invoke("plugin:opener|open_url", {"url": "https://example.org/"}),
                             {"ok": True, "value": None})
            env = harness.wait_until(lambda: read_env(browser_env), 30, "the browser to start")
            self.assertEqual(env.get("OLVEX_ENV_BROWSER_URL"), "https://example.org/")
            for name in (LAUNCHER_VARIABLE, *ENGINE_VARIABLES):
                self.assertNotIn(name, env)
            # The engine's helpers load the image's libraries through AppRun's library path; the
            # browser, a program of the host, gets the path without the image's entries.
            self.assertTrue(web_env.get("LD_LIBRARY_PATH", "").startswith(str(self.root) + "/"))
            self.assertFalse(any(entry.startswith(str(self.root) + "/")
                                 for entry in env.get("LD_LIBRARY_PATH", "").split(":")), env)

    def test_hanging_probe_is_killed_after_ten_seconds(self):
        with harness.Session(PAGES) as s:
            hang = s.tmp / "libhang.so"
            src = s.tmp / "hang.c"
            src.write_text(HANG_SOURCE)
            subprocess.run(["cc", "-shared", "-fPIC", "-o", str(hang), str(src)], check=True)
            started = time.monotonic()
            # A sanitizer build insists on coming first in the library list; the preloaded
            # library is not instrumented, which is fine for this test.
            asan = os.environ.get("ASAN_OPTIONS", "")
            app = self.launch(s, {"LD_PRELOAD": str(hang),
                                  "ASAN_OPTIONS": (asan + ":" if asan else "") + "verify_asan_link_order=0"})
            harness.wait_until(lambda: PROBE_FAILED_LINE in app.stderr(), 30, "the probe failure")
            elapsed = time.monotonic() - started
            self.assertGreaterEqual(elapsed, 10)
            self.assertLess(elapsed, 20)
            # The probe is gone, not left sleeping, and the app goes on with its own copy.
            probes = [p for p in harness._all_processes() if PROBE_FLAG in p.cmdline]
            self.assertEqual(probes, [])
            s.wait_for_beacon(is_load, 60)
            self.assertTrue(all(m.startswith(str(self.root) + "/") for m in mapped_webkit(app.pid)))

    def test_registration_with_the_desktop(self):
        with harness.Session(PAGES) as s:
            data = Path(s.env["XDG_DATA_HOME"])
            config = Path(s.env["XDG_CONFIG_HOME"])
            # The real tools, behind wrappers that log each call.
            tools = s.tmp / "tools"
            tools.mkdir()
            calls = s.tmp / "tool-calls.log"
            for tool in ("update-desktop-database", "xdg-mime"):
                real = subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True,
                                      text=True, check=True).stdout.strip()
                wrapper = tools / tool
                wrapper.write_text(f'#!/bin/sh\necho "{tool} $*" >> "{calls}"\nexec "{real}" "$@"\n')
                wrapper.chmod(0o755)
            path = f"{tools}:{s.env.get('PATH', '/usr/bin:/bin')}"
            image = s.tmp / "Quorvantis Co.AppImage"

            app = self.launch(s, {"PATH": path})
            s.wait_for_beacon(is_load, 60)
            entry = data / "applications" / "quorvantis.desktop"

            def query():
                done = subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/olvex"],
                                      env=s.app_env(), capture_output=True, text=True)
                return done.stdout.strip() == "quorvantis.desktop"

            harness.wait_until(query, 30, "xdg-mime to name the app's desktop file")
            self.assertEqual(entry.read_text(), (
                "[Desktop Entry]\n"
                "Type=Application\n"
                "Name=Quorvantis Co.\n"
                "Comment=Quorvantis Co.\n"
                f'Exec="{image}" %u\n'
                "Icon=quorvantis\n"
                "Terminal=false\n"
                "Categories=Network;\n"
                "StartupWMClass=quorvantis\n"
                "MimeType=x-scheme-handler/olvex;\n"))
            sizes = sorted(p.name for p in (data / "icons" / "hicolor").iterdir())
            self.assertEqual(sizes, ["128x128", "256x256", "32x32", "512x512"])
            for size in sizes:
                for name in ("quorvantis.png", "co.quorvantis.desktop.png"):
                    self.assertEqual((data / "icons/hicolor" / size / "apps" / name).read_bytes(),
                                     (self.root / "usr/share/icons/hicolor" / size / "apps" / name).read_bytes())
            # What a notification daemon does with the app_icon "quorvantis": the icon theme
            # resolves it to the registered icon.
            lookup = harness.paths()["source"] / "scripts" / "icon-lookup.py"
            for name in ("quorvantis", "co.quorvantis.desktop"):
                found = subprocess.run([str(lookup), name, "128", str(data / "icons"), "/usr/share/icons"],
                                       capture_output=True, text=True, check=True).stdout.strip()
                self.assertEqual(found, str(data / "icons/hicolor/128x128/apps" / f"{name}.png"))
            self.assertTrue((data / "applications" / "mimeinfo.cache").exists())
            self.assertEqual(calls.read_text().splitlines(), [
                f"update-desktop-database {data}/applications",
                "xdg-mime default quorvantis.desktop x-scheme-handler/olvex",
            ])
            self.assertNotIn("Could not register", app.stderr())
            app.terminate()

            # Second start with nothing changed: nothing is written and no tool runs.
            def snapshot():
                files = {}
                for base in (data, config):
                    for p in base.rglob("*"):
                        if p.is_file():
                            st = p.stat()
                            files[str(p)] = (st.st_mtime_ns, st.st_ino, st.st_size)
                return files

            before = snapshot()
            calls.write_text("")
            mark = s.beacon_mark()
            app = self.launch(s, {"PATH": path})
            s.wait_for_beacon(is_load, 60, since=mark)
            time.sleep(2)  # Room for a registration thread that should do nothing.
            self.assertEqual(calls.read_text(), "")
            after = snapshot()
            changed = {k for k in before.keys() | after.keys() if before.get(k) != after.get(k)}
            # WebKit keeps its own caches and storage under the data directory; only those move.
            changed = {k for k in changed if "/applications/" in k or "/icons/" in k
                       or k.endswith("mimeapps.list")}
            self.assertEqual(changed, set())


class InheritedVariablesTest(unittest.TestCase):
    """A copy installed from a package (here: the build's own launcher) started from a terminal
    that an AppImage program opened: it inherits that program's APPIMAGE and APPDIR."""

    def test_another_images_variables_choose_nothing(self):
        with harness.Session(server=False) as s:
            site = driver.build_site(s, DOWNLOAD_PAGES)
            browser_env = env_recording_browser(s)
            other_mount = s.tmp / "other-mount"
            (other_mount / "usr" / "bin").mkdir(parents=True)
            ran = s.tmp / "other-program-ran"
            other_image = s.tmp / "Other.AppImage"
            other_image.write_text(f'#!/bin/sh\ntouch "{ran}"\n')
            other_image.chmod(0o755)
            app = s.start_app(env={"APPIMAGE": other_image, "APPDIR": other_mount})
            page = driver.PageDriver(s, site)
            page.wait_ready("/")
            self.assertNotEqual(page.invoke("install_kind").get("value"), "appimage")
            self.assertNotIn("AppImage:", app.stderr())
            # Nothing is registered with the desktop in the other program's name.
            time.sleep(2)  # Room for a registration thread that should not run.
            apps = Path(s.env["XDG_DATA_HOME"]) / "applications"
            self.assertFalse((apps / "quorvantis.desktop").exists())
            self.assertFalse(apps.joinpath("mimeapps.list").exists() and
                             "quorvantis" in apps.joinpath("mimeapps.list").read_text())

            # The browser gets neither the launcher's path nor the variables the app dropped.
            self.assertIn(LAUNCHER_VARIABLE, environ(app.pid))
            self.assertEqual(page.invoke("plugin:opener|open_url", {"url": "https://example.org/"}),
                             {"ok": True, "value": None})
            env = harness.wait_until(lambda: read_env(browser_env), 30, "the browser to start")
            for name in (LAUNCHER_VARIABLE, "APPIMAGE", "APPDIR"):
                self.assertNotIn(name, env)

            # A restart goes through this copy's launcher, not the other program. (The answer
            # may not reach the page before the restart replaces it.)
            page.send("invoke", command="plugin:process|restart", args={})
            page.wait_ready("/")
            self.assertFalse(ran.exists())
            self.assertEqual(executable(app.pid), str(harness.paths()["app_executable"].resolve()))
            restarted = environ(app.pid)
            self.assertEqual(restarted.get(LAUNCHER_VARIABLE), str(harness.paths()["app"].resolve()))
            self.assertNotIn("APPIMAGE", restarted)
            self.assertNotIn("APPDIR", restarted)


if __name__ == "__main__":
    unittest.main(verbosity=2)
