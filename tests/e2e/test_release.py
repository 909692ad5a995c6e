#!/usr/bin/python3
"""A release, published with the release command and served the way a site serves it: a
plain static HTTPS host on loopback that has the release folder and nothing else (no update
logic, so the first endpoint answers 404 and the app falls back to the second). An older
installed copy finds the release with its notes and date, downloads and installs it with
progress reports, restarts into the new version, and the page reads that version. Once as an
AppImage, once as a .deb installed with dpkg.

The release's packages are made here from the test flavours of this build (the production
builds are too costly for every test run); the release command signs them, writes the
manifest and checks everything with the checker built with them. The refusals of the
release command are tested here too."""

import base64
import io
import json
import os
import shutil
import ssl
import subprocess
import sys
import tarfile
import tempfile
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from test_update import Driver, elf_package, manifest_for, other_key  # noqa: E402

NOTES = "Faster start-up.\nFewer bugs: the «menu» works again."
PUB_DATE = "2026-12-14T09:30:00+01:00"
BASE_PATH = "/releases"
SECOND_ENDPOINT = "/storage/v1/object/public/native-releases/linux/latest.json"
# The older copy's page only needs the update steps of the update test's page, and the
# version it runs, which the app writes into its user agent.
START_PAGE = """<!doctype html><meta charset="utf-8"><title>Release</title>
<script src="/driver.js"></script>
<script>addEventListener("load", () => fetch("/__beacon", {method: "POST",
  body: JSON.stringify({event: "agent", userAgent: navigator.userAgent})}));</script>
<body><pre id="log"></pre></body>"""


def build() -> Path:
    return harness.paths()["build"]


def checker() -> Path:
    return build() / "update" / "olvex-release-check-e2e"


def checker_info() -> dict:
    return json.loads(subprocess.run([str(checker()), "info"], check=True, capture_output=True,
                                     text=True).stdout)


def release_command(*args: str, env: dict | None = None) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(harness.paths()["source"] / "scripts" / "release.py"),
                           *args], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          env={**os.environ, **(env or {})}, timeout=300)


# -- the release's packages, made from the test flavours ------------------------------------

def flavour_files(target: str) -> dict[str, Path]:
    """The three files an installed copy of a flavour consists of, by their installed names."""
    return {"usr/bin/quorvantis": build() / "app" / target,
            "usr/libexec/quorvantis": build() / "libexec" / target,
            "usr/libexec/quorvantis-handover": build() / "libexec" / f"{target}-handover"}


def stage(target: str, root: Path) -> Path:
    for name, source in flavour_files(target).items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source, root / name)
    return root


def appimage_package(folder: Path, version: str) -> Path:
    """The release's AppImage. Until the AppImage runtime is part of the build this is a gzip'd
    tar (a form the updater installs) holding one "AppImage" that starts the new e2e build; it
    is the one place to switch to the runnable AppImage file of the appimage-release target."""
    inner = f"#!/bin/sh\nexec '{build() / 'app' / 'quorvantis-e2e'}' \"$@\"\n".encode()
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as tar:
        info = tarfile.TarInfo(f"Quorvantis-{version}-x86_64.AppImage")
        info.size, info.mode = len(inner), 0o755
        tar.addfile(info, io.BytesIO(inner))
    path = folder / f"Quorvantis-{version}-x86_64.AppImage"
    path.write_bytes(buffer.getvalue())
    return path


def deb_package(folder: Path, target: str, package_version: str) -> Path:
    root = stage(target, folder / f"deb-{target}")
    (root / "DEBIAN").mkdir()
    (root / "DEBIAN" / "control").write_text(
        f"Package: quorvantis\nVersion: {package_version}\nArchitecture: amd64\n"
        "Maintainer: Release test <release-test@example.invalid>\nDescription: OLVEX Native App\n")
    path = folder / f"quorvantis_{package_version}_amd64.deb"
    subprocess.run(["dpkg-deb", "-Zgzip", "-z1", "--root-owner-group", "--build", str(root), str(path)],
                   check=True, capture_output=True)
    shutil.rmtree(root)
    return path


def rpm_package(folder: Path, target: str, package_version: str) -> Path:
    root = stage(target, folder / "rpm-stage")
    top = folder / "rpmbuild"
    spec = folder / "quorvantis.spec"
    files = "\n".join("/" + name for name in flavour_files(target))
    spec.write_text(f"""Name: quorvantis
Version: {package_version}
Release: 1
Summary: OLVEX Native App
License: Proprietary
AutoReqProv: no
%global debug_package %{{nil}}
%global __os_install_post %{{nil}}
%global _binary_payload w1.gzdio
%description
The release test's package.
%install
cp -a {root}/. %{{buildroot}}/
%files
{files}
""")
    subprocess.run(["rpmbuild", "-bb", "--define", f"_topdir {top}", "--target", "x86_64", str(spec)],
                   check=True, capture_output=True)
    built = next((top / "RPMS").rglob("*.rpm"))
    path = folder / built.name
    shutil.move(built, path)
    shutil.rmtree(top)
    shutil.rmtree(root)
    return path


def release_packages(folder: Path) -> Path:
    info = checker_info()
    folder.mkdir(parents=True)
    appimage_package(folder, info["version"])
    deb_package(folder, "quorvantis-e2e-deb", info["package_version"])
    rpm_package(folder, "quorvantis-e2e-deb", info["package_version"])
    return folder


def test_key() -> Path:
    return build() / "test-keys" / "test.key"


def encrypted_copy(key: Path, folder: Path, password: str) -> Path:
    """The key with a password, as a maker keeps it (minisign -C sets one)."""
    copy = folder / ("encrypted-" + key.name)
    shutil.copy(key, copy)
    subprocess.run(["minisign", "-C", "-s", str(copy)], input=f"{password}\n{password}\n",
                   text=True, check=True, capture_output=True)
    return copy


class Release:
    """One release made with the release command from the test flavours' packages, shared by
    the tests of this file (making it signs with a password-derived key, which is slow)."""

    _made = None

    def __init__(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="olvex-release-"))
        self.packages = release_packages(self.tmp / "packages")
        self.password = "correct horse battery staple"
        self.key = encrypted_copy(test_key(), self.tmp, self.password)
        self.notes = self.tmp / "notes.md"
        self.notes.write_text(NOTES + "\n")
        self.base_url = f"https://localhost:{harness.PORT}{BASE_PATH}"
        self.out = self.tmp / "out"
        self.result = release_command(*self.args(self.out), env={"OLVEX_RELEASE_KEY_PASSWORD": self.password})
        self.info = checker_info()

    def args(self, out: Path, key: Path | None = None, prebuilt: Path | None = None) -> list[str]:
        return ["--deployment-url", f"https://localhost:{harness.PORT}/", "--base-url", self.base_url,
                "--key", str(key or self.key), "--notes", str(self.notes), "--date", PUB_DATE,
                "--out", str(out), "--prebuilt", str(prebuilt or self.packages),
                "--checker", str(checker())]

    @classmethod
    def get(cls) -> "Release":
        if cls._made is None:
            cls._made = Release()
        return cls._made


def tearDownModule():
    if Release._made is not None and os.environ.get("OLVEX_E2E_KEEP") != "1":
        shutil.rmtree(Release._made.tmp, ignore_errors=True)


# -- the static host ------------------------------------------------------------------------

class StaticHost:
    """A plain static HTTPS host on the app's deployment origin: files from one folder, and
    nothing else but the test page's beacons (POST /__beacon), which go to the session's
    beacon log. Requests are logged with their User-Agent."""

    def __init__(self, session: harness.Session, root: Path):
        self.session = session
        self.log: list[dict] = []
        host = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                path = self.path.split("?", 1)[0]
                host.log.append({"method": "GET", "path": path,
                                 "userAgent": self.headers.get("User-Agent", "")})
                file = (root / path.lstrip("/")).resolve()
                if file.is_dir():
                    file = file / "index.html"
                if not file.is_relative_to(root.resolve()) or not file.is_file():
                    self.send_error(404)
                    return
                data = file.read_bytes()
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                self.send_header("Content-Type", "text/html" if file.suffix == ".html"
                                 else "text/javascript" if file.suffix == ".js"
                                 else "application/json" if file.suffix == ".json"
                                 else "application/octet-stream")
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                if self.path == "/__beacon":
                    with open(host.session.beacon_log, "ab") as f:
                        f.write(body.replace(b"\n", b" ") + b"\n")
                self.send_response(204)
                self.end_headers()

        harness.wait_until(lambda: harness._port_free(harness.PORT), 180, "the test port to be free",
                           interval=0.5)
        self.server = ThreadingHTTPServer(("127.0.0.1", harness.PORT), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        cert = harness.paths()["cert"]
        context.load_cert_chain(cert, cert.with_suffix(".key"))
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def publish_site(session: harness.Session, release: Release) -> Path:
    """The site's folder: the test page, and the release folder laid out as the second
    endpoint and the base URL expect."""
    site = session.tmp / "site"
    shutil.copytree(harness.paths()["source"] / "tests" / "e2e" / "pages" / "update", site)
    (site / "index.html").write_text(START_PAGE)
    shutil.copytree(release.out / "native-releases", site / SECOND_ENDPOINT.strip("/").rsplit("/", 2)[0])
    shutil.copytree(release.out, site / BASE_PATH.strip("/"), ignore=shutil.ignore_patterns("native-releases"))
    return site


class StaticDriver(Driver):
    """The update test's page driver, on the static host instead of the test server."""

    def __init__(self, session: harness.Session, site: Path):  # noqa: super().__init__ would start the test server
        self.s = session
        self.site = site
        self.seq = 0
        self.nonce = None
        self.app = None

    def start_copy(self, exe: Path, env: dict) -> harness.App:
        mark = self.s.beacon_mark()
        self.app = self.s.start_app(exe=exe, env=env)
        self.nonce = self.wait_load(mark)["nonce"]
        return self.app


def as_appimage(appimage: Path) -> dict:
    """The environment of a copy that runs as the AppImage file `appimage`. The app takes
    APPIMAGE as its own only inside APPDIR, as an AppImage's runtime sets both: the build's folder
    of executables stands for the mounted image. Without it the copy would not be an AppImage,
    and its update would replace the build's own launcher."""
    return {"APPIMAGE": appimage, "APPDIR": build() / "libexec"}


def agent_version(session: harness.Session, since: int) -> str:
    agent = session.wait_for_beacon(lambda b: b.get("event") == "agent", 60, since)["userAgent"]
    return agent.rsplit("OlvexNative/", 1)[1]


class ReleaseCommandTest(unittest.TestCase):
    def test_the_release_folder_holds_signed_packages_sums_and_the_manifest(self):
        r = Release.get()
        self.assertEqual(r.result.returncode, 0, r.result.stderr)
        version, package_version = r.info["version"], r.info["package_version"]
        names = {"appimage": f"Quorvantis-{version}-x86_64.AppImage",
                 "deb": f"quorvantis_{package_version}_amd64.deb",
                 "rpm": f"quorvantis-{package_version}-1.x86_64.rpm"}
        self.assertEqual(sorted(p.relative_to(r.out).as_posix() for p in r.out.rglob("*") if p.is_file()),
                         sorted([*names.values(), *(n + ".minisig" for n in names.values()),
                                 "SHA256SUMS", "native-releases/linux/latest.json"]))
        manifest = json.loads((r.out / "native-releases" / "linux" / "latest.json").read_text())
        self.assertEqual(manifest["version"], version)
        self.assertEqual(manifest["notes"], NOTES)
        self.assertEqual(manifest["pub_date"], PUB_DATE)
        kinds = {"linux-x86_64-appimage": "appimage", "linux-x86_64-deb": "deb",
                 "linux-x86_64-rpm": "rpm", "linux-x86_64": "appimage"}
        self.assertEqual(set(manifest["platforms"]), set(kinds))
        for key, kind in kinds.items():
            with self.subTest(key):
                entry = manifest["platforms"][key]
                self.assertEqual(entry["url"], f"{r.base_url}/{names[kind]}")
                signature = base64.b64decode(entry["signature"]).decode()
                self.assertEqual(signature, (r.out / (names[kind] + ".minisig")).read_text())
                trusted = signature.splitlines()[2].removeprefix("trusted comment: ").split("\t")
                self.assertRegex(trusted[0], r"^timestamp:\d+$")
                self.assertEqual(trusted[1:], [f"file:{names[kind]}", f"version:{version}"])
                # The real minisign agrees, in the prehashed form.
                pub = test_key().with_suffix(".pub")
                verified = subprocess.run(["minisign", "-V", "-p", str(pub), "-m", str(r.out / names[kind])],
                                          capture_output=True, text=True)
                self.assertEqual(verified.returncode, 0, verified.stderr)
                self.assertTrue(base64.b64decode(signature.splitlines()[1]).startswith(b"ED"))
        sums = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=r.out, capture_output=True, text=True)
        self.assertEqual(sums.returncode, 0, sums.stdout + sums.stderr)
        self.assertEqual(len(sums.stdout.splitlines()), 3)
        # The password reached minisign on its standard input only.
        self.assertNotIn(r.password, r.result.stdout + r.result.stderr)

    def test_bad_releases_are_refused_with_one_line_and_nothing_is_published(self):
        r = Release.get()
        self.assertEqual(r.result.returncode, 0, r.result.stderr)
        work = Path(tempfile.mkdtemp(prefix="refusals-", dir=r.tmp))
        rotation = build() / "test-keys" / "rotation.key"
        stranger = work / "stranger.key"
        subprocess.run(["minisign", "-G", "-W", "-p", str(work / "stranger.pub"), "-s", str(stranger)],
                       check=True, capture_output=True)
        no_rpm = work / "no-rpm"
        shutil.copytree(r.packages, no_rpm, ignore=shutil.ignore_patterns("*.rpm"))
        info = r.info
        deb_name = f"quorvantis_{info['package_version']}_amd64.deb"

        def copy_of_release(name: str) -> Path:
            folder = work / name
            shutil.copytree(r.out, folder)
            return folder

        def edit_manifest(folder: Path, change):
            path = folder / "native-releases" / "linux" / "latest.json"
            manifest = json.loads(path.read_text())
            change(manifest)
            path.write_text(json.dumps(manifest))

        def resigned_by(folder: Path, key: Path):
            """The .deb's signature replaced by one another key made, as a slip at upload could."""
            subprocess.run(["minisign", "-S", "-s", str(key), "-m", str(folder / deb_name),
                            "-t", f"timestamp:1\tfile:{deb_name}\tversion:{info['version']}"],
                           check=True, capture_output=True, stdin=subprocess.DEVNULL)
            signature = base64.b64encode((folder / (deb_name + ".minisig")).read_bytes()).decode()
            edit_manifest(folder, lambda m: m["platforms"]["linux-x86_64-deb"].update(signature=signature))
            return folder

        def other_version(folder: Path):
            edit_manifest(folder, lambda m: m.update(version="99.0.0"))
            return folder

        def without_deb(folder: Path):
            (folder / deb_name).unlink()
            return folder

        publish = lambda key=None, prebuilt=None, env=None: (  # noqa: E731
            [*r.args(work / "never", key=key, prebuilt=prebuilt)],
            {"OLVEX_RELEASE_KEY_PASSWORD": r.password, **(env or {})})
        check = lambda folder: (["check", "--folder", str(folder), "--base-url", r.base_url,  # noqa: E731
                                 "--checker", str(checker())], {})
        cases = [
            # (name, command, the refusal it must give)
            ("a key file with a wrong password",
             publish(env={"OLVEX_RELEASE_KEY_PASSWORD": "wrong"}),
             f"the password does not open the key {r.key}"),
            ("a key the packages do not trust (the next key of a rotation)",
             publish(key=rotation),
             "the secret key (key id {}) is not one the packages trust ({})"),
            ("a key nobody trusts", publish(key=stranger),
             "the secret key (key id {}) is not one the packages trust ({})"),
            ("a missing package", publish(prebuilt=no_rpm),
             f"the .rpm package is missing from {no_rpm}"),
            ("a signature made by another key", check(resigned_by(copy_of_release("resigned"), stranger)),
             f"linux-x86_64-deb: the package {deb_name} does not pass the app's signature check: "
             "The update was signed with a different key than the app's public key"),
            ("a manifest whose version differs from the packages'",
             check(other_version(copy_of_release("other-version"))),
             f"the manifest announces version 99.0.0 but the packages are version {info['version']}"),
            ("a package missing from the release folder", check(without_deb(copy_of_release("no-deb"))),
             f"linux-x86_64-deb: the package {deb_name} is missing"),
        ]
        key_ids = {rotation: key_id(rotation.with_suffix(".pub")), stranger: key_id(work / "stranger.pub")}
        for name, (args, env), refusal in cases:
            with self.subTest(name):
                if "{}" in refusal:
                    signer = rotation if "rotation" in name else stranger
                    refusal = refusal.format(key_ids[signer], ", ".join(info["keys"]))
                result = release_command(*args, env=env)
                self.assertEqual(result.returncode, 1, result.stderr)
                lines = result.stderr.splitlines()
                # One line says why, and it is the last word.
                self.assertEqual([line for line in lines if "refused" in line], lines[-1:], result.stderr)
                self.assertTrue(lines[-1].startswith("release: refused: "), result.stderr)
                self.assertIn(refusal, lines[-1])
                self.assertFalse((work / "never").exists(), "nothing is published")
                # Nothing half-made is left beside the output folder either.
                self.assertEqual([p.name for p in work.iterdir() if p.name.startswith(".never")], [])


def key_id(public_key: Path) -> str:
    return public_key.read_text().splitlines()[0].rsplit(" ", 1)[1]


class UpdateToTheReleaseTest(unittest.TestCase):
    def check_and_install(self, d: StaticDriver, s: harness.Session, info: dict):
        """The older copy's page finds the release, and downloads and installs it."""
        found = d.step("check")
        self.assertTrue(found["ok"], found)
        self.assertEqual(found["value"]["version"], info["version"])
        self.assertEqual(found["value"]["currentVersion"], previous_version())
        self.assertEqual(found["value"]["body"], NOTES)
        self.assertEqual(found["value"]["date"], PUB_DATE)
        paths = [r["path"] for r in self.host.log]
        # The static host has nothing at the first endpoint, so the app asked the second.
        self.assertIn(f"/downloads/linux/update/{previous_version()}", paths)
        self.assertIn(SECOND_ENDPOINT, paths)
        installed = d.step("install", timeout=120)
        self.assertTrue(installed["ok"], installed)
        events = installed["value"]["events"]
        self.assertEqual(events[0]["event"], "Started")
        self.assertEqual(events[-1], {"event": "Finished"})
        self.assertTrue(all(e["event"] == "Progress" for e in events[1:-1]) and len(events) > 2, events)
        self.assertEqual(sum(e["data"]["chunkLength"] for e in events[1:-1]), events[0]["data"]["contentLength"])

    def restart_into_the_release(self, d: StaticDriver, s: harness.Session, info: dict):
        old_nonce = d.nonce
        mark = s.beacon_mark()
        d.send("restart")
        load = d.wait_load(mark, other_than=old_nonce)
        d.nonce = load["nonce"]
        self.assertEqual(agent_version(s, mark), info["version"])
        again = d.step("check")
        self.assertTrue(again["ok"], again)
        self.assertIsNone(again["value"], "the release itself is no update")

    def serve(self, s: harness.Session) -> tuple[Release, StaticDriver]:
        """The shared release on a static host of this session, and a driver for its page."""
        r = Release.get()
        self.assertEqual(r.result.returncode, 0, r.result.stderr)
        site = publish_site(s, r)
        self.host = StaticHost(s, site)
        self.addCleanup(self.host.close)
        return r, StaticDriver(s, site)

    def test_an_appimage_copy_updates_to_the_release_and_restarts_into_it(self):
        with harness.Session(server=False) as s:
            r, d = self.serve(s)
            apps = s.tmp / "apps"
            apps.mkdir()
            appimage = apps / "Quorvantis.AppImage"
            previous = build() / "app" / "quorvantis-e2e-previous"
            appimage.write_text(f"#!/bin/sh\nexec '{previous}' \"$@\"\n")
            appimage.chmod(0o755)
            mark = s.beacon_mark()
            d.start_copy(previous, as_appimage(appimage))
            self.assertEqual(agent_version(s, mark), previous_version())
            self.check_and_install(d, s, r.info)
            self.assertIn(b"quorvantis-e2e'", appimage.read_bytes())
            self.restart_into_the_release(d, s, r.info)

    def test_a_deb_installation_updates_to_the_release_with_dpkg_and_restarts_into_it(self):
        with harness.Session(server=False) as s:
            r, d = self.serve(s)
            # The installation lives in a dpkg root of the test's own: the machine's package
            # database is never touched.
            root = s.tmp / "root"
            for folder in ("var/lib/dpkg/info", "var/lib/dpkg/updates"):
                (root / folder).mkdir(parents=True)
            (root / "var/lib/dpkg/status").touch()
            old = deb_package(s.tmp, "quorvantis-e2e-previous-deb", previous_version().replace("-", "~"))
            subprocess.run(["dpkg", f"--root={root}", "-i", str(old)], check=True, capture_output=True)
            # pkexec stands in for polkit, which needs a polkit daemon and an authentication
            # agent that this machine does not run: it authorises every request, records it,
            # and points the package tool at the test's dpkg root.
            tools = s.tmp / "tools"
            tools.mkdir()
            requests = s.tmp / "pkexec.log"
            (tools / "pkexec").write_text(
                f"#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{requests}'\n"
                f"tool=$1\nshift\nexec \"$tool\" --root='{root}' \"$@\"\n")
            (tools / "pkexec").chmod(0o755)
            path = f"{tools}:/usr/sbin:/usr/bin:/sbin:/bin"
            mark = s.beacon_mark()
            d.start_copy(root / "usr" / "bin" / "quorvantis", {"PATH": path})
            self.assertEqual(agent_version(s, mark), previous_version())
            self.check_and_install(d, s, r.info)
            self.assertRegex(requests.read_text(), r"^/usr/bin/dpkg -i /\S+/package\.deb\n$")
            status = subprocess.run(["dpkg", f"--root={root}", "-s", "quorvantis"], capture_output=True,
                                    text=True, check=True).stdout
            self.assertIn(f"Version: {r.info['package_version']}\n", status)
            self.restart_into_the_release(d, s, r.info)


class KeyRotationTest(unittest.TestCase):
    def test_a_copy_trusting_two_keys_installs_releases_signed_by_either_and_refuses_a_third(self):
        # The older copy is a build in the middle of a key rotation: it trusts the test key and
        # the next one. The releases come from the update test's server.
        with harness.Session(server=False) as s:
            d = Driver(s)
            appimage = s.tmp / "apps" / "Quorvantis.AppImage"
            appimage.parent.mkdir()
            mark = s.beacon_mark()
            s.start_app(exe=build() / "app" / "quorvantis-e2e-previous", env=as_appimage(appimage))
            d.nonce = d.wait_load(mark)["nonce"]
            cases = [
                # (name, signing key, whether the copy installs the release)
                ("the old key", test_key(), True),
                ("the new key", build() / "test-keys" / "rotation.key", True),
                ("a third key", other_key(s.tmp / "keys"), False),
            ]
            for n, (name, key, installs) in enumerate(cases):
                with self.subTest(name):
                    appimage.write_bytes(b"old release\n")
                    package = elf_package(64 * 1024, n)
                    d.publish_manifest("update", manifest_for(d.publish_package(f"release-{n}.AppImage", package,
                                                                                key=key)))
                    result = d.step("install")
                    if installs:
                        self.assertTrue(result["ok"], result)
                        self.assertEqual(appimage.read_bytes(), package)
                    else:
                        self.assertFalse(result["ok"], result)
                        self.assertEqual(result["error"],
                                         "The update was signed with a different key than the app's public key")
                        self.assertEqual(appimage.read_bytes(), b"old release\n")


def previous_version() -> str:
    """The version of the older copies (OLVEX_E2E_PREVIOUS_VERSION in app/CMakeLists.txt)."""
    context = (build() / "flavours" / "quorvantis-e2e-previous" / "context.cpp").read_text()
    return context.split('c.version = "', 1)[1].split('"', 1)[0]


if __name__ == "__main__":
    unittest.main(verbosity=2)
