#!/usr/bin/python3
"""What a start maps of the bundled libraries, recorded once and given to the runtime.

    start_profile.py apply APPDIR PROFILE
        adds to each line of APPDIR/usr/lib/olvex-start-files whose file PROFILE knows (by its
        ELF build id) a tab and the byte ranges that the recorded start mapped of it; the
        runtime then reads ahead only those parts (packaging/README.md, "The runtime").
    start_profile.py record APPDIR PROFILE [STARTS]
        starts APPDIR's app on its own engine copy under a private X server (the end-to-end
        tests' harness, so the build's environment variables must be set as for those tests),
        waits for the page to load, reads from /proc/PID/pagemap which pages of the AppDir's
        files the app's processes have mapped, and writes PROFILE (the union of STARTS starts,
        2 by default).

The profile is keyed by build id, so that it applies to the same library in any build and
never to another one: when Debian updates a library, that library is read ahead by its
segments until the profile is recorded again, which costs start time and nothing else.
"""

import os
import struct
import sys
import time
from pathlib import Path

LIST = Path("usr/lib/olvex-start-files")
PAGE = 4096
# Unmapped holes smaller than this are recorded as mapped: the runtime reads whole blocks of
# 128 KiB anyway, and fewer ranges keep the list short.
JOIN_GAP = 64 << 10


def build_id(path: Path) -> str | None:
    """The GNU build id of a 64-bit little-endian ELF file, or None."""
    try:
        with path.open("rb") as f:
            header = f.read(64)
            if len(header) < 64 or header[:4] != b"\x7fELF" or header[4] != 2 or header[5] != 1:
                return None
            phoff, = struct.unpack_from("<Q", header, 32)
            phentsize, phnum = struct.unpack_from("<HH", header, 54)
            f.seek(phoff)
            table = f.read(phentsize * phnum)
            for i in range(phnum):
                kind, _, offset, _, _, filesz = struct.unpack_from("<IIQQQQ", table, i * phentsize)
                if kind != 4:  # PT_NOTE
                    continue
                f.seek(offset)
                notes = f.read(filesz)
                at = 0
                while at + 12 <= len(notes):
                    namesz, descsz, note_type = struct.unpack_from("<III", notes, at)
                    name_at = at + 12
                    desc_at = name_at + (namesz + 3) // 4 * 4
                    if note_type == 3 and notes[name_at:name_at + namesz] == b"GNU\0":
                        return notes[desc_at:desc_at + descsz].hex()
                    at = desc_at + (descsz + 3) // 4 * 4
    except OSError:
        return None
    return None


def read_profile(path: Path) -> dict[str, str]:
    """Build id -> ranges text, from a profile file."""
    profile = {}
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        fields = line.split()
        if len(fields) != 3 or not parse_ranges(fields[2]):
            raise SystemExit(f"{path}:{number}: expected 'BUILD-ID PATH START-END,...'")
        profile[fields[0]] = fields[2]
    return profile


def parse_ranges(text: str) -> list[tuple[int, int]]:
    """The ranges of a profile line, or [] when they are malformed (as the runtime reads them:
    ascending, not overlapping, none empty)."""
    ranges = []
    for part in text.split(","):
        bounds = part.split("-")
        if len(bounds) != 2 or not all(b.isdigit() for b in bounds):
            return []
        start, end = int(bounds[0]), int(bounds[1])
        if end <= start or (ranges and start < ranges[-1][1]):
            return []
        ranges.append((start, end))
    return ranges


def apply(appdir: Path, profile_path: Path) -> int:
    profile = read_profile(profile_path)
    list_path = appdir / LIST
    lines = []
    listed = known = 0
    for line in list_path.read_text().splitlines():
        path = line.split("\t", 1)[0]
        if path.startswith("[") or not path:
            lines.append(path)
            continue
        listed += 1
        ranges = profile.get(build_id(appdir / path) or "")
        if ranges:
            known += 1
            lines.append(f"{path}\t{ranges}")
        else:
            lines.append(path)
    list_path.write_text("\n".join(lines) + "\n")
    print(f"start profile: {known} of {listed} listed files recorded"
          f" (the others are read ahead by their segments)")
    return 0


def process_tree(pid: int) -> list[int]:
    found = [pid]
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            children = (task / "children").read_text().split()
        except OSError:
            continue
        for child in children:
            found += process_tree(int(child))
    return found


def mapped_pages(pids: list[int], appdir: Path) -> dict[str, set[int]]:
    """Pages (by index in the file) of the AppDir's files that the processes have mapped and
    present, per path relative to the AppDir. Files are known by device and inode: the web
    process runs in a sandbox and maps the engine's helpers through the app's helper link."""
    files = {}
    for path in appdir.rglob("*"):
        if path.is_file() and not path.is_symlink():
            st = path.stat()
            files[(os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)] = \
                str(path.relative_to(appdir))
    pages: dict[str, set[int]] = {}
    for pid in pids:
        try:
            maps = Path(f"/proc/{pid}/maps").read_text().splitlines()
            pagemap = open(f"/proc/{pid}/pagemap", "rb")
        except OSError:
            continue  # the process has ended meanwhile
        with pagemap:
            for line in maps:
                fields = line.split(None, 5)
                if len(fields) < 6:
                    continue
                major, minor = (int(x, 16) for x in fields[3].split(":"))
                path = files.get((major, minor, int(fields[4])))
                if path is None:
                    continue
                low, high = (int(x, 16) for x in fields[0].split("-"))
                first_page = int(fields[2], 16) // PAGE
                count = (high - low) // PAGE
                pagemap.seek(low // PAGE * 8)
                entries = pagemap.read(count * 8)
                used = pages.setdefault(path, set())
                for i in range(len(entries) // 8):
                    if struct.unpack_from("<Q", entries, i * 8)[0] >> 63:
                        used.add(first_page + i)
    return pages


def ranges_text(pages: set[int]) -> str:
    ranges: list[list[int]] = []
    for page in sorted(pages):
        start, end = page * PAGE, (page + 1) * PAGE
        if ranges and start - ranges[-1][1] < JOIN_GAP:
            ranges[-1][1] = end
        else:
            ranges.append([start, end])
    return ",".join(f"{a}-{b}" for a, b in ranges)


def record(appdir: Path, profile_path: Path, starts: int) -> int:
    root = Path(__file__).resolve().parents[1]
    sys.path.insert(0, str(root / "tests" / "e2e"))
    import harness  # noqa: E402 (the end-to-end tests' private X server and page)
    import test_appimage  # noqa: E402

    appdir = appdir.resolve()
    pages: dict[str, set[int]] = {}
    for _ in range(starts):
        with harness.Session(test_appimage.PAGES) as session:
            mark = session.beacon_mark()
            app = session.start_app(exe=appdir / "AppRun",
                                    env={"OLVEX_APPIMAGE_BUNDLED_WEBKIT": "1"})
            session.wait_for_beacon(test_appimage.is_load, 120, since=mark)
            # The first paint follows the load event; what it maps belongs to the start.
            time.sleep(1)
            for path, used in mapped_pages(process_tree(app.pid), appdir).items():
                pages.setdefault(path, set()).update(used)
            app.request_close()
            app.wait_exit(30)
    lines = ["# What a start of the app on its own engine copy maps of each library, by the",
             "# library's build id: byte ranges of the file. Written by",
             "# packaging/start_profile.py record; read when the AppDir is laid out.",
             "# BUILD-ID PATH-IN-THE-APPDIR START-END,START-END,..."]
    total = 0
    for path in sorted(pages):
        identity = build_id(appdir / path)
        if identity is None or not pages[path]:
            continue
        lines.append(f"{identity} {path} {ranges_text(pages[path])}")
        total += len(pages[path]) * PAGE
    profile_path.write_text("\n".join(lines) + "\n")
    print(f"start profile: {len(lines) - 4} files, {total / 1e6:.1f} MB mapped")
    return 0


def main() -> int:
    if len(sys.argv) >= 4 and sys.argv[1] == "apply" and len(sys.argv) == 4:
        return apply(Path(sys.argv[2]), Path(sys.argv[3]))
    if len(sys.argv) in (4, 5) and sys.argv[1] == "record":
        return record(Path(sys.argv[2]), Path(sys.argv[3]),
                      int(sys.argv[4]) if len(sys.argv) == 5 else 2)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
