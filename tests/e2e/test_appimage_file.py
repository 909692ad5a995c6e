#!/usr/bin/python3
"""The AppImage file: the runtime at its front (mounting the image through the kernel's FUSE,
its options, extraction, the refusals on hosts it cannot serve) and the app started from the
file the tests build from the AppDir, on the system's engine and on its own.

The runtime's own behaviour is observed through small images whose AppRun is a shell script
that reports what it was given; they are packed by the same tools and assembled by the same
build step as the app's image, so the runtime under test is the one the AppImage carries."""

import functools
import mmap
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE / "pages" / "downloads"))
sys.path.insert(0, str(HERE.parents[1] / "packaging"))
import driver  # noqa: E402
import harness  # noqa: E402
import start_profile  # noqa: E402
import test_appimage  # noqa: E402
import test_update  # noqa: E402

PAGES = HERE / "pages" / "shell"
DOWNLOAD_PAGES = HERE / "pages" / "downloads"
ASSEMBLE = harness.paths()["source"] / "packaging" / "runtime" / "appimage.py"
CANNOT_START = 127
NO_FUSE = re.compile(r"^AppImage: cannot mount the image: FUSE is not usable here \(([^)]*)\); "
                     r"start it with --appimage-extract-and-run \(or APPIMAGE_EXTRACT_AND_RUN=1\) "
                     r"instead\n$")
OPTIONS = ["--appimage-extract", "--appimage-extract-and-run", "--appimage-mount",
           "--appimage-offset", "--appimage-version", "--appimage-help"]

# AppRun of the small images: one line per fact, so a test compares exact values.
REPORTER = r"""#!/bin/sh
{
  printf 'argc=%s\n' "$#"
  for a in "$@"; do printf 'arg=[%s]\n' "$a"; done
  printf 'APPIMAGE=%s\nAPPDIR=%s\nOWD=%s\nARGV0=%s\nPWD=%s\n' "$APPIMAGE" "$APPDIR" "$OWD" "$ARGV0" "$PWD"
} >> "${REPORT:-/dev/stdout}"
if [ "$RESTART" = 1 ]; then
  # What the app's restart after an update does: the process replaces itself with the file.
  export RESTART=2
  exec "$APPIMAGE" "$@"
fi
if [ -n "$LINGER" ]; then
  # A process started from the image that outlives AppRun, running from inside the mount. It
  # keeps none of the caller's pipes open, so a caller that reads AppRun's output to its end
  # returns when AppRun does, not when this process does.
  (cd "$APPDIR/folder" && exec sleep "$LINGER") < /dev/null > /dev/null 2>&1 &
fi
exit "${STATUS:-0}"
"""


def build_target(target: str) -> None:
    subprocess.run(["cmake", "--build", str(harness.paths()["build"]), "--target", target],
                   check=True, stdout=subprocess.DEVNULL, timeout=1800)


@functools.cache
def runtime() -> Path:
    """The runtime the build made (built here when it is not up to date)."""
    build_target("quorvantis-runtime")
    path = harness.paths()["build"] / "packaging" / "runtime" / "quorvantis-runtime"
    assert path.exists(), path
    return path


@functools.cache
def app_file() -> Path:
    """The test flavour's AppImage file, packed from the AppDir the other AppImage tests use.
    OLVEX_APPIMAGE_FILE names one that is already built, and then nothing is built."""
    if os.environ.get("OLVEX_APPIMAGE_FILE"):
        return Path(os.environ["OLVEX_APPIMAGE_FILE"])
    build_target("appimage-e2e")
    path = harness.paths()["build"] / "packaging" / "Quorvantis-e2e-x86_64.AppImage"
    assert path.exists(), path
    return path


def make_image(folder: Path, out: Path, compression: str = "zstd") -> Path:
    image = out.with_suffix(".squashfs")
    # zstd's fastest level: packing time is all a test cares about.
    level = ["-Xcompression-level", "1"] if compression == "zstd" else []
    subprocess.run(["mksquashfs", str(folder), str(image), "-root-owned", "-noappend", "-comp",
                    compression, *level, "-quiet", "-no-progress"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run([sys.executable, str(ASSEMBLE), "assemble", str(runtime()), str(image), str(out)],
                   check=True)
    image.unlink()
    return out


def reporter_tree(root: Path) -> Path:
    """The small image's tree: the reporting AppRun, a folder with a file, a link, the desktop
    file and icons the runtime's users look for, and a read-only folder."""
    root.mkdir(parents=True)
    (root / "AppRun").write_text(REPORTER)
    (root / "AppRun").chmod(0o755)
    (root / "folder").mkdir()
    (root / "folder" / "data.txt").write_text("payload\n")
    (root / "folder" / "script").write_text("#!/bin/sh\n")
    (root / "folder" / "script").chmod(0o750)
    (root / "link").symlink_to("folder/data.txt")
    (root / "locked").mkdir()
    (root / "locked" / "inside.txt").write_text("locked\n")
    (root / "locked").chmod(0o555)
    return root


def tricky_tree(root: Path) -> Path:
    """Files whose bytes a block-wise reader can get wrong: empty and one byte, sizes around the
    block size (whole blocks, a tail in a fragment), data that does not compress (stored
    uncompressed), zero blocks between random ones, a sparse file, and many small files that
    share fragment blocks."""
    rng = random.Random(25)
    block = 128 * 1024
    files = {"empty": b"", "one": b"x",
             "random": rng.randbytes(3 * 1024 * 1024 + 123),
             "mixed": b"".join(rng.randbytes(block) if i % 2 else bytes(block) for i in range(7)) + b"tail"}
    for size in (block - 1, block, block + 1, 2 * block, 3 * block + 17):
        files[f"text-{size}"] = bytes(rng.choice(b"abcdefgh \n") for _ in range(size))
    for i in range(200):
        files[f"small/{i:03}"] = rng.randbytes(rng.randrange(0, 5000))
    for name, data in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(data)
    with open(root / "sparse", "wb") as f:
        f.write(b"head" * 1000)
        f.seek(3 * block)
        f.write(b"middle")
        f.seek(8 * block + 5)
        f.write(b"end")
    return root


def read_concurrently(mount: Path, tree: Path, readers: int = 4) -> list[str]:
    """Reads every regular file below tree through the mount from several threads at once, each
    in its own order and way (whole, in chunks at random offsets, or mapped and touched page by
    page in random order), and returns the paths whose bytes differ from the tree's."""
    files = sorted(str(p.relative_to(tree)) for p in tree.rglob("*")
                   if p.is_file() and not p.is_symlink())
    wrong: set[str] = set()

    def read(path: Path, want_size: int, rng: random.Random) -> bytes:
        with open(path, "rb") as f:
            way = rng.randrange(3)
            if way == 1 and want_size > 0:
                with mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ) as m:
                    got = bytearray(len(m))
                    pages = list(range(0, len(m), 4096))
                    rng.shuffle(pages)
                    for at in pages:
                        got[at:at + 4096] = m[at:at + 4096]
                    return bytes(got)
            if way == 2:
                got = bytearray(want_size)
                chunks, at = [], 0
                while at < want_size:
                    n = rng.randrange(1, 300_000)
                    chunks.append((at, n))
                    at += n
                rng.shuffle(chunks)
                for at, n in chunks:
                    f.seek(at)
                    got[at:at + n] = f.read(n)
                f.seek(want_size)
                return bytes(got) + f.read()
            return f.read()

    def reader(seed: int):
        rng = random.Random(seed)
        order = files[:]
        rng.shuffle(order)
        for rel in order:
            want = (tree / rel).read_bytes()
            try:
                if read(mount / rel, len(want), rng) != want:
                    wrong.add(rel)
            except (OSError, ValueError) as e:
                wrong.add(f"{rel}: {e}")

    threads = [threading.Thread(target=reader, args=(seed,)) for seed in range(readers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sorted(wrong)


def mounts_under(folder: Path) -> list[str]:
    with open("/proc/self/mountinfo") as f:
        points = [line.split()[4].replace("\\040", " ") for line in f]
    return [p for p in points if p.startswith(str(folder) + "/")]


def report(text: str) -> dict:
    facts: dict = {"arg": []}
    for line in text.splitlines():
        key, _, value = line.partition("=")
        if key == "arg":
            facts["arg"].append(value[1:-1])
        else:
            facts[key] = value
    return facts


def resident_pages(path: Path) -> list[bool]:
    """Which pages of the file are in the kernel's page cache (mincore on a mapping, which
    reads nothing: through a mount it sends no read request)."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                          ctypes.c_int, ctypes.c_long]
    libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
    size = path.stat().st_size
    pages = (size + mmap.PAGESIZE - 1) // mmap.PAGESIZE
    fd = os.open(path, os.O_RDONLY)
    try:
        address = libc.mmap(None, size, mmap.PROT_READ, mmap.MAP_PRIVATE, fd, 0)
        assert address not in (None, ctypes.c_void_p(-1).value), os.strerror(ctypes.get_errno())
        vector = (ctypes.c_ubyte * pages)()
        try:
            assert libc.mincore(address, size, vector) == 0, os.strerror(ctypes.get_errno())
        finally:
            libc.munmap(address, size)
    finally:
        os.close(fd)
    return [bool(v & 1) for v in vector]


def loaded_ranges(path: Path) -> list[tuple[int, int]]:
    """The byte ranges of the ELF file that its loadable segments map."""
    out = subprocess.run(["readelf", "-lW", str(path)], capture_output=True, text=True,
                         check=True).stdout
    ranges = []
    for line in out.splitlines():
        fields = line.split()
        if fields and fields[0] == "LOAD":
            offset, filesz = int(fields[1], 16), int(fields[4], 16)
            ranges.append((offset, offset + filesz))
    return ranges


class StoredBlocks:
    """The blocks of the files under a mount that have been seen in the page cache. The server
    stores whole blocks, so one resident page shows that its block was stored. What was seen is
    kept across looks: a kernel may drop stored pages again before anything uses them (this
    test machine pages out page cache that it finds cold, by physical region, so even pages
    stored a moment ago can go), which must not make a stored block count as unread."""

    def __init__(self, root: Path, block: int = 131072):
        self.root, self.per_block, self.seen = root, block // mmap.PAGESIZE, {}

    def look(self, name: str) -> set[int]:
        seen = self.seen.setdefault(name, set())
        seen |= {i // self.per_block for i, r in enumerate(resident_pages(self.root / name)) if r}
        return seen

    def lacking(self, name: str, blocks) -> set[int]:
        return set(blocks) - self.look(name)


def program_headers(path: Path) -> list[tuple[int, int, int, int]]:
    """The program headers of a 64-bit ELF file: (type, flags, offset, file size) in order."""
    import struct
    with path.open("rb") as f:
        data = f.read(1 << 16)
    phoff, = struct.unpack_from("<Q", data, 32)
    size, count = struct.unpack_from("<HH", data, 54)
    return [struct.unpack_from("<IIQQQQ", data, phoff + i * size)[:3] +
            struct.unpack_from("<Q", data, phoff + i * size + 32) for i in range(count)]


def elf_segments(path: Path) -> list[tuple[int, int, int]]:
    """The loadable segments of a 64-bit ELF file: (start, end, flags) in file order."""
    return [(offset, offset + filesz, flags)
            for kind, flags, offset, filesz in program_headers(path) if kind == 1 and filesz]


def dynamic_offset(path: Path) -> int:
    """The file offset of the ELF file's dynamic section (0 when it has none)."""
    return next((offset for kind, _, offset, _ in program_headers(path) if kind == 2), 0)


def pages_of(ranges: list[tuple[int, int]]) -> set[int]:
    return {page for start, end in ranges
            for page in range(start // mmap.PAGESIZE, (end + mmap.PAGESIZE - 1) // mmap.PAGESIZE)}


def elf_with_segments(size: int, segments: list[tuple[int, int, int]], seed: int) -> bytes:
    """An ELF64 file of size bytes (random past its headers) whose program headers list the
    loadable segments (offset, file size, flags)."""
    import struct
    header = struct.pack("<4sBBBBB7xHHIQQQIHHHHHH", b"\x7fELF", 2, 1, 1, 0, 0, 3, 62, 1, 0,
                         64, 0, 0, 64, 56, len(segments), 64, 0, 0)
    program = b"".join(struct.pack("<IIQQQQQQ", 1, flags, offset, offset, offset, filesz, filesz,
                                   4096) for offset, filesz, flags in segments)
    head = header + program
    return head + random.Random(seed).randbytes(size - len(head))


class RuntimeTest(unittest.TestCase):
    """The runtime with a small image, in a private temporary folder per test."""

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="olvex-runtime-"))
        self.addCleanup(self.clean_up)
        self.mounts = self.tmp / "mounts"
        self.mounts.mkdir()
        self.file = make_image(reporter_tree(self.tmp / "tree"), self.tmp / "Test App.AppImage")
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("APPIMAGE", "APPDIR", "OWD", "ARGV0", "APPIMAGE_EXTRACT_AND_RUN")}
        self.env["TMPDIR"] = str(self.mounts)

    def clean_up(self):
        # A test that failed halfway may leave its mount; it must not outlive the test.
        for point in mounts_under(self.mounts):
            subprocess.run(["umount", "-l", point], check=False, capture_output=True)
        for path in self.tmp.rglob("*"):
            if path.is_dir() and not path.is_symlink():
                path.chmod(0o755)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_file(self, args=(), env=None, cwd=None, exe=None, timeout=60, **kw):
        return subprocess.run([str(exe or self.file), *args], env={**self.env, **(env or {})},
                              cwd=cwd or self.tmp, capture_output=True, text=True,
                              timeout=timeout, stdin=subprocess.DEVNULL, **kw)

    def wait_unmounted(self, timeout=20):
        harness.wait_until(lambda: not mounts_under(self.mounts), timeout, "the unmount")
        harness.wait_until(lambda: not list(self.mounts.iterdir()), timeout,
                           "the mount point's removal")

    def test_arguments_environment_and_exit_status_reach_and_leave_the_app(self):
        # Started through a link in another folder: APPIMAGE names the file itself.
        link = self.tmp / "elsewhere" / "quorvantis"
        link.parent.mkdir()
        link.symlink_to(self.file)
        cwd = self.tmp / "the user's folder"
        cwd.mkdir()
        cases = [
            ("no arguments", [], 0),
            ("spaces, empty and unicode", ["a b", "", "ünï", "*"], 0),
            ("options of the app", ["--help", "-x", "olvex://open?x=1&y=2"], 3),
            ("an --appimage- word after the first", ["first", "--appimage-extract"], 0),
            ("a failing status", ["x"], 255),
        ]
        for name, args, status in cases:
            with self.subTest(name):
                done = self.run_file(args, env={"STATUS": str(status)}, cwd=cwd, exe=link)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(done.stderr, "")
                facts = report(done.stdout)
                self.assertEqual(facts["argc"], str(len(args)))
                self.assertEqual(facts["arg"], args)
                self.assertEqual(facts["APPIMAGE"], str(self.file))
                self.assertEqual(facts["OWD"], str(cwd))
                self.assertEqual(facts["PWD"], str(cwd))
                self.assertEqual(facts["ARGV0"], str(link))
                appdir = Path(facts["APPDIR"])
                self.assertEqual(appdir.parent, self.mounts)
                self.assertTrue(appdir.name.startswith(".mount_quorvantis-"), appdir)
                self.wait_unmounted()

    def test_mount_is_read_only_and_lasts_while_a_started_process_uses_it(self):
        report_file = self.tmp / "report"
        proc = subprocess.Popen([str(self.file)], env={**self.env, "REPORT": str(report_file),
                                                       "LINGER": "3"},
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        self.addCleanup(proc.stderr.close)
        self.assertEqual(proc.wait(30), 0)
        appdir = Path(report(report_file.read_text())["APPDIR"])
        # AppRun is done, but a process it started still runs from inside the mount: the
        # image stays readable for it.
        self.assertEqual(mounts_under(self.mounts), [str(appdir)])
        self.assertEqual((appdir / "folder" / "data.txt").read_text(), "payload\n")
        self.assertEqual(os.readlink(appdir / "link"), "folder/data.txt")
        with self.assertRaises(OSError):
            (appdir / "new").write_text("x")
        with open("/proc/self/mountinfo") as f:
            line = next(ln for ln in f if ln.split()[4] == str(appdir))
        self.assertIn("ro", line.split()[5].split(","))
        self.assertIn("fuse.quorvantis", line)
        # When the lingering process ends, the mount and its folder go.
        self.wait_unmounted()
        self.assertEqual(proc.stderr.read(), "")

    def test_a_restart_from_the_mount_lets_go_of_the_old_mount(self):
        """A process that replaces itself with the AppImage file (the app's restart into an
        updated file) no longer runs from the old mount: the old one goes while the new one
        serves the restarted program."""
        report_file = self.tmp / "report"
        done = self.run_file(["x"], env={"REPORT": str(report_file), "RESTART": "1", "LINGER": "20"})
        self.assertEqual(done.returncode, 0, done.stderr)
        first, second = [Path(line.partition("=")[2]) for line in report_file.read_text().splitlines()
                         if line.startswith("APPDIR=")]
        self.assertNotEqual(first, second)
        harness.wait_until(lambda: str(first) not in mounts_under(self.mounts), 15,
                           "the first mount to go")
        self.assertEqual(mounts_under(self.mounts), [str(second)])
        self.assertEqual(report(report_file.read_text())["arg"], ["x", "x"])
        self.assertNotIn("OLVEX_APPIMAGE_KEEPALIVE", done.stdout)

    def test_options(self):
        runtime_size = runtime().stat().st_size
        cases = [
            # (arguments, status, stdout check)
            (["--appimage-offset"], 0, lambda out: self.assertEqual(out, f"{runtime_size}\n")),
            (["--appimage-version"], 0,
             lambda out: self.assertRegex(out, r"^Quorvantis AppImage runtime \d+\.\d+\.\d+\n$")),
            (["--appimage-help"], 0,
             lambda out: [self.assertIn(o, out) for o in OPTIONS]),
        ]
        for args, status, check in cases:
            with self.subTest(args[0]):
                done = self.run_file(args)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(done.stderr, "")
                check(done.stdout)
        done = self.run_file(["--appimage-unknown", "x"])
        self.assertEqual(done.returncode, 2)
        self.assertEqual(done.stderr, "AppImage: unknown option --appimage-unknown; "
                                      "--appimage-help lists the options\n")
        self.assertEqual(done.stdout, "")
        self.assertEqual(list(self.mounts.iterdir()), [])

    def test_mount_option_serves_until_interrupted(self):
        proc = subprocess.Popen([str(self.file), "--appimage-mount"], env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.stderr.close)
        point = Path(proc.stdout.readline().strip())
        self.assertEqual(point.parent, self.mounts)
        self.assertEqual(sorted(p.name for p in point.iterdir()),
                         ["AppRun", "folder", "link", "locked"])
        self.assertEqual((point / "locked" / "inside.txt").read_text(), "locked\n")
        self.assertIsNone(proc.poll())
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(30), 0)
        # The mount is gone when the option's process ends, not some time later.
        self.assertEqual(mounts_under(self.mounts), [])
        self.assertFalse(point.exists())
        self.assertEqual(proc.stderr.read(), "")
        # A caller may interrupt as soon as it has read the mount point: the signal still ends
        # the wait and the mount, not the process with its mount left to the server. (The
        # window was a few instructions wide; repeated starts make hitting it likely.)
        for attempt in range(30):
            proc = subprocess.Popen([str(self.file), "--appimage-mount"], env=self.env,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            self.addCleanup(proc.stdout.close)
            proc.stdout.readline()
            proc.send_signal(signal.SIGINT)
            self.assertEqual(proc.wait(30), 0, f"attempt {attempt}")
            self.assertEqual(mounts_under(self.mounts), [])

    def test_concurrent_readers_get_the_image_bytes(self):
        """The server answers reads from several threads and caches decompressed blocks: files
        read at once in every way a program reads them come out as they went in, from an image
        of each compression the runtime reads."""
        tree = tricky_tree(self.tmp / "tricky")
        for compression in ("zstd", "lz4"):
            with self.subTest(compression):
                file = make_image(tree, self.tmp / f"Tricky-{compression}.AppImage", compression)
                proc = subprocess.Popen([str(file), "--appimage-mount"], env=self.env,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.addCleanup(proc.stdout.close)
                self.addCleanup(proc.stderr.close)
                point = Path(proc.stdout.readline().strip())
                self.assertEqual(read_concurrently(point, tree, readers=6), [])
                # The server gives its cached blocks back after three idle seconds; what is read
                # after that is decompressed anew (the kernel drops the mounted files' pages
                # first).
                time.sleep(4)
                for path in point.rglob("*"):
                    if path.is_file() and not path.is_symlink():
                        fd = os.open(path, os.O_RDONLY)
                        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
                        os.close(fd)
                self.assertEqual(read_concurrently(point, tree, readers=2), [])
                proc.send_signal(signal.SIGINT)
                self.assertEqual(proc.wait(30), 0)
                self.assertEqual(proc.stderr.read(), "")

    def test_extract_all_or_by_pattern(self):
        cases = [
            ("everything", [], {"AppRun", "folder", "folder/data.txt", "folder/script", "link",
                                "locked", "locked/inside.txt"}),
            ("a folder's subtree", ["folder/*"], {"folder", "folder/data.txt", "folder/script"}),
            ("one file", ["locked/inside.txt"], {"locked", "locked/inside.txt"}),
            ("nothing matches", ["nothing*"], set()),
        ]
        for name, args, expected in cases:
            with self.subTest(name):
                cwd = self.tmp / f"extract {name}"
                cwd.mkdir()
                done = self.run_file(["--appimage-extract", *args], cwd=cwd)
                self.assertEqual(done.returncode, 0, done.stderr)
                root = cwd / "squashfs-root"
                found = {str(p.relative_to(root)) for p in root.rglob("*")} if root.exists() else set()
                self.assertEqual(found, expected)
                listed = {line.removeprefix("squashfs-root/") for line in done.stdout.splitlines()}
                self.assertLessEqual(listed, expected)
                self.assertGreaterEqual(listed, {p for p in expected if "/" in p or p in args})
                if "folder/data.txt" in expected:
                    self.assertEqual((root / "folder" / "data.txt").read_text(), "payload\n")
                    self.assertEqual(stat.S_IMODE((root / "folder" / "script").stat().st_mode), 0o750)
                if "link" in expected:
                    self.assertEqual(os.readlink(root / "link"), "folder/data.txt")
        self.assertEqual(mounts_under(self.mounts), [])

    def test_extract_never_writes_through_a_link_in_the_target(self):
        """An earlier squashfs-root may hold links (the image's own, or planted ones): a new
        extraction replaces them and writes nothing where they point."""
        cwd = self.tmp / "cwd"
        outside = self.tmp / "outside"
        (cwd / "squashfs-root").mkdir(parents=True)
        outside.mkdir()
        (outside / "data.txt").write_text("keep me\n")
        (cwd / "squashfs-root" / "folder").symlink_to(outside)
        (cwd / "squashfs-root" / "AppRun").symlink_to(outside / "data.txt")
        done = self.run_file(["--appimage-extract"], cwd=cwd)
        # The folder that is a link is refused with a clear line; nothing outside changed.
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("AppImage: cannot make the folder folder:", done.stderr)
        self.assertEqual((outside / "data.txt").read_text(), "keep me\n")
        self.assertEqual(sorted(p.name for p in outside.iterdir()), ["data.txt"])
        # A link standing where a file goes is replaced by the file.
        self.assertFalse((cwd / "squashfs-root" / "AppRun").is_symlink())
        self.assertEqual((cwd / "squashfs-root" / "AppRun").read_text(), REPORTER)
        # No temporary file is left under any name.
        leftovers = [p.name for p in (cwd / "squashfs-root").iterdir() if ".part-" in p.name]
        self.assertEqual(leftovers, [])

    def test_extract_and_run_cleans_up(self):
        cases = [
            ("the option", ["--appimage-extract-and-run", "a b", "--appimage-mount"], {},
             ["a b", "--appimage-mount"]),
            ("the variable", ["c"], {"APPIMAGE_EXTRACT_AND_RUN": "1"}, ["c"]),
        ]
        for name, args, env, app_args in cases:
            for status in (0, 7):
                with self.subTest(name, status=status):
                    done = self.run_file(args, env={**env, "STATUS": str(status)})
                    self.assertEqual(done.returncode, status, done.stderr)
                    self.assertEqual(done.stderr, "")
                    facts = report(done.stdout)
                    self.assertEqual(facts["arg"], app_args)
                    appdir = Path(facts["APPDIR"])
                    self.assertEqual(appdir.parent, self.mounts)
                    self.assertEqual(facts["APPIMAGE"], str(self.file))
                    # Nothing mounted, and the extracted copy (with its read-only folder) gone.
                    self.assertEqual(mounts_under(self.mounts), [])
                    self.assertEqual(list(self.mounts.iterdir()), [])
        # A process started from the copy that outlives AppRun keeps its files until it ends.
        report_file = self.tmp / "report"
        started = time.monotonic()
        done = self.run_file(["--appimage-extract-and-run"],
                             env={"REPORT": str(report_file), "LINGER": "2"})
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertGreaterEqual(time.monotonic() - started, 2)
        self.assertEqual(list(self.mounts.iterdir()), [])

    def refused(self, script: str, user: str | None = None) -> subprocess.CompletedProcess:
        """Runs the file in a mount namespace prepared by script (root's shell commands)."""
        command = script + '\nexec "$0"'
        if user:
            command = script + f'\nexec setpriv --reuid={user} --regid={user} --clear-groups "$0"'
        return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-ec",
                               command, str(self.file)], env=self.env, cwd=self.tmp,
                              capture_output=True, text=True, timeout=60)

    def test_without_usable_fuse_one_line_names_extract_and_run(self):
        self.tmp.chmod(0o755)
        self.mounts.chmod(0o1777)
        empty = self.tmp / "empty"
        empty.write_text("")
        cases = [
            ("no /dev/fuse", "mount -t tmpfs none /dev", None, "there is no /dev/fuse"),
            # /dev/null stands in for a device node the kernel refuses to mount with, as in a
            # container that has the node but not the right to mount.
            ("the mount is refused", "mount --bind /dev/null /dev/fuse", None,
             "the mount was refused, as in a container"),
            ("no fusermount3 for a user", f"mount --bind {empty} /usr/bin/fusermount3\n"
             f"mount --bind {empty} /bin/fusermount3 2>/dev/null || true", "65534",
             "fusermount3 is not installed"),
        ]
        for name, script, user, reason in cases:
            with self.subTest(name):
                done = self.refused(script, user)
                self.assertEqual(done.returncode, CANNOT_START)
                self.assertEqual(done.stdout, "")
                match = NO_FUSE.match(done.stderr)
                self.assertIsNotNone(match, done.stderr)
                self.assertEqual(match.group(1), reason)
                self.assertEqual(list(self.mounts.iterdir()), [])

    def test_a_user_mounts_through_fusermount3(self):
        if not os.stat("/dev/fuse").st_mode & stat.S_IWOTH:
            # fusermount3 opens /dev/fuse with the user's rights; where the node is root's
            # alone (this machine's container has it at mode 0600) no user can mount at all.
            self.skipTest("/dev/fuse is not open to users on this machine")
        self.tmp.chmod(0o755)
        self.mounts.chmod(0o1777)
        done = self.refused("true", "65534")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        self.assertTrue(report(done.stdout)["APPDIR"].startswith(str(self.mounts) + "/"))

    def test_an_older_c_library_gets_one_line_naming_the_floor(self):
        """A host whose C library is older than the build machine's (a Debian 11 root has 2.31):
        the host's libc.so.6 is replaced, in a mount namespace, by a library that defines the
        version nodes of glibc 2.31 and nothing newer."""
        fake = self.tmp / "old-libc"
        fake.mkdir()
        (fake / "v.map").write_text("GLIBC_2.2.5 {};\nGLIBC_2.30 {} GLIBC_2.2.5;\n"
                                    "GLIBC_2.31 {} GLIBC_2.30;\n")
        (fake / "f.c").write_text("int f(void) { return 0; }\n")
        subprocess.run(["cc", "-shared", "-fPIC", f"-Wl,--version-script={fake / 'v.map'}",
                        "-Wl,-soname,libc.so.6", "-o", str(fake / "libc.so.6"), str(fake / "f.c")],
                       check=True)
        libc_dir = Path(os.path.realpath("/lib64/ld-linux-x86-64.so.2")).parent
        bind = f'mount --bind "{fake / "libc.so.6"}" "{libc_dir / "libc.so.6"}"'
        for name, args in (("mounted", []), ("extracted", ["--appimage-extract-and-run"])):
            with self.subTest(name):
                done = subprocess.run(
                    ["unshare", "--mount", "--propagation", "private", "sh", "-ec",
                     bind + '\nexec "$@"', "sh", str(self.file), *args],
                    env=self.env, capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, CANNOT_START)
                self.assertEqual(done.stdout, "")
                self.assertRegex(done.stderr, r"^AppImage: this app needs the GNU C library 2\.36 "
                                              r"or newer; this system's is older \([^)]*libc\.so\.6\)\n$")
                self.assertEqual(list(self.mounts.iterdir()), [])

    def test_the_listed_files_are_read_ahead_from_the_mount_on(self):
        """From the moment of mounting, the server reads the files that the image's start list
        names into the page cache, before anything asks for them: of a program or library only
        what the loader maps, whole any other file, the engine's part only when the start will
        use the bundled engine; of a library listed with what a recorded start mapped of it,
        only the blocks where its segments meet that. Entries that leave the image or name no
        regular file are skipped without stopping the rest, and ranges that do not parse count
        as none recorded."""
        block = 128 * 1024
        tree = reporter_tree(self.tmp / "listed")
        lib = tree / "usr" / "lib"
        lib.mkdir(parents=True)
        # Mapped: the first segment and the writable one (the loader's part) and the code; the
        # rest of the file (as debugging information is) is not.
        (lib / "first.so").write_bytes(elf_with_segments(
            16 * block, [(0, block, 4), (2 * block, 4 * block, 5), (12 * block, block // 2, 6)], 1))
        segments = [(0, block, 4), (2 * block, 6 * block, 5), (12 * block, block // 2, 6)]
        (lib / "recorded.so").write_bytes(elf_with_segments(16 * block, segments, 6))
        (lib / "garbled.so").write_bytes(elf_with_segments(16 * block, segments, 7))
        (lib / "loaded.so").write_bytes(elf_with_segments(16 * block, segments, 8))
        (lib / "plain.bin").write_bytes(random.Random(2).randbytes(5 * block - 1000))
        (lib / "engine.so").write_bytes(random.Random(3).randbytes(4 * block))
        (lib / "linked.bin").write_bytes(random.Random(4).randbytes(3 * block))
        (lib / "ignored.bin").write_bytes(random.Random(5).randbytes(3 * block))
        (lib / "link.so").symlink_to("linked.bin")
        (lib / "folder").mkdir()
        (lib / "olvex-start-files").write_text(
            "[every start]\nusr/lib/first.so\nusr/lib/../../../outside\n/etc/hostname\n"
            # Recorded: part of the first block, blocks 3 and 4 of the code, and block 14,
            # which no segment holds; the writable segment (block 12) was not mapped.
            f"usr/lib/recorded.so\t0-4096,{3 * block + 100}-{5 * block - 1},"
            f"{14 * block}-{14 * block + 10}\n"
            f"usr/lib/garbled.so\t0-4096,{5 * block}-{3 * block}\n"
            "usr/lib/link.so\nusr/lib/folder\nusr/lib/missing.so\n\n[unknown part]\n"
            "usr/lib/ignored.bin\n[every start]\nusr/lib/plain.bin\n"
            "[loaded by every start]\nusr/lib/loaded.so\n[own engine]\nusr/lib/engine.so\n")
        file = make_image(tree, self.tmp / "Listed.AppImage")
        system_engine = b"libwebkit2gtk-4.1.so.0" in Path("/etc/ld.so.cache").read_bytes()

        def pages(*blocks: int) -> set[int]:
            per = block // mmap.PAGESIZE
            return {b * per + i for b in blocks for i in range(per)}

        for bundled in ("1", "0"):
            with self.subTest(bundled_engine=bundled):
                proc = subprocess.Popen([str(file), "--appimage-mount"],
                                        env={**self.env, "OLVEX_APPIMAGE_BUNDLED_WEBKIT": bundled},
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.addCleanup(proc.stdout.close)
                self.addCleanup(proc.stderr.close)
                # A failure below must not leave the mount's process behind.
                self.addCleanup(lambda p=proc: p.poll() is None and p.kill())
                point = Path(proc.stdout.readline().strip())
                first = point / "usr" / "lib" / "first.so"
                plain = point / "usr" / "lib" / "plain.bin"
                # Per file: the blocks read ahead; all others of its 16 must stay unread.
                own_engine = bundled == "1" or not system_engine
                # Of a library that every start loads, the code only for the bundled engine.
                expected = {"first.so": {0, 2, 3, 4, 5, 12}, "recorded.so": {0, 3, 4},
                            "garbled.so": {0, 2, 3, 4, 5, 6, 7, 12},
                            "loaded.so": {0, 2, 3, 4, 5, 6, 7, 12} if own_engine else {0, 12}}
                # Read whole; the engine's part only where the app would not relaunch onto the
                # host's WebKitGTK 4.1.
                whole = {"plain.bin": range(5)} | ({"engine.so": range(4)} if own_engine else {})
                stored = StoredBlocks(point / "usr" / "lib")
                harness.wait_until(
                    lambda: not any(stored.lacking(name, blocks)
                                    for name, blocks in (expected | whole).items()),
                    20, "the listed files in the page cache")
                time.sleep(1)  # whatever else it would read, it has read by now
                for name, blocks in expected.items():
                    resident = resident_pages(point / "usr" / "lib" / name)
                    self.assertEqual([p for p in pages(*(set(range(16)) - blocks))
                                      if resident[p]], [], f"{name}: other parts were read")
                for name in ("linked.bin", "ignored.bin") + (() if own_engine else ("engine.so",)):
                    self.assertFalse(any(resident_pages(point / "usr" / "lib" / name)), name)
                # Reading ahead changes nothing of what the files hold.
                self.assertEqual(first.read_bytes(), (lib / "first.so").read_bytes())
                self.assertEqual(plain.read_bytes(), (lib / "plain.bin").read_bytes())
                proc.send_signal(signal.SIGINT)
                self.assertEqual(proc.wait(30), 0)
                self.assertEqual(mounts_under(self.mounts), [])
                self.assertEqual(proc.stderr.read(), "")

    def test_damaged_or_foreign_files_are_refused_clearly(self):
        image_end = int(self.run_file(["--appimage-offset"]).stdout)
        truncated = self.tmp / "truncated.AppImage"
        truncated.write_bytes(self.file.read_bytes()[:image_end + 2])
        truncated.chmod(0o755)
        gzip_tree = reporter_tree(self.tmp / "gzip-tree")
        gzip_file = make_image(gzip_tree, self.tmp / "gzip.AppImage", compression="gzip")
        unmarked = self.tmp / "unmarked.AppImage"
        data = bytearray(self.file.read_bytes())
        data[8:11] = b"\0\0\0"
        unmarked.write_bytes(bytes(data))
        unmarked.chmod(0o755)
        cases = [
            ("cut short", truncated, "AppImage: this AppImage carries no squashfs image after its "
                                     f"runtime (offset {image_end}); the file is damaged or incomplete\n"),
            ("another compression", gzip_file, "AppImage: the image in this AppImage is not "
                                               "compressed with zstd or lz4, the only compressions "
                                               "this runtime reads\n"),
            ("no AppImage mark", unmarked, "AppImage: this file is not a type-2 AppImage (no "
                                           "AppImage mark in its ELF header)\n"),
        ]
        for name, path, line in cases:
            for args in ([], ["--appimage-extract"]):
                with self.subTest(name, args=args):
                    done = self.run_file(args, exe=path)
                    self.assertEqual(done.returncode, CANNOT_START)
                    self.assertEqual(done.stderr, line)
                    self.assertEqual(list(self.mounts.iterdir()), [])


class AppImageFileTest(unittest.TestCase):
    """The app itself, started from its AppImage file."""

    def setUp(self):
        self.file = app_file()

    def launch(self, s: harness.Session, env: dict | None = None, exe=None, args=()) -> harness.App:
        self.mounts = s.tmp / "mounts"
        self.mounts.mkdir(exist_ok=True)
        self.addCleanup(lambda: [subprocess.run(["umount", "-l", p], check=False)
                                 for p in mounts_under(s.tmp)])
        runtime_dir = short_runtime_dir(self)
        return s.start_app(exe=exe or self.file, args=args,
                           env={"TMPDIR": str(self.mounts), "XDG_RUNTIME_DIR": str(runtime_dir),
                                **(env or {})})

    def mount_of(self, app: harness.App) -> Path:
        env = test_appimage.environ(app.pid)
        appdir = Path(env["APPDIR"])
        self.assertEqual(appdir.parent, self.mounts)
        self.assertEqual(mounts_under(self.mounts), [str(appdir)])
        self.assertEqual(env["APPIMAGE"], str(self.file))
        return appdir

    def end(self, app: harness.App):
        """Ends the app as a user does, and checks that the mount goes with it."""
        app.request_close()
        self.assertEqual(app.wait_exit(30), 0)
        harness.wait_until(lambda: not mounts_under(self.mounts), 30, "the unmount")
        harness.wait_until(lambda: not list(self.mounts.iterdir()), 30, "the mount point's removal")

    def test_image_root_carries_the_desktop_entry_and_icons(self):
        """Desktop-integration tools read the desktop file, the icon and .DirIcon from the
        image's root without starting the app."""
        with tempfile.TemporaryDirectory() as cwd:
            done = subprocess.run([str(self.file), "--appimage-extract", "[.q]*"], cwd=cwd,
                                  capture_output=True, text=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
            root = Path(cwd, "squashfs-root")
            self.assertEqual(sorted(p.name for p in root.iterdir()),
                             [".DirIcon", "quorvantis.desktop", "quorvantis.png"])
            self.assertEqual(os.readlink(root / ".DirIcon"), "quorvantis.png")
            self.assertEqual((root / "quorvantis.png").read_bytes()[:8], b"\x89PNG\r\n\x1a\n")
            entry = (root / "quorvantis.desktop").read_text()
            self.assertIn("\nIcon=quorvantis\n", entry)
            validated = subprocess.run(["desktop-file-validate", str(root / "quorvantis.desktop")],
                                       capture_output=True, text=True)
            self.assertEqual(validated.returncode, 0, validated.stdout + validated.stderr)

    def test_every_file_of_the_image_reads_as_in_the_appdir(self):
        """The app's own image, read whole through a fresh mount by concurrent readers, holds
        the AppDir's bytes (the engine's large libraries included)."""
        appdir = test_appimage.appdir()
        with tempfile.TemporaryDirectory(prefix="olvex-mounts-") as mounts:
            proc = subprocess.Popen([str(self.file), "--appimage-mount"],
                                    env={**os.environ, "TMPDIR": mounts},
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.addCleanup(proc.stdout.close)
            self.addCleanup(proc.stderr.close)
            try:
                point = Path(proc.stdout.readline().strip())
                self.assertEqual(read_concurrently(point, appdir), [])
            finally:
                proc.send_signal(signal.SIGINT)
                self.assertEqual(proc.wait(60), 0)
            self.assertEqual(proc.stderr.read(), "")

    def test_the_start_files_are_read_ahead_from_the_mount_on(self):
        """The app's own list: mounting reads the launcher's and the app's mapped parts (not the
        test build's debugging information); of the app's libraries, which every start loads,
        the loader's parts, and their code only for a start on the bundled engine, as the
        engine's helpers; of those only what the recorded start mapped. A mount ended at once is
        not held up by the reading."""
        appdir = test_appimage.appdir()
        always = ["usr/bin/quorvantis", "usr/libexec/quorvantis"]
        loaded = ["usr/lib/libwebkit2gtk-4.1.so.0", "usr/lib/libjavascriptcoregtk-4.1.so.0"]
        helpers = ["usr/lib/webkit2gtk-4.1/WebKitWebProcess"]
        lines = (appdir / "usr" / "lib" / "olvex-start-files").read_text().splitlines()
        section_of, recorded = {}, {}
        for line in lines:
            if line.startswith("["):
                section = line
                continue
            path, _, ranges = line.partition("\t")
            section_of[path] = section
            if ranges:
                recorded[path] = start_profile.parse_ranges(ranges)
        self.assertEqual(lines[:2], ["[every start]", "usr/bin/quorvantis"])
        self.assertEqual({section_of[n] for n in always}, {"[every start]"})
        self.assertEqual({section_of[n] for n in loaded}, {"[loaded by every start]"})
        self.assertEqual({section_of[n] for n in helpers}, {"[own engine]"})
        # Where the committed profile knows the build machine's engine library (it does for the
        # Debian release it was recorded on), the list carries its ranges.
        profile = start_profile.read_profile(harness.paths()["source"] / "packaging" / "start-profile")
        if start_profile.build_id(appdir / loaded[0]) in profile:
            self.assertTrue(recorded.get(loaded[0]), "no recorded start for the engine's library")
        block = 131072
        per_block = block // mmap.PAGESIZE

        def blocks_of(ranges: list[tuple[int, int]]) -> set[int]:
            return {b for start, end in ranges for b in range(start // block, (end - 1) // block + 1)}

        def plan(name: str, parts: str) -> tuple[set[int], set[int]]:
            """The pages that must be read ahead, and those that must not, when the runtime
            reads "all" of the file's segments, only the "loader"'s or "none"."""
            segments = elf_segments(appdir / name)
            every = pages_of([(a, b) for a, b, _ in segments])
            if parts == "none":
                return set(), every
            if parts == "loader":
                segments = [s for i, s in enumerate(segments) if i == 0 or s[2] & 2]
            ranges = [(a, b) for a, b, _ in segments]
            if name in recorded:
                # The blocks where the segments meet what the recorded start mapped.
                ranges = [(max(a, c), min(b, d)) for a, b in ranges for c, d in recorded[name]
                          if max(a, c) < min(b, d)]
            # The headers' and the dynamic section's blocks are read in any case.
            allowed = blocks_of(ranges) | {0, dynamic_offset(appdir / name) // block}
            return pages_of(ranges), every - {b * per_block + i for b in allowed
                                               for i in range(per_block)}

        if loaded[0] in recorded:
            self.assertGreater(len(plan(loaded[0], "all")[1]), 1000, "the profile left out nothing")
        app_size = (appdir / always[1]).stat().st_size
        # What lies a block past the app's last segment is never mapped (the read request of a
        # mapped page may read up to the end of its block).
        past_mapped = range((max(e for _, e in loaded_ranges(appdir / always[1])) + 131072)
                            // mmap.PAGESIZE + 1, app_size // mmap.PAGESIZE)
        self.assertGreater(len(past_mapped), 1000, "the test build carries debugging information")
        system_engine = b"libwebkit2gtk-4.1.so.0" in Path("/etc/ld.so.cache").read_bytes()
        for bundled in ("1", "0"):
            with self.subTest(bundled_engine=bundled), \
                    tempfile.TemporaryDirectory(prefix="olvex-mounts-") as mounts:
                proc = subprocess.Popen([str(self.file), "--appimage-mount"],
                                        env={**os.environ, "TMPDIR": mounts,
                                             "OLVEX_APPIMAGE_BUNDLED_WEBKIT": bundled},
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.addCleanup(proc.stdout.close)
                self.addCleanup(proc.stderr.close)
                try:
                    point = Path(proc.stdout.readline().strip())
                    own = bundled == "1" or not system_engine
                    plans = {name: plan(name, "all") for name in always}
                    plans |= {name: plan(name, "all" if own else "loader") for name in loaded}
                    plans |= {name: plan(name, "all" if own else "none") for name in helpers}

                    stored = StoredBlocks(point)

                    def missing() -> dict[str, int]:
                        out = {}
                        for name, (wanted, _) in plans.items():
                            lacking = stored.lacking(name, {p // per_block for p in wanted})
                            if lacking:
                                out[name] = len(lacking)
                        return out

                    harness.wait_until(lambda: not missing(), 60,
                                       "the mapped parts in the page cache")
                    time.sleep(1)
                    resident = resident_pages(point / always[1])
                    self.assertEqual(sum(resident[p] for p in past_mapped), 0)
                    for name, (_, unwanted) in plans.items():
                        resident = resident_pages(point / name)
                        self.assertEqual(sum(resident[p] for p in unwanted if p < len(resident)),
                                         0, f"{name}: parts this start does not map were read")
                finally:
                    proc.send_signal(signal.SIGINT)
                    self.assertEqual(proc.wait(60), 0)
                self.assertEqual(mounts_under(Path(mounts)), [])
                self.assertEqual(proc.stderr.read(), "")
        # Interrupted while it reads: the mount still goes when the option's process ends.
        with tempfile.TemporaryDirectory(prefix="olvex-mounts-") as mounts:
            proc = subprocess.Popen([str(self.file), "--appimage-mount"],
                                    env={**os.environ, "TMPDIR": mounts,
                                         "OLVEX_APPIMAGE_BUNDLED_WEBKIT": "1"},
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.addCleanup(proc.stdout.close)
            self.addCleanup(proc.stderr.close)
            proc.stdout.readline()
            proc.send_signal(signal.SIGINT)
            self.assertEqual(proc.wait(60), 0)
            self.assertEqual(mounts_under(Path(mounts)), [])

    def test_page_loads_on_the_system_engine(self):
        with harness.Session(PAGES) as s:
            app = self.launch(s)
            s.wait_for_beacon(lambda b: b.get("event") == "load", 90)
            appdir = self.mount_of(app)
            # The app runs from the mount and relaunched itself onto the system's engine.
            self.assertEqual(os.readlink(f"/proc/{app.pid}/exe"), str(appdir / "usr/libexec/quorvantis"))
            self.assertIn("AppImage: using the system's WebKitGTK", app.stderr())
            self.end(app)

    def test_page_loads_from_an_extracted_copy_that_is_removed_afterwards(self):
        """Where FUSE is not usable the named way out starts the real app."""
        with harness.Session(PAGES) as s:
            app = self.launch(s, args=["--appimage-extract-and-run"])
            s.wait_for_beacon(lambda b: b.get("event") == "load", 120)
            copies = list(self.mounts.iterdir())
            self.assertEqual(len(copies), 1, copies)
            self.assertTrue(copies[0].name.startswith(".extracted_quorvantis-"), copies)
            self.assertEqual(stat.S_IMODE(copies[0].stat().st_mode), 0o700)
            self.assertEqual(mounts_under(self.mounts), [])
            apps = [p for p in app.processes()
                    if os.readlink(f"/proc/{p.pid}/exe") == str(copies[0] / "usr/libexec/quorvantis")]
            self.assertEqual(len(apps), 1, [p.cmdline for p in app.processes()])
            self.assertEqual(test_appimage.environ(apps[0].pid)["APPIMAGE"], str(self.file))
            # The runtime waits for the app (its exit status is the start's) and then removes
            # the copy.
            title = "^" + harness.WINDOW_TITLE.replace(".", "\\.") + "$"
            windows = harness.wait_until(lambda: s.x("search", "--all", "--onlyvisible", "--pid",
                                                     str(apps[0].pid), "--name", title,
                                                     check=False).split(), 30, "the window")
            harness.send_delete_window(s.display, int(windows[0]))
            self.assertEqual(app.wait_exit(60), 0)
            self.assertEqual(list(self.mounts.iterdir()), [])

    def test_page_loads_on_its_own_engine_without_a_system_webkit(self):
        with harness.Session(server=False) as s:
            script = test_appimage.without_system_webkit(s.tmp, self.file)
            site = driver.build_site(s, DOWNLOAD_PAGES)
            app = self.launch(s, exe="unshare",
                              args=["--mount", "--propagation", "private", "--", str(script)])
            page = driver.PageDriver(s, site)
            page.wait_ready("/")
            self.assertIn("AppImage: using the bundled WebKitGTK", app.stderr())
            # The mount lives in the app's own mount namespace.
            env = test_appimage.environ(app.pid)
            appdir = Path(env["APPDIR"])
            with open(f"/proc/{app.pid}/maps") as f:
                engines = {line.split()[5] for line in f
                           if len(line.split()) >= 6 and "libwebkit2gtk-4.1.so" in line}
            self.assertEqual(engines, {str(appdir / "usr/lib/libwebkit2gtk-4.1.so.0")})
            self.assertEqual(page.invoke("install_kind"), {"ok": True, "value": "appimage"})
            started = page.start_download("/files/bundled.bin?size=300000")
            self.assertEqual(page.wait_end(started["id"])["state"], "finished")
            app.request_close()
            self.assertEqual(app.wait_exit(30), 0)
            # The namespace ended with the app, and the mount point in the shared folder is
            # removed by the server once it unmounted.
            harness.wait_until(lambda: not list(self.mounts.iterdir()), 30, "the mount point's removal")


def short_runtime_dir(test: unittest.TestCase) -> Path:
    """A private runtime folder with a path as short as a real one (/run/user/UID): the link that
    stands for the bundled engine's helper folder must fit where the engine stores its
    compiled-in folder, and a session folder below a long TMPDIR lies too deep for that."""
    path = Path(tempfile.mkdtemp(prefix="r", dir="/tmp"))
    test.addCleanup(shutil.rmtree, path, ignore_errors=True)
    return path


def packed_variant(appdir: Path, out: Path, files: dict[str, bytes]) -> Path:
    """An AppImage file packed and assembled like the build's own from a copy of the AppDir in
    which the files named in ``files`` (paths inside the AppDir) hold other bytes. The copy is
    made of hard links where the file system allows; a changed file is written anew, never
    through a link, so the build's AppDir stays as it is."""
    tree = out.with_name(out.name + ".AppDir")
    # The folder itself, not a link to it that cp -a would copy as a link.
    appdir = appdir.resolve()
    if subprocess.run(["cp", "-a", "--link", str(appdir), str(tree)], capture_output=True).returncode:
        shutil.rmtree(tree, ignore_errors=True)
        shutil.copytree(appdir, tree, symlinks=True)
    for name, data in files.items():
        path = tree / name
        assert path.resolve().is_relative_to(tree.resolve()), f"{name} leads out of the copy"
        path.unlink()  # a hard link into the AppDir: never write through it
        with open(path, "xb") as f:
            f.write(data)
        path.chmod(0o755)
    make_image(tree, out)
    shutil.rmtree(tree)
    return out


def newer_appimage(appdir: Path, folder: Path, version: str) -> Path:
    """An AppImage file of the test flavour that calls itself ``version``: the AppDir with the
    app executable's compiled-in version replaced. Building the app a second time with
    another version would cost CI minutes for the same thing."""
    app = "usr/libexec/quorvantis"
    data = (appdir / app).read_bytes()
    current = test_update.CURRENT_VERSION.encode() + b"\0"
    assert len(version) == len(test_update.CURRENT_VERSION), version
    assert data.count(current) >= 1, "the compiled-in version string was not found"
    return packed_variant(appdir, folder / f"Quorvantis-{version}-x86_64.AppImage",
                          {app: data.replace(current, version.encode() + b"\0")})


class SelfUpdateTest(unittest.TestCase):
    def test_the_running_file_installs_a_newer_appimage_and_restarts_into_it(self):
        """The app started from its AppImage file (mounted by the runtime) installs an update
        whose package is itself an AppImage of a newer version: the file is replaced while its
        old image is mounted and in use, and the restart runs the new version."""
        old_file = app_file()
        appdir = harness.paths()["build"] / "packaging" / "AppDir"
        new_version = "1.0.9"
        with harness.Session(server=False) as s:
            d = test_update.Driver(s)
            new_file = newer_appimage(appdir, s.tmp, new_version)
            installed = s.tmp / "apps" / "Quorvantis.AppImage"
            installed.parent.mkdir()
            shutil.copyfile(old_file, installed)
            installed.chmod(0o755)
            mounts = s.tmp / "mounts"
            mounts.mkdir()
            self.addCleanup(lambda: [subprocess.run(["umount", "-l", p], check=False,
                                                    capture_output=True)
                                     for p in mounts_under(s.tmp)])
            runtime_dir = short_runtime_dir(self)
            mark = s.beacon_mark()
            d.app = s.start_app(exe=installed, env={"TMPDIR": str(mounts), "APPIMAGE": None,
                                                    "XDG_RUNTIME_DIR": str(runtime_dir)})
            d.nonce = d.wait_load(mark)["nonce"]
            old_mount = Path(test_appimage.environ(d.app.pid)["APPDIR"])
            self.assertEqual(test_appimage.environ(d.app.pid)["APPIMAGE"], str(installed))

            entry = d.publish_package(new_file.name, new_file.read_bytes(), version=new_version)
            d.publish_manifest("update", test_update.manifest_for(entry, version=new_version))
            result = d.step("install", timeout=300)
            self.assertTrue(result["ok"], result)
            self.assertEqual(result["value"]["update"]["currentVersion"], test_update.CURRENT_VERSION)
            self.assertTrue(installed.read_bytes() == new_file.read_bytes(), "the file was not replaced")
            self.assertEqual(stat.S_IMODE(installed.stat().st_mode), 0o755)
            # The old program still runs from its mount of the old image.
            self.assertIn(str(old_mount), mounts_under(mounts))
            self.assertTrue((old_mount / "AppRun").exists())

            mark = s.beacon_mark()
            old_nonce = d.nonce
            d.send("restart")
            d.nonce = d.wait_load(mark, other_than=old_nonce)["nonce"]
            new_mount = Path(test_appimage.environ(d.app.pid)["APPDIR"])
            self.assertNotEqual(new_mount, old_mount)
            self.assertEqual(os.readlink(f"/proc/{d.app.pid}/exe"),
                             str(new_mount / "usr/libexec/quorvantis"))
            # The old image is let go once its program is gone.
            harness.wait_until(lambda: mounts_under(mounts) == [str(new_mount)], 60,
                               "only the new mount")
            # The page sees the new version: the updater reports it as the running one.
            d.publish_manifest("update", test_update.manifest_for(entry, version="1.1.0"))
            checked = d.step("check")
            self.assertTrue(checked["ok"], checked)
            self.assertEqual(checked["value"]["currentVersion"], new_version)

            d.app.request_close()
            self.assertEqual(d.app.wait_exit(30), 0)
            harness.wait_until(lambda: not mounts_under(mounts), 30, "the unmount")


if __name__ == "__main__":
    unittest.main()
