#!/usr/bin/python3
"""The update flow driven by a page in the real app: the check against the release
endpoints of the test server, the download with its channel events, the signature check,
the replacement of the AppImage file named by APPIMAGE, and the restart into the new file.

Releases are signed by the real minisign tool with the key pair made for this build tree
(<build>/test-keys), whose public half is compiled into the e2e flavour."""

import base64
import io
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tarfile
import threading
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

PAGES = Path(__file__).resolve().parent / "pages" / "update"
CURRENT_VERSION = "1.0.8"
FIRST_ENDPOINT = "/downloads/linux/update/1.0.8"
SECOND_ENDPOINT = "/storage/v1/object/public/native-releases/linux/latest.json"
APP_MODE = 0o741  # unusual on purpose, so that a reset to a default would show


def test_key() -> Path:
    return harness.paths()["build"] / "test-keys" / "test.key"


def sign(package: Path, key: Path, trusted_comment: str) -> str:
    """The manifest's "signature": base64 of the .minisig file minisign writes."""
    sig = package.with_name(package.name + ".minisig")
    subprocess.run(["minisign", "-S", "-s", str(key), "-m", str(package), "-x", str(sig),
                    "-t", trusted_comment], check=True, stdin=subprocess.DEVNULL,
                   capture_output=True)
    text = base64.b64encode(sig.read_bytes()).decode()
    sig.unlink()
    return text


def other_key(folder: Path) -> Path:
    """A second, unencrypted key pair that the app does not trust."""
    folder.mkdir(parents=True, exist_ok=True)
    key = folder / "other.key"
    if not key.exists():
        subprocess.run(["minisign", "-G", "-W", "-p", str(folder / "other.pub"), "-s", str(key)],
                       check=True, stdin=subprocess.DEVNULL, capture_output=True)
    return key


def noise(size: int, seed: int) -> bytes:
    """Incompressible bytes, so that a gzip'd package stays large enough for several chunks."""
    return random.Random(seed).randbytes(size)


def elf_package(size: int, seed: int) -> bytes:
    return b"\x7fELF\x02\x01\x01\x00" + noise(size - 8, seed)


def tar_gz(entries: list[tuple[str, bytes, int]]) -> bytes:
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as tar:
        for name, data, mode in entries:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = mode
            tar.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


def running(pid: int) -> bool:
    """Whether a process exists and has not ended (a zombie has ended)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rfind(")") + 2:].split()[0] not in ("Z", "X")


def write_atomically(path: Path, data: bytes):
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_bytes(data)
    os.replace(tmp, path)


class Driver:
    """The running app with the update test page, and the folders the server reads."""

    def __init__(self, session: harness.Session, pages: Path = PAGES, start_page: str | None = None):
        """Serves a copy of ``pages``; ``start_page`` replaces the copy's index.html."""
        self.s = session
        self.site = session.tmp / "site"
        self.updates = session.tmp / "updates"
        shutil.copytree(pages, self.site)
        if start_page is not None:
            (self.site / "index.html").write_text(start_page)
        self.updates.mkdir()
        session.start_server(site=self.site, update_dir=self.updates)
        self.seq = 0
        self.nonce = None
        self.app = None

    def start(self, args=(), env=None):
        """Starts the app. Without an APPIMAGE of the caller's, one in the session's folder
        is set, so that an installation can never replace the build's own executable."""
        env = dict(env or {})
        if "APPIMAGE" not in env:
            placeholder = self.s.tmp / "placeholder.AppImage"
            placeholder.write_bytes(b"placeholder\n")
            env["APPIMAGE"] = placeholder
        # The app takes APPIMAGE as its own only inside APPDIR, as an AppImage's runtime sets
        # both: the build's folder of executables stands for the mounted image.
        env.setdefault("APPDIR", harness.paths()["app_executable"].parent)
        mark = self.s.beacon_mark()
        self.app = self.s.start_app(args=args, env=env)
        self.nonce = self.wait_load(mark)["nonce"]
        return self.app

    def wait_load(self, since: int, other_than: str | None = None) -> dict:
        load = self.s.wait_for_beacon(
            lambda b: b.get("event") == "load" and b.get("nonce") != other_than, 60, since)
        assert load["native"], load
        return load

    def send(self, what: str, **fields) -> int:
        self.seq += 1
        step = {"page": self.nonce, "seq": self.seq, "do": what, **fields}
        write_atomically(self.site / "control.json", json.dumps(step).encode())
        return self.seq

    def step(self, what: str, timeout: float = 60, **fields) -> dict:
        mark = self.s.beacon_mark()
        seq = self.send(what, **fields)
        return self.s.wait_for_beacon(
            lambda b: b.get("event") == "result" and b.get("nonce") == self.nonce
            and b.get("seq") == seq, timeout, mark)

    # -- releases --------------------------------------------------------------------

    def clear_endpoints(self):
        for name in ("update", "update.status", "latest.json", "latest.json.status"):
            (self.updates / name).unlink(missing_ok=True)

    def publish_package(self, name: str, data: bytes, version: str = "1.2.3",
                        comment: str | None = None, key: Path | None = None,
                        tamper: bool = False) -> dict:
        """Writes a package and returns its platform entry. ``tamper`` flips one byte of the
        served file after signing."""
        path = self.updates / name
        path.write_bytes(data)
        signature = sign(path, key or test_key(),
                         comment if comment is not None else f"timestamp:1700000000\tfile:{name}\tversion:{version}")
        if tamper:
            flipped = bytearray(data)
            flipped[len(flipped) // 2] ^= 0x01
            path.write_bytes(bytes(flipped))
        return {"url": f"{self.s.origin}/updates/{name}", "signature": signature}

    def publish_manifest(self, endpoint: str, manifest: dict | None, status: int | None = None):
        """``endpoint`` is "update" (the first endpoint) or "latest.json" (the second)."""
        path = self.updates / endpoint
        if manifest is not None:
            path.write_text(json.dumps(manifest))
        else:
            path.unlink(missing_ok=True)
        status_file = self.updates / (endpoint + ".status")
        if status is not None:
            status_file.write_text(str(status))
        else:
            status_file.unlink(missing_ok=True)


def manifest_for(entry: dict, version: str = "1.2.3", **extra) -> dict:
    return {"version": version, "notes": "Faster start-up.", "pub_date": "2024-05-01T12:00:00Z",
            "platforms": {"linux-x86_64-appimage": entry}, **extra}


class CheckTest(unittest.TestCase):
    def test_check_asks_the_endpoints_in_order_and_answers_the_metadata(self):
        with harness.Session(server=False) as s:
            d = Driver(s)
            d.start()
            entry = d.publish_package("pkg.AppImage", elf_package(4096, 1))
            newer = manifest_for(entry, version="v1.2.3", notes="Faster start-up.\nFewer bugs.")
            decoy = manifest_for(entry, version="9.9.9", notes="from the second endpoint")
            cases = [
                # (name, first endpoint (manifest, status), second endpoint manifest,
                #  expected version or None, whether the second endpoint is asked)
                ("newer release on the first endpoint", (newer, None), decoy, "1.2.3", False),
                ("204 on the first endpoint ends the check", (None, 204), decoy, None, False),
                ("404 on the first endpoint falls back", (None, 404), decoy, "9.9.9", True),
                ("the running version is no update", (manifest_for(entry, version=CURRENT_VERSION), None),
                 decoy, None, False),
            ]
            for name, (first, first_status), second, version, second_asked in cases:
                with self.subTest(name):
                    d.publish_manifest("update", first, first_status)
                    d.publish_manifest("latest.json", second)
                    before = len(s.requests())
                    result = d.step("check")
                    self.assertTrue(result["ok"], result)
                    asked = [r for r in s.requests()[before:]
                             if r["path"] in (FIRST_ENDPOINT, SECOND_ENDPOINT)]
                    self.assertEqual([r["path"] for r in asked],
                                     [FIRST_ENDPOINT] + ([SECOND_ENDPOINT] if second_asked else []))
                    for r in asked:
                        self.assertEqual(r["headers"].get("Accept"), "application/json")
                    if version is None:
                        self.assertIsNone(result["value"])
                        continue
                    value = result["value"]
                    served = newer if version == "1.2.3" else decoy
                    self.assertEqual(value["version"], version)
                    self.assertEqual(value["currentVersion"], CURRENT_VERSION)
                    self.assertEqual(value["body"], served["notes"])
                    self.assertEqual(value["date"], "2024-05-01T12:00:00Z")
                    self.assertIsInstance(value["rid"], int)
                    self.assertEqual(value["rawJson"], served)

            # A timeout that no count of milliseconds holds is refused as an argument, where it
            # used to wrap round and end the request at once. (The page's number is a double:
            # 2**63 reaches the app as 9223372036854776000.)
            before = len(s.requests())
            result = d.step("check", options={"timeout": 2**63})
            self.assertFalse(result["ok"], result)
            self.assertEqual(result["error"],
                             "invalid args `timeout` for command `check`: invalid value: integer "
                             "`9223372036854776000`, expected a timeout of at most "
                             "9223372036854775807 milliseconds")
            self.assertEqual([r for r in s.requests()[before:] if r["path"] == FIRST_ENDPOINT], [])

    def test_a_manifest_without_notes_or_date_gives_nulls_and_the_rid_is_usable_once_found(self):
        with harness.Session(server=False) as s:
            d = Driver(s)
            d.start()
            entry = d.publish_package("pkg.AppImage", elf_package(4096, 2))
            d.publish_manifest("update", {"version": "1.2.3", "platforms": {"linux-x86_64": entry}})
            result = d.step("check")
            self.assertTrue(result["ok"], result)
            self.assertIsNone(result["value"]["body"])
            self.assertIsNone(result["value"]["date"])
            # A rid the app never handed out is refused before anything is downloaded, also
            # one that equals the real rid only when cut to 32 bits.
            rid = result["value"]["rid"]
            for bogus_rid, error in [(rid + 1000, f"resource id {rid + 1000} is invalid"),
                                     (rid + 2**32, f"resource id {rid + 2**32} is invalid"),
                                     (-1, "invalid args `rid` for command `download_and_install`: "
                                          "command download_and_install missing required key rid")]:
                with self.subTest(rid=bogus_rid):
                    bogus = d.step("download", rid=bogus_rid)
                    self.assertFalse(bogus["ok"], bogus)
                    self.assertEqual(bogus["error"], error)
            self.assertNotIn("/updates/pkg.AppImage", [r["path"] for r in s.requests()])


class InstallTest(unittest.TestCase):
    def test_download_and_install_replaces_the_appimage_or_refuses_a_bad_signature(self):
        with harness.Session(server=False) as s:
            d = Driver(s)
            apps = s.tmp / "apps"
            apps.mkdir()
            appimage = apps / "Quorvantis.AppImage"
            d.start(env={"APPIMAGE": appimage})
            stranger = other_key(s.tmp / "keys")

            elf = elf_package(700 * 1024, 3)
            inner = elf_package(600 * 1024, 4)
            archive = tar_gz([("README", b"not the app\n", 0o644),
                              ("Quorvantis-1.2.3-x86_64.AppImage", inner, 0o755)])
            not_for_this_version = ("The update was signed for version 1.2.4 but the update endpoint "
                                    "announced version 1.2.3. The endpoint response may have been "
                                    "tampered with to force installing a different release.")
            cases = [
                # (name, package bytes, publish options, installed bytes or None, error)
                ("an ELF package", elf, {}, elf, None),
                ("a gzip'd tar with an AppImage entry", archive, {}, inner, None),
                ("a flipped byte in the package", elf, {"tamper": True}, None,
                 "The update signature does not match the package"),
                ("a signature by another key", elf, {"key": stranger}, None,
                 "The update was signed with a different key than the app's public key"),
                ("signed for another version", elf, {"comment": "timestamp:1\tversion:1.2.4"}, None,
                 not_for_this_version),
            ]
            for n, (name, package, publish, installed, error) in enumerate(cases):
                with self.subTest(name):
                    old = f"old release, case {n}\n".encode()
                    appimage.write_bytes(old)
                    os.chmod(appimage, APP_MODE)
                    entry = d.publish_package(f"release-{n}.bin", package, **publish)
                    d.publish_manifest("update", manifest_for(entry))
                    result = d.step("install")
                    events = result["value"]["events"] if result["ok"] else result["events"]
                    # The whole package arrives before it is checked, so every case sees
                    # the full sequence of events.
                    self.assertEqual(events[0], {"event": "Started", "data": {"contentLength": len(package)}})
                    self.assertEqual(events[-1], {"event": "Finished"})
                    progress = events[1:-1]
                    self.assertGreaterEqual(len(progress), 2, events)
                    self.assertTrue(all(e["event"] == "Progress" for e in progress), events)
                    self.assertEqual(sum(e["data"]["chunkLength"] for e in progress), len(package))
                    if error is None:
                        self.assertTrue(result["ok"], result)
                        self.assertIsNone(result["value"]["answer"])
                        self.assertEqual(appimage.read_bytes(), installed)
                    else:
                        self.assertFalse(result["ok"], result)
                        self.assertEqual(result["error"], error)
                        self.assertEqual(appimage.read_bytes(), old)
                    self.assertEqual(appimage.stat().st_mode & 0o7777, APP_MODE)
                    # No backup or scratch folder is left next to the app.
                    self.assertEqual(sorted(p.name for p in apps.iterdir()), [appimage.name])
                    download = [r for r in s.requests() if r["path"] == f"/updates/release-{n}.bin"]
                    self.assertEqual(len(download), 1)
                    self.assertEqual(download[0]["headers"].get("Accept"), "application/octet-stream")

    def test_a_gzip_without_an_appimage_entry_keeps_the_old_file(self):
        with harness.Session(server=False) as s:
            d = Driver(s)
            appimage = s.tmp / "Quorvantis.AppImage"
            appimage.write_bytes(b"old release\n")
            os.chmod(appimage, APP_MODE)
            d.start(env={"APPIMAGE": appimage})
            entry = d.publish_package("no-app.tar.gz", tar_gz([("README", b"nothing here\n", 0o644)]))
            d.publish_manifest("update", manifest_for(entry))
            result = d.step("install")
            self.assertFalse(result["ok"], result)
            self.assertEqual(result["error"], "binary for the current target not found in the archive")
            self.assertEqual(appimage.read_bytes(), b"old release\n")
            self.assertEqual(appimage.stat().st_mode & 0o7777, APP_MODE)


class HostilePackageHost:
    """A plain-http package host on loopback that announces 99999999999999 bytes, sends
    1 MiB and hangs up: the answer that used to abort the app (the announced length was
    reserved in memory)."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.requests = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def _serve(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.listener.accept()
            except (socket.timeout, OSError):
                continue
            with conn:
                conn.settimeout(10)
                try:
                    request = b""
                    while b"\r\n\r\n" not in request:
                        part = conn.recv(4096)
                        if not part:
                            break
                        request += part
                    self.requests += 1
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                 b"Content-Length: 99999999999999\r\n\r\n")
                    conn.sendall(b"\x7fELF" + b"x" * (1024 * 1024 - 4))
                except OSError:
                    pass

    def close(self):
        self.stopping.set()
        self.thread.join(5)
        self.listener.close()


class HostileHostTest(unittest.TestCase):
    def test_a_package_host_announcing_an_absurd_length_is_refused_and_the_app_keeps_running(self):
        with harness.Session(server=False) as s:
            d = Driver(s)
            apps = s.tmp / "apps"
            apps.mkdir()
            appimage = apps / "Quorvantis.AppImage"
            appimage.write_bytes(b"old release\n")
            os.chmod(appimage, APP_MODE)
            app = d.start(env={"APPIMAGE": appimage})
            host = HostilePackageHost()
            self.addCleanup(host.close)
            entry = d.publish_package("pkg.AppImage", elf_package(4096, 5))
            entry["url"] = host.url("/pkg.AppImage")
            d.publish_manifest("update", manifest_for(entry))

            result = d.step("install", timeout=90)
            self.assertFalse(result["ok"], result)
            self.assertEqual(host.requests, 1)
            # The build's limit (OLVEX_UPDATER_MAX_PACKAGE_MIB) is named in the text.
            self.assertRegex(result["error"],
                             r"^The update package is 99999999999999 bytes, more than the \d+ bytes "
                             r"an update may have; it was not downloaded$")
            self.assertEqual(result["events"], [], "nothing is reported: no byte was taken")
            self.assertTrue(app.alive(), app.stderr())
            self.assertNotIn("bad_alloc", app.stderr())
            self.assertEqual(appimage.read_bytes(), b"old release\n")
            self.assertEqual(appimage.stat().st_mode & 0o7777, APP_MODE)
            self.assertEqual([p.name for p in apps.iterdir()], [appimage.name])
            cache = s.home / ".cache"
            self.assertEqual([p.name for p in cache.iterdir() if "olvex-update-" in p.name], [])

            # The app goes on answering the page.
            again = d.step("check")
            self.assertTrue(again["ok"], again)
            self.assertEqual(again["value"]["version"], "1.2.3")


# The "new release" of the restart test: it records how it was started and then runs the
# real app again, which must come up as the one instance of a working app.
NEW_RELEASE = """#!/bin/sh
printf '%s\\n' "$$" "$@" > {marker}.tmp
mv {marker}.tmp {marker}
exec {app} "$@"
"""


class RestartTest(unittest.TestCase):
    def test_restart_after_an_install_starts_the_new_appimage_with_the_same_arguments(self):
        with harness.Session(server=False) as s:
            d = Driver(s)
            appimage = s.tmp / "apps" / "Quorvantis.AppImage"
            appimage.parent.mkdir()
            appimage.write_bytes(b"#!/bin/sh\necho 'the old release must not run' >&2\nexit 3\n")
            os.chmod(appimage, 0o755)
            marker = s.tmp / "launched"
            args = ["alpha", "beta gamma"]
            app = d.start(args=args, env={"APPIMAGE": appimage})
            app.window()

            script = NEW_RELEASE.format(marker=marker, app=harness.paths()["app"]).encode()
            entry = d.publish_package("release.tar.gz",
                                      tar_gz([("Quorvantis-1.2.3-x86_64.AppImage", script, 0o644)]))
            d.publish_manifest("update", manifest_for(entry))
            installed = d.step("install")
            self.assertTrue(installed["ok"], installed)
            self.assertEqual(appimage.read_bytes(), script)
            self.assertFalse(marker.exists(), "nothing is started before the page asks")

            helpers = [p.pid for p in app.processes() if p.pid != app.pid]
            self.assertTrue(helpers, "the web engine's processes of the first app")
            old_nonce = d.nonce
            mark = s.beacon_mark()
            d.send("restart")
            harness.wait_until(marker.exists, 30, "the installed AppImage to be started")
            lines = marker.read_text().splitlines()
            # The process image is replaced in place: the new program runs under the same
            # process id with the arguments the app was started with.
            self.assertEqual(lines, [str(app.pid), *args])
            # The old app is gone: its web engine processes end with it...
            harness.wait_until(lambda: not [p for p in helpers if running(p)],
                               30, "the old web engine processes to end")
            # ...and the app the new release starts owns the application id again (the old
            # one released it), so it opens its own window and loads the page anew.
            load = d.wait_load(mark, other_than=old_nonce)
            self.assertTrue(load["native"])
            self.assertTrue(app.alive())
            self.assertEqual(os.readlink(f"/proc/{app.pid}/exe"), str(harness.paths()["app_executable"]))
            app.window()
            self.assertNotIn("the old release must not run", app.stderr())

    # The restart executes the path the app was started from, not /proc/self/exe, which
    # after the update still names the old, replaced file.
    def test_restart_without_appimage_starts_the_installed_executable(self):
        # Without APPIMAGE the update replaces the file the user started, the launcher in
        # bin/, which started the app in libexec/. The restart must start the new file at
        # that path: the process's own link to its executable names the app, not the file
        # that was replaced.
        with harness.Session(server=False) as s:
            d = Driver(s)
            exe = s.tmp / "bin" / "quorvantis"
            exe.parent.mkdir()
            shutil.copy2(harness.paths()["app"], exe)
            (s.tmp / "libexec").mkdir()
            shutil.copy2(harness.paths()["app_executable"], s.tmp / "libexec" / exe.name)
            shutil.copy2(harness.paths()["handover_executable"], s.tmp / "libexec" / f"{exe.name}-handover")
            marker = s.tmp / "launched"
            args = ["alpha"]
            mark = s.beacon_mark()
            app = s.start_app(args=args, exe=exe)
            d.nonce = d.wait_load(mark)["nonce"]

            script = NEW_RELEASE.format(marker=marker, app=harness.paths()["app"]).encode()
            entry = d.publish_package("release.tar.gz",
                                      tar_gz([("Quorvantis-1.2.3-x86_64.AppImage", script, 0o644)]))
            d.publish_manifest("update", manifest_for(entry))
            installed = d.step("install")
            self.assertTrue(installed["ok"], installed)
            self.assertEqual(exe.read_bytes(), script)

            old_nonce = d.nonce
            mark = s.beacon_mark()
            d.send("restart")
            # The old code would come back up and load the page; the new file records its start.
            harness.wait_until(lambda: marker.exists() or [b for b in s.beacons(mark)
                                                            if b.get("event") == "load"
                                                            and b.get("nonce") != old_nonce],
                               30, "a start after the restart")
            self.assertTrue(marker.exists(), "the restart ran the replaced executable, not the new one")
            self.assertEqual(marker.read_text().splitlines(), [str(app.pid), *args])


if __name__ == "__main__":
    unittest.main(verbosity=2)
