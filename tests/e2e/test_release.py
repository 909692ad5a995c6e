#!/usr/bin/python3
"""A release, published with the release command and served the way a site serves it: a
plain static HTTPS host on loopback that has the release folder and nothing else (no update
logic, so the first endpoint answers 404 and the app falls back to the second). An older
installed copy finds the release with its notes and date, downloads and installs it with
progress reports, restarts into the new version, and the page reads that version. Once as an
AppImage file started through its runtime, once as a .deb installed with dpkg.

The release's packages are made here from the test flavours of this build (the production
builds are too costly for every test run): the AppImage is the file the build packs from its
AppDir, the older copy's AppImage the same AppDir with the older version's executables. The
release command signs them, writes the manifest and checks everything with the checker built
with them. The refusals of the release command are tested here too.

Every copy that a test updates lives in the test's own temporary folder, and the tests check
that the build's files are left as they were."""

import base64
import filecmp
import functools
import gzip
import hashlib
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
import test_appimage  # noqa: E402
from test_appimage_file import app_file, mounts_under, packed_variant, runtime, short_runtime_dir  # noqa: E402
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
    """The release's AppImage: the e2e flavour's AppImage file as the build makes it (the
    runtime in front of the squashfs image of the AppDir), as the release command takes the
    production one from its AppImage build. A copy: nothing done to the release reaches the
    build's file."""
    path = folder / f"Quorvantis-{version}-x86_64.AppImage"
    shutil.copyfile(app_file(), path)
    path.chmod(0o755)
    return path


# Folders this file makes once per run, removed at its end.
SCRATCH: list[Path] = []


@functools.cache
def previous_appimage() -> Path:
    """The older copy's AppImage file: the build's AppDir with the executables of the older
    version's flavour in place of the e2e flavour's (the AppDir carries plain copies of them),
    packed and assembled as the build's own file is."""
    app_file()  # the AppDir is made on the way to the build's AppImage file
    folder = Path(tempfile.mkdtemp(prefix="olvex-previous-appimage-"))
    SCRATCH.append(folder)
    files = {name: source.read_bytes() for name, source in flavour_files("quorvantis-e2e-previous").items()}
    return packed_variant(build() / "packaging" / "AppDir",
                          folder / f"Quorvantis-{previous_version()}-x86_64.AppImage", files)


def replace_file(path: Path, data: bytes):
    """Puts new bytes at `path` by a rename, as the updater does: a running AppImage's runtime
    reads its image from the file it was started from, which must never be written in place."""
    part = path.with_name(path.name + ".part")
    part.write_bytes(data)
    part.chmod(0o755)
    os.replace(part, path)


def link_packages(source: str, target: str):
    """Copies a release folder's file, with hard links for the large packages, which no test
    changes in place (a test that replaces one unlinks it first)."""
    if source.endswith((".AppImage", ".deb", ".rpm")):
        try:
            os.link(source, target)
            return
        except OSError:
            pass  # another file system: a copy does as well
    shutil.copy2(source, target)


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
    if os.environ.get("OLVEX_E2E_KEEP") == "1":
        return
    if Release._made is not None:
        shutil.rmtree(Release._made.tmp, ignore_errors=True)
    for folder in SCRATCH:
        shutil.rmtree(folder, ignore_errors=True)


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
    shutil.copytree(release.out, site / BASE_PATH.strip("/"), ignore=shutil.ignore_patterns("native-releases"),
                    copy_function=link_packages)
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


def install_previous_appimage(test: unittest.TestCase, s: harness.Session) -> tuple[Path, dict, Path]:
    """The older copy's AppImage file installed in the session's folder; returns its path, the
    environment to start it with (nothing of the caller's AppImage variables: the runtime sets
    them) and the folder where its runtime mounts the image."""
    installed = s.tmp / "apps" / "Quorvantis.AppImage"
    installed.parent.mkdir()
    shutil.copyfile(previous_appimage(), installed)
    installed.chmod(0o755)
    mounts = s.tmp / "mounts"
    mounts.mkdir()
    test.addCleanup(lambda: [subprocess.run(["umount", "-l", p], check=False, capture_output=True)
                             for p in mounts_under(s.tmp)])
    env = {"TMPDIR": str(mounts), "APPIMAGE": None, "APPDIR": None,
           "XDG_RUNTIME_DIR": str(short_runtime_dir(test))}
    return installed, env, mounts


def build_outputs() -> dict[str, tuple[int, int, int]]:
    """The build's own files that a copy under test could be taken for (the flavours'
    launchers and apps, the AppDir's executables, the AppImage files), each with its inode,
    size and modification time."""
    folders = [build() / "app", build() / "libexec", build() / "packaging",
               build() / "packaging" / "AppDir" / "usr" / "bin",
               build() / "packaging" / "AppDir" / "usr" / "libexec"]
    found = {}
    for folder in folders:
        for path in folder.iterdir():
            if path.is_file() and not path.is_symlink():
                st = path.stat()
                found[str(path)] = (st.st_ino, st.st_size, st.st_mtime_ns)
    return found


class CopiesTest(unittest.TestCase):
    """A test that starts and updates installed copies: it must change none of the build's files
    (an update that took the build's launcher for the installed file would replace it)."""

    def setUp(self):
        app_file()  # anything the build still had to make is made before the snapshot
        before = build_outputs()

        def unchanged():
            after = build_outputs()
            changed = sorted(p for p in before.keys() | after.keys() if before.get(p) != after.get(p))
            self.assertEqual(changed, [], "the test changed files of the build")
        self.addCleanup(unchanged)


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
        shutil.copytree(r.packages, no_rpm, ignore=shutil.ignore_patterns("*.rpm"), copy_function=link_packages)
        info = r.info
        deb_name = f"quorvantis_{info['package_version']}_amd64.deb"
        appimage_name = f"Quorvantis-{info['version']}-x86_64.AppImage"

        def copy_of_release(name: str) -> Path:
            folder = work / name
            shutil.copytree(r.out, folder, copy_function=link_packages)
            return folder

        def edit_manifest(folder: Path, change):
            path = folder / "native-releases" / "linux" / "latest.json"
            manifest = json.loads(path.read_text())
            change(manifest)
            path.write_text(json.dumps(manifest))

        def resigned_by(folder: Path, key: Path, name: str = deb_name, platforms=("linux-x86_64-deb",)):
            """A package's signature replaced by one `key` made (by default the .deb's, by
            another key, as a slip at upload could)."""
            subprocess.run(["minisign", "-S", "-s", str(key), "-m", str(folder / name),
                            "-t", f"timestamp:1\tfile:{name}\tversion:{info['version']}"],
                           check=True, capture_output=True, stdin=subprocess.DEVNULL)
            signature = base64.b64encode((folder / (name + ".minisig")).read_bytes()).decode()
            for platform in platforms:
                edit_manifest(folder, lambda m: m["platforms"][platform].update(signature=signature))
            return folder

        def appimage_made_of(data: bytes, name: str) -> Path:
            """A release whose AppImage is a file the updater installs but the runtime cannot
            start, and which is otherwise whole: signed with the right key, in SHA256SUMS."""
            folder = copy_of_release(name)
            (folder / appimage_name).unlink()  # a hard link to the shared release's file
            (folder / appimage_name).write_bytes(data)
            sums = [line.split(None, 1) for line in (folder / "SHA256SUMS").read_text().splitlines()]
            (folder / "SHA256SUMS").write_text("".join(
                f"{hashlib.sha256(data).hexdigest() if file == appimage_name else digest}  {file}\n"
                for digest, file in sums))
            return resigned_by(folder, test_key(), appimage_name, ("linux-x86_64-appimage", "linux-x86_64"))

        not_runnable = f"linux-x86_64-appimage: the package {appimage_name} is not an AppImage its runtime starts: "
        runtime_size = runtime().stat().st_size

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
            # AppImages that the updater would install and that every updated copy would then
            # fail to start.
            ("the bare app executable as the AppImage",
             check(appimage_made_of((build() / "libexec" / "quorvantis-e2e").read_bytes(), "bare")),
             not_runnable + "no AppImage mark in its ELF header"),
            ("an AppImage cut short after its runtime",
             check(appimage_made_of(app_file().read_bytes()[:runtime_size + 2], "cut-short")),
             not_runnable + f"no squashfs image after its runtime (offset {runtime_size})"),
            ("the updater's older gzip'd form as the AppImage",
             check(appimage_made_of(gzip.compress(b"#!/bin/sh\n"), "gzip")),
             not_runnable + "it is not a 64-bit ELF file"),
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


class UpdateToTheReleaseTest(CopiesTest):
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
        installed = d.step("install", timeout=300)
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
            installed, env, mounts = install_previous_appimage(self, s)
            mark = s.beacon_mark()
            d.start_copy(installed, env)
            self.assertEqual(agent_version(s, mark), previous_version())
            # The runtime mounted the older image and started the app from it, as the file.
            started = test_appimage.environ(d.app.pid)
            old_mount = Path(started["APPDIR"])
            self.assertEqual(started["APPIMAGE"], str(installed))
            self.assertEqual(os.readlink(f"/proc/{d.app.pid}/exe"), str(old_mount / "usr/libexec/quorvantis"))

            self.check_and_install(d, s, r.info)
            # The installed file is now the release's AppImage, replaced while the older
            # image is mounted and in use.
            release_file = r.out / f"Quorvantis-{r.info['version']}-x86_64.AppImage"
            self.assertTrue(filecmp.cmp(installed, release_file, shallow=False), "the file was not replaced")
            self.assertEqual(installed.stat().st_mode & 0o7777, 0o755)
            self.assertIn(str(old_mount), mounts_under(mounts))

            self.restart_into_the_release(d, s, r.info)
            # The restart went through the new file's runtime: a mount of its own, and the
            # older one let go once nothing of it runs.
            new_mount = Path(test_appimage.environ(d.app.pid)["APPDIR"])
            self.assertNotEqual(new_mount, old_mount)
            self.assertEqual(os.readlink(f"/proc/{d.app.pid}/exe"), str(new_mount / "usr/libexec/quorvantis"))
            harness.wait_until(lambda: mounts_under(mounts) == [str(new_mount)], 60, "only the new mount")
            d.app.request_close()
            self.assertEqual(d.app.wait_exit(30), 0)
            harness.wait_until(lambda: not mounts_under(mounts), 30, "the unmount")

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


class KeyRotationTest(CopiesTest):
    def test_a_copy_trusting_two_keys_installs_releases_signed_by_either_and_refuses_a_third(self):
        # The older copy is a build in the middle of a key rotation: it trusts the test key and
        # the next one. It runs from its AppImage file; the releases come from the update
        # test's server.
        with harness.Session(server=False) as s:
            d = Driver(s)
            appimage, env, _ = install_previous_appimage(self, s)
            mark = s.beacon_mark()
            d.app = s.start_app(exe=appimage, env=env)
            d.nonce = d.wait_load(mark)["nonce"]
            cases = [
                # (name, signing key, whether the copy installs the release)
                ("the old key", test_key(), True),
                ("the new key", build() / "test-keys" / "rotation.key", True),
                ("a third key", other_key(s.tmp / "keys"), False),
            ]
            for n, (name, key, installs) in enumerate(cases):
                with self.subTest(name):
                    replace_file(appimage, b"old release\n")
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
