#!/usr/bin/python3
"""The AppImage on another distribution: a Debian 13 root that holds only what the AppImage
leaves to the host (packaging/README.md, "What is not bundled"): no GTK, no WebKitGTK, no
glib-networking, no GnuTLS. The root is built once with mmdebstrap and cached outside the
clone (roots.py; CTest builds it in a set-up step before this file runs, because building needs
the package mirror and the tests run without a network).

The app runs inside the root under bubblewrap, on a file system made of the root's folders,
with the session's display, bus, home and test server shared from this host. One app session
checks the things a user of such a distribution does: the site loads over HTTPS (through a proxy
named by https_proxy, with the certificate authorities only at Fedora's path), the bridge
answers, a download completes, a notification is sent, an olvex: link started in the root is
handed to the running copy, and an untrusted certificate is still refused.
"""

import os
import re
import select
import shutil
import socket
import socketserver
import subprocess
import sys
import threading
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE / "pages" / "downloads"))
import driver  # noqa: E402
import harness  # noqa: E402
import roots  # noqa: E402
from test_appimage import PAGES as SHELL_PAGES  # noqa: E402
from test_appimage import SYSTEM_ENGINE, appdir, environ, is_load, mapped_webkit, short_runtime_dir  # noqa: E402

ROOT = "trixie-host-only"
PAGES = HERE / "pages" / "notify"
REFUSED = "Refused the certificate of localhost:18443: it is not signed by a trusted authority"
SYSTEM_LINE = re.compile(r"^AppImage: using the system's WebKitGTK \((/[^)]*)\);", re.M)
FEDORA_BUNDLE = "pki/tls/certs/ca-bundle.crt"


# A Debian release whose C library is older than the build machine's.
OLDER_ROOT = "bullseye-minbase"


def root() -> Path:
    path = roots.root_path(ROOT)
    if not path.is_dir():
        raise AssertionError(f"the {ROOT} root is not built: run tests/e2e/roots.py build {ROOT} "
                             "(CTest does this in its set-up step before the test)")
    return path


def appimage_command(app: Path) -> tuple[list[str], list[str]]:
    """How the AppImage is started, and what bubblewrap must add for it inside a root: the packed
    AppImage file of the test flavour (made from the AppDir `app`, built here when it is not up
    to date), through its runtime, which needs the kernel's FUSE device."""
    subprocess.run(["cmake", "--build", str(harness.paths()["build"]), "--target", "appimage-e2e"],
                   check=True, stdout=subprocess.DEVNULL, timeout=1800)
    image = harness.paths()["build"] / "packaging" / "Quorvantis-e2e-x86_64.AppImage"
    assert image.exists(), image
    return [str(image)], ["--ro-bind", str(image.parent), str(image.parent),
                          "--dev-bind", "/dev/fuse", "/dev/fuse"]


def make_ca(s: harness.Session) -> tuple[Path, Path, Path]:
    """A certificate authority of the test's own and a certificate for localhost signed by it.
    The app's test flavour trusts the build's loopback certificate by itself; this one is
    another, so it is trusted only through the certificate authorities of the root."""
    d = s.tmp / "ca"
    d.mkdir()
    ca_key, ca, key, csr, cert = (d / n for n in ("ca.key", "ca.pem", "site.key", "site.csr", "site.pem"))
    ext = d / "ext.cnf"
    ext.write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run = lambda *argv: subprocess.run(["openssl", *argv], check=True, capture_output=True)  # noqa: E731
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout", str(ca_key),
        "-out", str(ca), "-subj", "/CN=Olvex Test Authority",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(csr),
        "-subj", "/CN=localhost")
    run("x509", "-req", "-in", str(csr), "-CA", str(ca), "-CAkey", str(ca_key), "-CAcreateserial",
        "-days", "2", "-extfile", str(ext), "-out", str(cert))
    return ca, cert, key


def root_etc(s: harness.Session, ca: Path | None) -> Path:
    """A copy of the root's /etc for this session. With `ca`, the certificate authorities lie
    only where Fedora keeps them (the Debian bundle and folder are gone) and hold just `ca`."""
    etc = s.tmp / "root-etc"
    shutil.copytree(root() / "etc", etc, symlinks=True)
    (etc / "hosts").write_text("127.0.0.1 localhost\n::1 localhost\n")
    if ca is not None:
        shutil.rmtree(etc / "ssl" / "certs")
        (etc / FEDORA_BUNDLE).parent.mkdir(parents=True)
        shutil.copy(ca, etc / FEDORA_BUNDLE)
    return etc


def in_root(s: harness.Session, etc: Path, command: list[str], extra: list[str]) -> list[str]:
    """The bubblewrap command that runs `command` in the root: its /usr and /var read-only, the
    session's /etc copy, and from this host only the display's socket, the session's folder
    (home, runtime folder, bus socket, downloads) and what `extra` binds."""
    r = root()
    argv = ["bwrap", "--die-with-parent", "--tmpfs", "/", "--ro-bind", str(r / "usr"), "/usr",
            "--ro-bind", str(r / "var"), "/var", "--ro-bind", str(etc), "/etc"]
    for name in ("bin", "sbin", "lib", "lib64"):
        target = r / name
        if target.is_symlink():
            argv += ["--symlink", os.readlink(target), f"/{name}"]
    argv += ["--proc", "/proc", "--dev", "/dev", "--tmpfs", "/dev/shm", "--tmpfs", "/tmp",
             "--bind", "/tmp/.X11-unix", "/tmp/.X11-unix", "--bind", str(s.tmp), str(s.tmp),
             *extra, "--chdir", str(s.home), "--"]
    return argv + command


class ConnectProxy(socketserver.ThreadingTCPServer):
    """An HTTP proxy on loopback that only tunnels (CONNECT, as clients use for https) and logs
    the target of every tunnel."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self):
        self.targets: list[str] = []
        super().__init__(("127.0.0.1", 0), ConnectHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.shutdown()
        self.server_close()

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.server_address[1]}"


class ConnectHandler(socketserver.StreamRequestHandler):
    def handle(self):
        request = self.rfile.readline().decode("latin-1").split()
        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
            pass
        if len(request) < 2 or request[0] != "CONNECT":
            self.wfile.write(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        self.server.targets.append(request[1])
        host, _, port = request[1].rpartition(":")
        try:
            upstream = socket.create_connection((host, int(port)), timeout=10)
        except OSError:
            self.wfile.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        self.wfile.flush()
        ends = [self.connection, upstream]
        try:
            while True:
                ready, _, _ = select.select(ends, [], [], 60)
                if not ready:
                    return
                for end in ready:
                    data = end.recv(65536)
                    if not data:
                        return
                    (upstream if end is self.connection else self.connection).sendall(data)
        except OSError:
            return
        finally:
            upstream.close()


class RootContentsTest(unittest.TestCase):
    def test_the_root_leaves_everything_else_to_the_appimage(self):
        r = root()
        libs = {p.name for p in (r / "usr/lib/x86_64-linux-gnu").iterdir()}
        for absent in ("libgnutls.so.30", "libgtk-3.so.0", "libwebkit2gtk-4.1.so.0",
                       "libsoup-3.0.so.0", "libp11-kit.so.0", "libproxy.so.1"):
            self.assertNotIn(absent, libs)
        # No GIO module either (its folder exists, because the root's HarfBuzz brings GLib).
        self.assertEqual(list((r / "usr/lib/x86_64-linux-gnu/gio/modules").glob("*.so")), [])
        # Every library the AppImage carries finds what it needs in the root or beside it.
        app = appdir()
        script = ("for f in /app/usr/libexec/* /app/usr/lib/*.so* /app/usr/lib/olvex-gio/*.so "
                  "/app/usr/lib/webkit2gtk-4.1/WebKit*Process; do ldd \"$f\" | sed \"s|^|$f: |\"; done")
        with harness.Session(server=False, bus=False) as s:
            out = subprocess.run(
                in_root(s, root_etc(s, None), ["sh", "-c", script], ["--ro-bind", str(app), "/app"]),
                env={"PATH": "/usr/bin", "LD_LIBRARY_PATH": "/app/usr/lib"}, capture_output=True,
                text=True, timeout=300)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual([line for line in out.stdout.splitlines() if "not found" in line], [])


class ForeignRootTest(unittest.TestCase):
    def test_one_session_in_the_root(self):
        app_root = appdir()
        proxy = ConnectProxy()
        self.addCleanup(proxy.close)
        with harness.Session(server=False) as s:
            ca, cert, key = make_ca(s)
            site = driver.build_site(s, PAGES)
            s.start_server(site, cert=(cert, key))
            service = s.start_notification_service(markup=True)
            etc = root_etc(s, ca)
            command, extra = appimage_command(app_root)
            image = s.tmp / "Quorvantis Co.AppImage"
            image.touch()
            env = {"APPIMAGE": str(image), "XDG_RUNTIME_DIR": str(short_runtime_dir(s)),
                   "https_proxy": proxy.url, "no_proxy": None, "NO_PROXY": None,
                   "PATH": "/usr/bin:/bin"}
            app = s.start_app(exe="bwrap", args=in_root(s, etc, command, extra)[1:], env=env)
            page = driver.PageDriver(s, site)
            page.wait_ready("/", timeout=120)
            # No WebKitGTK in the root: the bundled one, and the site came through the proxy.
            self.assertIn("AppImage: using the bundled WebKitGTK (the system has no WebKitGTK 4.1",
                          app.stderr())
            self.assertIn("localhost:18443", proxy.targets)
            # The bridge answers, a download completes, a notification is sent.
            self.assertEqual(page.invoke("install_kind"), {"ok": True, "value": "appimage"})
            started = page.start_download("/files/foreign.bin?size=300000")
            self.assertEqual(page.wait_end(started["id"])["state"], "finished")
            self.assertTrue(driver.file_is_complete(s.downloads / "foreign.bin", 300000))
            self.assertEqual(page.invoke("request_notification_permission"), {"ok": True, "value": True})
            answer = page.invoke("send_notification", {"title": "From the root", "body": "hello"})
            self.assertEqual(answer, {"ok": True, "value": None})
            notes = [r for r in service.records() if r["method"] == "Notify"]
            self.assertEqual([n["args"]["summary"] for n in notes], ["From the root"])
            # An olvex: link started in the root goes to the running copy, which shows it.
            link = subprocess.run(in_root(s, etc, [*command, "olvex:/posts/7?from=root"], extra),
                                  env=s.app_env(env), capture_output=True, text=True, timeout=120)
            self.assertEqual(link.returncode, 0, link.stderr)
            page.wait_ready("/posts/7?from=root")
            # A certificate that no authority of the root signed is refused.
            s.start_server(site, cert=s.self_signed_cert("localhost"))
            link = subprocess.run(in_root(s, etc, [*command, "olvex:/posts/9"], extra),
                                  env=s.app_env(env), capture_output=True, text=True, timeout=120)
            self.assertEqual(link.returncode, 0, link.stderr)
            s.wait_until(lambda: REFUSED in app.stderr(), 60, "the refused certificate")
            self.assertFalse(any(b.get("path") == "/posts/9" for b in s.beacons() if isinstance(b, dict)))


class RuntimeFolderTest(unittest.TestCase):
    """Without a runtime folder, or with one whose path is too long for the engine's helper
    link, the bundled engine still has to start its helpers."""

    def run_without_short_runtime_folder(self, long: bool):
        app_root = appdir()
        with harness.Session(server=False) as s:
            site = driver.build_site(s, PAGES)
            etc = root_etc(s, None)
            command, extra = appimage_command(app_root)
            runtime = None
            if long:
                runtime = s.tmp / ("r" * 40) / "run"
                runtime.mkdir(mode=0o700, parents=True)
            env = {"APPIMAGE": str(s.tmp / "image.AppImage"), "PATH": "/usr/bin:/bin",
                   "XDG_RUNTIME_DIR": runtime}
            app = s.start_app(exe="bwrap", args=in_root(s, etc, command, extra)[1:], env=env)
            page = driver.PageDriver(s, site)

            def loaded():
                if not app.alive():
                    raise AssertionError(f"the app ended; stderr:\n{app.stderr()}")
                return any(b.get("event") == "load" for b in s.beacons() if isinstance(b, dict))

            s.wait_until(loaded, 120, "the page")
            self.assertEqual(page.wait_ready("/")["native"], True)

    # Without a short private runtime folder the helper link goes to a private folder under /tmp.
    def test_runtime_folder_unset(self):
        self.run_without_short_runtime_folder(long=False)

    def test_runtime_folder_too_long(self):
        self.run_without_short_runtime_folder(long=True)


class OlderCLibraryTest(unittest.TestCase):
    def test_the_runtime_names_the_floor_on_an_older_c_library(self):
        """On Debian 11 (glibc 2.31, older than the 2.36 of the build machine) the static runtime
        reads the host's C library and ends with one line naming the floor, instead of the
        dynamic loader's symbol errors."""
        old = roots.root_path(OLDER_ROOT)
        if not old.is_dir():
            raise AssertionError(f"the {OLDER_ROOT} root is not built: run tests/e2e/roots.py build "
                                 f"{OLDER_ROOT} (CTest does this in its set-up step before the test)")
        command, _ = appimage_command(appdir())
        image = Path(command[0])
        done = subprocess.run(
            ["bwrap", "--die-with-parent", "--ro-bind", str(old), "/", "--proc", "/proc",
             "--dev", "/dev", "--dev-bind", "/dev/fuse", "/dev/fuse", "--tmpfs", "/tmp",
             "--ro-bind", str(image), "/tmp/Quorvantis.AppImage", "--chdir", "/", "--",
             "/tmp/Quorvantis.AppImage", "--some-argument"],
            env={"PATH": "/usr/bin:/bin"}, capture_output=True, text=True, timeout=60)
        self.assertNotEqual(done.returncode, 0)
        self.assertEqual(done.stdout, "")
        lines = done.stderr.splitlines()
        self.assertEqual(len(lines), 1, done.stderr)
        self.assertEqual(lines[0], "AppImage: this app needs the GNU C library 2.36 or newer; "
                                   "this system's is older (/lib/x86_64-linux-gnu/libc.so.6)")


class ThisHostTest(unittest.TestCase):
    def test_relaunches_onto_the_system_webkit(self):
        command, _ = appimage_command(appdir())
        with harness.Session(SHELL_PAGES) as s:
            image = s.tmp / "Quorvantis Co.AppImage"
            image.touch()
            app = s.start_app(exe=command[0], args=command[1:],
                              env={"APPIMAGE": str(image), "XDG_RUNTIME_DIR": str(short_runtime_dir(s))})
            s.wait_for_beacon(is_load, 60)
            self.assertTrue(SYSTEM_LINE.search(app.stderr()), app.stderr())
            # The runtime mounted the image and named the mount APPDIR; the relaunched app maps
            # nothing of the engine from there.
            mount = environ(app.pid)["APPDIR"]
            self.assertEqual(environ(app.pid)["APPIMAGE"], command[0])
            self.assertFalse(any(m.startswith(mount + "/") for m in mapped_webkit(app.pid)))

    def test_own_engine_where_the_system_webkit_and_tls_are_hidden(self):
        """In a mount namespace the system's engine libraries are empty files, its helper folder
        is empty, and so is GIO's module folder (no glib-networking): the AppImage runs on its own
        engine with its own TLS module."""
        command, _ = appimage_command(appdir())
        with harness.Session(SHELL_PAGES) as s:
            empty_file, empty_dir = s.tmp / "empty", s.tmp / "empty-dir"
            empty_file.touch()
            empty_dir.mkdir()
            hidden = [os.path.realpath(SYSTEM_ENGINE / lib) for lib in
                      ("libwebkit2gtk-4.1.so.0", "libjavascriptcoregtk-4.1.so.0")]
            script = s.tmp / "hidden.sh"
            script.write_text("#!/bin/sh\nset -e\n" + "".join(
                f'mount --bind "{empty_file}" "{lib}"\n' for lib in hidden) + "".join(
                f'mount --bind "{empty_dir}" "{SYSTEM_ENGINE / d}"\n'
                for d in ("webkit2gtk-4.1", "gio/modules")) + 'exec "$@"\n')
            script.chmod(0o755)
            image = s.tmp / "Quorvantis Co.AppImage"
            image.touch()
            app = s.start_app(exe="unshare", args=["--mount", "--propagation", "private", "--",
                                                   str(script), *command],
                              env={"APPIMAGE": str(image), "XDG_RUNTIME_DIR": str(short_runtime_dir(s))})
            s.wait_for_beacon(is_load, 60)
            self.assertIn("AppImage: using the bundled WebKitGTK (the system's WebKitGTK did not load",
                          app.stderr())
            mount = environ(app.pid)["APPDIR"]
            self.assertTrue(mapped_webkit(app.pid))
            self.assertTrue(all(m.startswith(mount + "/") for m in mapped_webkit(app.pid)))


if __name__ == "__main__":
    unittest.main()
