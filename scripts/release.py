#!/usr/bin/env python3
"""Publishes a release: builds the production AppImage, .deb and .rpm, signs each with the
release key, writes SHA256SUMS and the release manifest, and checks the whole release with
the app's own code before the manifest is written. README.md, "Publishing a release", says
how to use it.

    scripts/release.py --deployment-url URL --base-url URL --key FILE --notes FILE
                       [--date RFC3339] [--version VERSION] [--out FOLDER]
    scripts/release.py check --folder FOLDER --base-url URL [--checker PROGRAM]

The key's password comes from OLVEX_RELEASE_KEY_PASSWORD or, on a terminal, from a prompt;
it is handed to minisign on its standard input, never on a command line. Every refusal is
one line on standard error, and nothing is left under the output folder's final name unless
the release passed every check.
"""

import argparse
import base64
import datetime
import getpass
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent
PASSWORD_VARIABLE = "OLVEX_RELEASE_KEY_PASSWORD"
MANIFEST_PATH = Path("native-releases") / "linux" / "latest.json"
# The manifest keys and the package each one serves: every installer kind has its key, and the
# plain key serves the AppImage to copies that record no package kind.
PLATFORMS = {"linux-x86_64-appimage": "appimage", "linux-x86_64-deb": "deb",
             "linux-x86_64-rpm": "rpm", "linux-x86_64": "appimage"}


class Refusal(Exception):
    """A reason not to publish, told to the maker in one line."""


def log(line: str):
    print(f"release: {line}", file=sys.stderr, flush=True)


# -- inputs -------------------------------------------------------------------------------

def https_url(text: str, what: str) -> str:
    if not re.fullmatch(r"https://[^/?#\s]+(/[^\s?#]*)?", text):
        raise Refusal(f"the {what} must be an absolute https URL, not {text!r}")
    return text


def base_url_of(text: str) -> str:
    """The folder URL the packages go under, with exactly one trailing slash."""
    return https_url(text, "base URL").rstrip("/") + "/"


def rfc3339(text: str | None) -> str:
    """The publication time: the given RFC 3339 text, checked here and again by the app's own
    reader when the manifest is checked; by default the current time in UTC."""
    if text is None:
        return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    if not re.fullmatch(r"\d{4}-\d{2}-\d{2}[Tt]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})", text):
        raise Refusal(f"the date {text!r} is not an RFC 3339 date-time such as 2026-12-14T16:00:00Z")
    return text


def read_notes(path: Path) -> str:
    try:
        return path.read_text(encoding="utf-8").strip()
    except (OSError, UnicodeDecodeError) as e:
        raise Refusal(f"cannot read the release notes {path}: {e}") from None


def key_is_encrypted(key: Path) -> bool:
    """Whether a minisign secret key file is protected by a password: its key blob names the
    key derivation ("Sc" for scrypt, two zero bytes for none) after the algorithm."""
    try:
        lines = key.read_text().splitlines()
        blob = base64.b64decode(lines[1], validate=True)
    except (OSError, UnicodeDecodeError, IndexError, ValueError):
        raise Refusal(f"{key} is not a minisign secret key file") from None
    if len(blob) < 4 or blob[:2] != b"Ed":
        raise Refusal(f"{key} is not a minisign secret key file")
    return blob[2:4] != b"\0\0"


def key_password(key: Path) -> str | None:
    if not key_is_encrypted(key):
        return None
    password = os.environ.get(PASSWORD_VARIABLE)
    if password is None:
        if not sys.stdin.isatty():
            raise Refusal(f"the key {key} needs its password: set {PASSWORD_VARIABLE} or run on a terminal")
        password = getpass.getpass(f"Password of {key}: ")
    return password


# -- signing and checking ----------------------------------------------------------------

def sign(file: Path, key: Path, password: str | None, trusted_comment: str) -> Path:
    """Signs with the real minisign in its default, prehashed form. minisign reads the password
    from its standard input when that is not a terminal, so it never appears in an argument
    list or the environment of the child."""
    signature = file.with_name(file.name + ".minisig")
    result = subprocess.run(
        ["minisign", "-S", "-s", str(key), "-m", str(file), "-x", str(signature),
         "-t", trusted_comment],
        input=(password + "\n") if password is not None else "", text=True, capture_output=True)
    if result.returncode != 0:
        signature.unlink(missing_ok=True)
        if "Wrong password" in result.stdout + result.stderr:
            raise Refusal(f"the password does not open the key {key}")
        detail = (result.stderr or result.stdout).strip().splitlines()
        raise Refusal(f"minisign could not sign {file.name} with {key}: {detail[-1] if detail else 'failed'}")
    return signature


def run_checker(checker: Path, *args: str) -> str:
    result = subprocess.run([str(checker), *args], capture_output=True, text=True)
    if result.returncode != 0:
        lines = [line for line in result.stderr.splitlines() if line.strip()]
        raise Refusal("; ".join(line.removeprefix("release check: ") for line in lines)
                      or f"{checker} failed")
    return result.stdout


def checker_info(checker: Path) -> dict:
    return json.loads(run_checker(checker, "info"))


def probe_key(key: Path, password: str | None, checker: Path):
    """Refuses a key whose signatures the packages would not accept, before anything is built:
    a probe file is signed with it and checked against the keys compiled into the packages.
    This also refuses a wrong password, which cannot sign at all."""
    with tempfile.TemporaryDirectory(prefix="olvex-key-probe-") as scratch:
        probe = Path(scratch) / "key-probe"
        probe.write_bytes(b"Does this key sign releases the packages accept?\n")
        signature = sign(probe, key, password, "probe")
        key_id = run_checker(checker, "key", str(signature), str(probe)).strip()
    log(f"the key {key_id} is trusted by the packages")


def package_field(package: Path, kind: str) -> str | None:
    """The version a .deb or .rpm declares, read by the package tool; None without the tool."""
    command = (["dpkg-deb", "-f", str(package), "Version"] if kind == "deb"
               else ["rpm", "-qp", "--qf", "%{VERSION}", str(package)])
    if shutil.which(command[0]) is None:
        return None
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise Refusal(f"{command[0]} cannot read the package {package.name}")
    return result.stdout.strip()


def appimage_fault(path: Path) -> str | None:
    """Why the runtime at the front of an AppImage file would refuse to start it, found as the
    runtime looks (packaging/runtime/image.c): the type-2 mark in the ELF header, a squashfs
    image where the runtime's ELF file ends, compressed with lz4 or zstd. None when it would start.
    The updater installs any ELF file (and an older gzip'd form) as the new AppImage, so only
    this keeps a release from replacing every installed copy with a file that cannot start."""
    try:
        with path.open("rb") as f:
            header = f.read(64)
            if header[:4] != b"\x7fELF" or header[4:5] != b"\x02":
                return "it is not a 64-bit ELF file"
            if header[8:11] != b"AI\x02":
                return "no AppImage mark in its ELF header"
            phoff, shoff = struct.unpack_from("<QQ", header, 32)
            phentsize, phnum, shentsize, shnum = struct.unpack_from("<HHHH", header, 54)
            # The ELF file ends where the last of its parts ends: the header tables and every
            # segment and section that occupies bytes in the file.
            end = max(len(header), phoff + phnum * phentsize, shoff + shnum * shentsize)
            for i in range(phnum):
                f.seek(phoff + i * phentsize)
                offset, = struct.unpack_from("<Q", f.read(56), 8)
                f.seek(phoff + i * phentsize + 32)
                size, = struct.unpack_from("<Q", f.read(8))
                end = max(end, offset + size)
            for i in range(shnum):
                f.seek(shoff + i * shentsize)
                section = f.read(64)
                kind, = struct.unpack_from("<I", section, 4)
                offset, size = struct.unpack_from("<QQ", section, 24)
                if kind != 8:  # SHT_NOBITS takes no bytes in the file
                    end = max(end, offset + size)
            f.seek(end)
            superblock = f.read(22)
    except struct.error:
        return "its ELF headers are cut short"
    except OSError as e:
        return f"it cannot be read: {e.strerror}"
    if superblock[:4] != b"hsqs":
        return f"no squashfs image after its runtime (offset {end})"
    if superblock[20:22] not in (b"\x05\x00", b"\x06\x00"):
        return ("its image is not compressed with lz4 or zstd, the only compressions the runtime "
                "reads")
    return None


def check_release(folder: Path, base_url: str, checker: Path, manifest: Path | None = None):
    """The whole check, with the app's own code: the manifest reads with the app's reader, it
    announces the packages' version, every package has the form its installer accepts and
    its signature passes the app's check against the keys compiled into the packages. The
    package tools' own version fields, the AppImage's runtime and image, and SHA256SUMS are
    checked here as well."""
    manifest = manifest or folder / MANIFEST_PATH
    if not manifest.is_file():
        raise Refusal(f"the release has no manifest at {manifest}")
    run_checker(checker, "release", str(manifest), str(folder), base_url)
    info = checker_info(checker)
    announced = json.loads(manifest.read_text())
    for key, kind in PLATFORMS.items():
        name = announced["platforms"][key]["url"][len(base_url):]
        if kind == "appimage":
            fault = appimage_fault(folder / name)
            if fault is not None:
                raise Refusal(f"{key}: the package {name} is not an AppImage its runtime starts: {fault}")
            continue
        declared = package_field(folder / name, kind)
        if declared is not None and declared != info["package_version"]:
            raise Refusal(f"{key}: the package {name} declares version {declared}, "
                          f"not {info['package_version']}")
    sums = folder / "SHA256SUMS"
    if not sums.is_file():
        raise Refusal("the release has no SHA256SUMS")
    for line in sums.read_text().splitlines():
        digest, name = line.split(None, 1)
        name = name.lstrip("*")
        if not (folder / name).is_file() or sha256(folder / name) != digest:
            raise Refusal(f"SHA256SUMS does not match {name}")


def sha256(path: Path) -> str:
    h = hashlib.sha256()
    with path.open("rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


# -- building -----------------------------------------------------------------------------

def cmake_settings(deployment_url: str, version: str | None) -> list[str]:
    """The build settings of all three builds; the version is checked by the configuration."""
    settings = [f"-DOLVEX_DEPLOYMENT_URL={deployment_url}"]
    if version is not None:
        settings.append(f"-DOLVEX_VERSION={version}")
    return settings


def build_checker(build: Path, settings: list[str]) -> Path:
    """The checker is built in the AppImage's build, with the same settings as the packages."""
    configure = subprocess.run(
        ["cmake", "-S", str(SOURCE), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         "-DOLVEX_TESTS=OFF", "-DOLVEX_WERROR=ON", "-DOLVEX_PACKAGE_KIND=appimage", *settings],
        capture_output=True, text=True)
    if configure.returncode != 0:
        raise Refusal("the build cannot be configured: " + last_lines(configure))
    built = subprocess.run(["cmake", "--build", str(build), "--target", "olvex-release-check"],
                           capture_output=True, text=True)
    if built.returncode != 0:
        raise Refusal("the release checker does not build: " + last_lines(built))
    return build / "update" / "olvex-release-check"


def last_lines(result: subprocess.CompletedProcess) -> str:
    """What a failed build says: CMake's own error message when there is one (its wrapped
    lines joined), else the last lines of the output."""
    text = result.stdout + result.stderr
    error = re.search(r"CMake Error[^\n]*:\n(.*?)(\nCall Stack|\n\n|$)", text, re.S)
    if error:
        return " ".join(error.group(1).split())
    lines = [line for line in text.splitlines() if line.strip()]
    return " / ".join(lines[-3:])


def release_appimage(build: Path, version: str) -> Path:
    """The runnable AppImage of the release: the file the appimage-release target makes in
    the AppImage build. This is the one place that knows where it comes from."""
    built = subprocess.run(["cmake", "--build", str(build), "--target", "appimage-release"],
                           capture_output=True, text=True)
    if built.returncode != 0:
        raise Refusal("the AppImage does not build: " + last_lines(built))
    appimage = build / "packaging" / "release" / f"Quorvantis-{version}-x86_64.AppImage"
    if not appimage.is_file():
        # A release must carry a runnable AppImage; the file system image alone would strand
        # every AppImage user on an update that cannot start.
        raise Refusal(f"the build made no runnable AppImage at {appimage}")
    return appimage


def system_package(kind: str, build: Path, settings: list[str]) -> Path:
    result = subprocess.run([str(SOURCE / "scripts" / "build-package.sh"), kind, str(build), *settings],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        raise Refusal(f"the .{kind} package does not build: " + " / ".join(result.stderr.splitlines()[-3:]))
    return Path(result.stdout.strip().splitlines()[-1])


def prebuilt_packages(folder: Path) -> dict[str, Path]:
    """Packages built beforehand (a test's build flavour, or an earlier run): one AppImage, one
    .deb and one .rpm in the folder."""
    found = {}
    for kind, pattern in (("appimage", "*.AppImage"), ("deb", "*.deb"), ("rpm", "*.rpm")):
        matches = sorted(folder.glob(pattern))
        if len(matches) != 1:
            raise Refusal(f"the package folder {folder} holds {len(matches)} {pattern} files, not one"
                          if matches else f"the .{kind} package is missing from {folder}")
        found[kind] = matches[0]
    return found


# -- the release --------------------------------------------------------------------------

def publish(args) -> Path:
    deployment_url = https_url(args.deployment_url, "deployment URL")
    base_url = base_url_of(args.base_url)
    pub_date = rfc3339(args.date)
    notes = read_notes(args.notes)
    key = args.key.resolve()
    out = args.out.resolve()
    if out.exists() and any(out.iterdir()):
        raise Refusal(f"the output folder {out} is not empty; a release never replaces files")
    password = key_password(key)
    out.parent.mkdir(parents=True, exist_ok=True)
    staging = Path(tempfile.mkdtemp(prefix=f".{out.name}.", dir=out.parent))
    try:
        settings = cmake_settings(deployment_url, args.version)
        builds = args.build_root.resolve()
        checker = args.checker.resolve() if args.checker else build_checker(builds / "appimage", settings)
        info = checker_info(checker)
        version = info["version"]
        log(f"version {version} (packages {info['package_version']}), trusted keys {', '.join(info['keys'])}")
        probe_key(key, password, checker)

        if args.prebuilt:
            built = prebuilt_packages(args.prebuilt.resolve())
        else:
            built = {"appimage": release_appimage(builds / "appimage", version),
                     "deb": system_package("deb", builds / "deb", settings),
                     "rpm": system_package("rpm", builds / "rpm", settings)}
        names = {"appimage": f"Quorvantis-{version}-x86_64.AppImage",
                 "deb": f"quorvantis_{info['package_version']}_amd64.deb",
                 "rpm": f"quorvantis-{info['package_version']}-1.x86_64.rpm"}
        timestamp = int(time.time())
        signatures = {}
        for kind, source in built.items():
            target = staging / names[kind]
            shutil.copyfile(source, target)
            signature = sign(target, key, password,
                             f"timestamp:{timestamp}\tfile:{names[kind]}\tversion:{version}")
            signatures[kind] = base64.b64encode(signature.read_bytes()).decode()
        (staging / "SHA256SUMS").write_text(
            "".join(f"{sha256(staging / names[k])}  {names[k]}\n" for k in ("appimage", "deb", "rpm")))

        manifest = {"version": version, "notes": notes, "pub_date": pub_date,
                    "platforms": {key_name: {"url": base_url + names[kind], "signature": signatures[kind]}
                                  for key_name, kind in PLATFORMS.items()}}
        manifest_file = staging / MANIFEST_PATH
        manifest_file.parent.mkdir(parents=True)
        pending = manifest_file.with_name(manifest_file.name + ".pending")
        pending.write_text(json.dumps(manifest, indent=2, ensure_ascii=False) + "\n")
        check_release(staging, base_url, checker, pending)
        pending.rename(manifest_file)
        # The whole folder gets its final name in one step, after every check passed.
        if out.exists():
            out.rmdir()
        staging.rename(out)
        return out
    finally:
        shutil.rmtree(staging, ignore_errors=True)


def parse_args(argv: list[str]):
    if argv[:1] == ["check"]:
        parser = argparse.ArgumentParser(prog="release.py check",
                                         description="Checks a release folder with the app's own code.")
        parser.add_argument("--folder", type=Path, required=True)
        parser.add_argument("--base-url", required=True)
        parser.add_argument("--checker", type=Path, default=SOURCE / "build" / "release" / "appimage"
                            / "update" / "olvex-release-check",
                            help="the release checker built with the packages (default: the release build's)")
        args = parser.parse_args(argv[1:])
        args.command = "check"
        return args
    parser = argparse.ArgumentParser(prog="release.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--deployment-url", required=True, help="the website the app hosts (https)")
    parser.add_argument("--base-url", required=True, help="where the packages will be published (https)")
    parser.add_argument("--key", type=Path, required=True, help="the minisign secret key file")
    parser.add_argument("--notes", type=Path, required=True, help="a UTF-8 file with the release notes")
    parser.add_argument("--date", help="the publication time in RFC 3339 form (default: now)")
    parser.add_argument("--version", help="the version to build (OLVEX_VERSION; default: the builds' "
                        "setting, at first the project's version)")
    parser.add_argument("--out", type=Path, default=SOURCE / "build" / "release" / "out",
                        help="the release folder to make (must not exist or be empty)")
    parser.add_argument("--build-root", type=Path, default=SOURCE / "build" / "release",
                        help="where the appimage, deb and rpm builds go")
    parser.add_argument("--prebuilt", type=Path,
                        help="sign packages built beforehand (needs --checker from the same build)")
    parser.add_argument("--checker", type=Path, help="the release checker built with the packages")
    args = parser.parse_args(argv)
    if args.prebuilt and not args.checker:
        parser.error("--prebuilt needs --checker: the checker must come from the packages' build")
    args.command = "publish"
    return args


def main(argv: list[str]) -> int:
    args = parse_args(argv)
    try:
        if args.command == "check":
            check_release(args.folder.resolve(), base_url_of(args.base_url), args.checker.resolve())
            log(f"{args.folder} passes every check")
        else:
            out = publish(args)
            log(f"the release is in {out}; upload the packages under the base URL and "
                f"{MANIFEST_PATH} to the second update endpoint")
    except Refusal as e:
        log(f"refused: {e}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
