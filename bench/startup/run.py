#!/usr/bin/python3
"""Start-up benchmark: the app against the WebKitGTK floor.

Runs the floor (bench_startup_floor: one window, one web view, the URL) and the app in
turn, interleaved, on the start page in bench/startup/site, in one private desktop (Xvfb, session bus, loopback HTTPS server; the
e2e harness). For each run it measures

  * launch -> page loaded: from just before the process starts until the demo page's
    "load" beacon reaches the server, and
  * PSS summed over the whole process tree (UI, web and network processes) 2 s after load,

then prints the medians and the ratios app / floor.

    bench/startup/run.py [--runs 7] [--build DIR] [--app EXE] [--floor EXE] [--dmabuf]

Use a Release build for figures that mean something; the paths default to the build
folder given by --build (or OLVEX_BUILD_DIR).
"""

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))
import harness  # noqa: E402


def one_run(session: harness.Session, exe: Path, args: list[str]) -> tuple[float, int]:
    mark = session.beacon_mark()
    started = time.monotonic()
    app = session.start_app(args, exe=exe)

    def loaded():
        if not app.alive():
            raise RuntimeError(f"{exe.name} ended early: {app.stderr()[-2000:]}")
        return any(b.get("event") == "load" and not b.get("frame") for b in session.beacons(mark)
                   if isinstance(b, dict))

    harness.wait_until(loaded, 120, f"{exe.name} to load the page", interval=0.005)
    load_s = time.monotonic() - started
    time.sleep(2)
    pss = app.pss_kib()
    tree = app.processes()
    app.terminate()
    harness.wait_until(lambda: not any(os.path.exists(f"/proc/{p.pid}") for p in tree), 30,
                       "the process tree to end")
    return load_s, pss


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--build", type=Path, default=Path(os.environ.get("OLVEX_BUILD_DIR", SOURCE / "build")))
    parser.add_argument("--app", type=Path)
    parser.add_argument("--floor", type=Path)
    parser.add_argument("--dmabuf", action="store_true",
                        help="leave the DMA-BUF renderer on (default: WEBKIT_DISABLE_DMABUF_RENDERER=1)")
    args = parser.parse_args()
    if args.runs < 5:
        parser.error("--runs must be at least 5")
    os.environ.setdefault("OLVEX_BUILD_DIR", str(args.build.resolve()))
    args.build = args.build.resolve()
    app_exe = (args.app or args.build / "app" / "quorvantis-e2e").resolve()
    floor_exe = (args.floor or args.build / "bench" / "startup" / "bench_startup_floor").resolve()
    for exe in (app_exe, floor_exe, harness.paths()["server"]):
        if not exe.exists():
            parser.error(f"not built: {exe}")

    results = {"floor": [], "app": []}
    site = Path(__file__).resolve().parent / "site"
    with harness.Session(site, dmabuf=args.dmabuf) as session:
        cert = str(session.paths["cert"])
        candidates = {
            "floor": (floor_exe, [session.origin + "/", cert]),
            "app": (app_exe, []),
        }
        # One warm-up of each fills the page cache of the libraries, then the runs alternate.
        for name, (exe, argv) in candidates.items():
            one_run(session, exe, argv)
        for i in range(args.runs):
            order = ("floor", "app") if i % 2 == 0 else ("app", "floor")
            for name in order:
                exe, argv = candidates[name]
                load_s, pss = one_run(session, exe, argv)
                results[name].append((load_s, pss))
                print(f"run {i + 1} {name:5}: load {load_s * 1000:7.1f} ms   PSS {pss / 1024:7.1f} MiB",
                      flush=True)

    med = {name: (statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs))
           for name, runs in results.items()}
    print()
    print(f"{'':8}{'launch->load (ms)':>20}{'PSS tree (MiB)':>18}")
    for name in ("floor", "app"):
        print(f"{name:8}{med[name][0] * 1000:20.1f}{med[name][1] / 1024:18.1f}")
    print()
    print(f"load ratio app/floor: {med['app'][0] / med['floor'][0]:.3f}   (goal <= 1.05)")
    print(f"PSS  ratio app/floor: {med['app'][1] / med['floor'][1]:.3f}   "
          f"difference {(med['app'][1] - med['floor'][1]) * 1024 / 1e6:+.1f} MB   (goal <= +10 MB)")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
