#!/usr/bin/python3
"""First start to page loaded through the AppImage file, the AppDir and the installed build
(the build's own executable), in one run, and the sizes of the AppDir and the runtime.

Five ways to start, in rounds so that all see the same machine load (each round in an order of
its own):
  plain         the executable on the system's WebKitGTK (the reference);
  relaunch      the AppDir's launcher, which probes and relaunches onto the system's WebKitGTK;
  bundled       the AppDir's launcher on its own engine copy (OLVEX_APPIMAGE_BUNDLED_WEBKIT=1),
                with its helpers redirected into the AppDir;
  file          the AppImage file (the runtime mounts the image, then as relaunch);
  file-bundled  the AppImage file on its own engine copy (then as bundled);
  warm-mount    AppRun inside one mount of the file kept for the whole run (--appimage-mount):
                FUSE reads with the kernel's page cache already warm, which separates the cost
                of reading through FUSE at all from that of a fresh mount's cold cache.
With a second AppImage file of the same AppDir (e.g. its image packed with another
compression), two more ways start it in the same rounds:
  other         that file (as file);
  other-bundled that file on its own engine copy (as file-bundled).
For the files, the CPU time the runtime's FUSE server used until the page loaded is given as
well: it is its reading and decompressing, and it depends much less on the machine's load than
the wall time.
Run it from a build folder's environment, like the end-to-end tests:
    OLVEX_BUILD_DIR=build OLVEX_APP=build/app/quorvantis-e2e \
    OLVEX_DEMO_SERVER=build/demo/olvex-demo-server OLVEX_CERT=build/certs/localhost.pem \
    /usr/bin/python3 bench/appimage/run.py [rounds [other AppImage file]]
Goals: the bundled stack through the AppDir adds at most 300 ms over the plain executable; the
runtime's mount adds at most 100 ms at the median over the AppDir (file - relaunch and
file-bundled - bundled).
"""

import os
import random
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import harness  # noqa: E402
import test_appimage  # noqa: E402
import test_appimage_file  # noqa: E402


def runtime_processes(file: Path) -> set[int]:
    """The processes running the AppImage file's runtime: a start's FUSE server (the runtime
    itself becomes AppRun)."""
    found = set()
    for entry in Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and os.readlink(entry / "exe") == str(file.resolve()):
                found.add(int(entry.name))
        except OSError:
            pass
    return found


def cpu_seconds(pid: int) -> float:
    """User and system CPU time of a process so far (0 when it has ended)."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def one_start(s: harness.Session, exe: Path, env: dict, mounts: Path,
              file: Path) -> tuple[float, float]:
    """Seconds from the start to the page's load, and the CPU seconds the runtime's processes of
    this start (the FUSE server: reading and decompressing the image) used until then."""
    before = runtime_processes(file)
    mark = s.beacon_mark()
    started = time.monotonic()
    app = s.start_app(exe=exe, env=env)
    s.wait_for_beacon(test_appimage.is_load, 60, since=mark)
    elapsed = time.monotonic() - started
    cpu = sum(cpu_seconds(pid) for pid in runtime_processes(file) - before)
    # The app is asked to end and the runtime's server left to unmount, so that no start leaves
    # a mount behind for the next; whatever remains is then killed.
    app.proc.terminate()
    app.proc.wait(30)
    harness.wait_until(lambda: not test_appimage_file.mounts_under(mounts), 30, "the unmount")
    app.terminate()
    return elapsed, cpu


def compression(file: Path) -> str:
    """The compression of the AppImage file's image, from its superblock."""
    with open(file, "rb") as f:
        f.seek(int(subprocess.run([str(file), "--appimage-offset"], capture_output=True,
                                  text=True, check=True).stdout) + 20)
        kind = int.from_bytes(f.read(2), "little")
    return {5: "lz4", 6: "zstd"}.get(kind, f"compression {kind}")


def sizes(appdir: Path):
    files = [p for p in appdir.rglob("*") if p.is_file() and not p.is_symlink()]
    total = sum(p.stat().st_size for p in files)
    groups: dict[str, int] = {}
    for p in files:
        rel = p.relative_to(appdir)
        key = str(rel.parent) if rel.parent.name in ("olvex-gstreamer", "webkit2gtk-4.1") else str(rel)
        groups[key] = groups.get(key, 0) + p.stat().st_size
    return total, sorted(groups.items(), key=lambda kv: -kv[1])


def main() -> int:
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    other = Path(sys.argv[2]).resolve() if len(sys.argv) > 2 else None
    appdir = test_appimage.appdir()
    appimage = test_appimage_file.app_file()
    runtime_file = harness.paths()["build"] / "packaging" / "runtime" / "quorvantis-runtime"
    ways_names = ["plain", "relaunch", "bundled", "file", "file-bundled", "warm-mount", "other",
                  "other-bundled"]
    files = {"file": appimage, "file-bundled": appimage, "other": other, "other-bundled": other}
    times: dict[str, list[float]] = {name: [] for name in ways_names}
    cpus: dict[str, list[float]] = {name: [] for name in ways_names}
    with harness.Session(test_appimage.PAGES) as s:
        image = s.tmp / "Quorvantis.AppImage"
        image.touch()
        runtime = test_appimage.short_runtime_dir(s)
        mounts = s.tmp / "mounts"
        mounts.mkdir()
        common = {"XDG_RUNTIME_DIR": str(runtime), "TMPDIR": str(mounts)}
        bundled = {"OLVEX_APPIMAGE_BUNDLED_WEBKIT": "1"}
        kept = subprocess.Popen([str(appimage), "--appimage-mount"], stdout=subprocess.PIPE,
                                text=True, env={**os.environ, "TMPDIR": str(s.tmp)})
        kept_root = Path(kept.stdout.readline().strip())
        ways = {
            "plain": (harness.paths()["app"], {}),
            "relaunch": (appdir / "AppRun", {"APPIMAGE": str(image), **common}),
            "bundled": (appdir / "AppRun", {"APPIMAGE": str(image), **common, **bundled}),
            "file": (appimage, {"APPIMAGE": None, **common}),
            "file-bundled": (appimage, {"APPIMAGE": None, **common, **bundled}),
            "warm-mount": (kept_root / "AppRun", {"APPIMAGE": str(appimage), **common}),
        }
        if other is not None:
            ways["other"] = (other, {"APPIMAGE": None, **common})
            ways["other-bundled"] = (other, {"APPIMAGE": None, **common, **bundled})
        # Each way keeps its own data folder, as a user's copy keeps its own: the AppImage's
        # menu entry names the file it was started from, and ways that shared one would rewrite
        # it (and run the desktop's database tools in the background) at every start, which a
        # user's repeated starts of one file never do.
        for name, (exe, env) in ways.items():
            data = s.tmp / f"data-{name}"
            data.mkdir()
            env["XDG_DATA_HOME"] = str(data)
        # One unmeasured start of each warms the page cache.
        for name, (exe, env) in ways.items():
            one_start(s, exe, env, mounts, files.get(name, appimage))
        # Each round starts the ways in an order of its own: a way that always followed the same
        # other way inherited what that one left running (an A/A run of one file under two names
        # came out 100 ms apart in fixed order).
        order = random.Random(25)
        for _ in range(rounds):
            names = list(ways)
            order.shuffle(names)
            for name in names:
                exe, env = ways[name]
                elapsed, cpu = one_start(s, exe, env, mounts, files.get(name, appimage))
                times[name].append(elapsed)
                cpus[name].append(cpu)
        kept.send_signal(signal.SIGINT)
        kept.wait(60)
        kept.stdout.close()
    med = {k: statistics.median(v) for k, v in times.items() if v}
    for name in ways:
        print(f"{name:12} median {med[name] * 1000:6.0f} ms over {rounds} starts")
    # Besides the difference of the medians, the median of the differences within each round:
    # the two starts of a round ran within the same round, so a slow phase of the machine that
    # spans the round moves both and drops out.
    for name, reference in (("relaunch", "plain"), ("bundled", "plain"), ("file", "relaunch"),
                            ("file-bundled", "bundled"), ("file", "plain"),
                            ("warm-mount", "relaunch"), ("other", "relaunch"),
                            ("other-bundled", "bundled")):
        if name not in ways:
            continue
        paired = statistics.median(a - b for a, b in zip(times[name], times[reference]))
        print(f"{name} - {reference}: {(med[name] - med[reference]) * 1000:+.0f} ms; "
              f"ratio {med[name] / med[reference]:.2f}; within rounds {paired * 1000:+.0f} ms")
    for name in [name for name in files if name in ways]:
        print(f"{name}: runtime CPU to the load, median {statistics.median(cpus[name]) * 1000:.0f} "
              "ms (the FUSE server's reads and decompression)")
    print("goals: bundled - plain at most +300 ms; file - relaunch and file-bundled - bundled "
          "at most +100 ms")
    print(f"runtime: {runtime_file.stat().st_size / 1e6:.2f} MB; AppImage file: "
          f"{appimage.stat().st_size / 1e6:.1f} MB, {compression(appimage)}")
    if other is not None:
        print(f"other AppImage file: {other.stat().st_size / 1e6:.1f} MB, {compression(other)}")
    total, groups = sizes(appdir)
    print(f"AppDir size: {total / 1e6:.1f} MB in {appdir}")
    for name, size in groups[:8]:
        print(f"  {size / 1e6:6.1f} MB  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
