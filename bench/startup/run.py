#!/usr/bin/python3
"""Start-up benchmark: the app against the WebKitGTK floor.

Runs the floor (bench_startup_floor: one window, one web view, the URL) and the app in
turn, interleaved, on the start page in bench/startup/site, in one private desktop (Xvfb, session bus, loopback HTTPS server; the
e2e harness). For each run it measures

  * launch -> page loaded: from just before the process starts until the demo page's
    "load" beacon reaches the server,
  * PSS summed over the whole process tree (UI, web and network processes) 2 s after load,
    and its USS (private pages), which does not move with what else runs on the machine,
  * CPU to load: user + system time of the process tree when the load beacon arrives, and
  * CPU after load: what the process tree spends in the 10 s after that,

then prints the medians and the ratios app / floor (goals: load <= 1.00, PSS <= +5 MB,
CPU to load <= 1.05, CPU after load <= 1.10), and per process kind where the CPU time and
the private memory went. The floor runs with the engine's sandbox on (--sandbox), as the app
does where bwrap works.

    bench/startup/run.py [--runs 7] [--build DIR] [--app EXE] [--floor EXE] [--other EXE ...] [--dmabuf]
    bench/startup/run.py --sandbox [--runs 7] ...
    bench/startup/run.py --timeline [--runs 7] ...

With --sandbox, the floor and the app each run with the engine's sandbox on and off, in the
same rounds: "floor" and "app" with it on, "floor-nosb" and "app-nosb" without it. The app has
no switch of its own, so "app-nosb" meets a host without bwrap: /usr/bin/bwrap is an empty
file in a mount namespace of its own (and the app writes its one line). All four start through
the same `unshare --mount` wrapper, so its few milliseconds weigh on each alike. Besides the
ratios to the floor, it prints what the sandbox costs each program (on / off).

With --other, a second build of the app (for example the one before a change) is measured in
the same rounds, so that a change is compared within one run rather than across two; it must
accept the same loopback certificate (copy build/certs before building it). --other may be
given more than once; the builds are named other, other2, ... in the tables.

With --timeline it measures instead when each program reaches the steps of its start-up: its
executable loaded (for the app, the launcher and then the app), the web view's load call and
its return, the engine's network and web processes started and loaded, the page's own requests
as they reach the server (the document, its style sheet and script, the load beacon), and the
page's load. Both programs get the same preloaded marks library (bench_startup_marks.so); the
medians of the interleaved runs are printed in ms from the launch, with the UI process's CPU
time at the load call.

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


CPU_AFTER_S = 10
PSS_AT_S = 2


def tree_cpu_s(app) -> dict[str, float]:
    """User + system CPU seconds used so far by the live processes of the app's tree, by
    kind: "ui" (the started process) and WebKit's helpers by name."""
    ticks = os.sysconf("SC_CLK_TCK")
    out: dict[str, float] = {}
    for proc in app.processes():
        try:
            text = Path(f"/proc/{proc.pid}/stat").read_text()
        except OSError:
            continue
        fields = text[text.rfind(")") + 2:].split()
        kind = "ui" if proc.pid == app.pid else proc.name
        out[kind] = out.get(kind, 0.0) + (int(fields[11]) + int(fields[12])) / ticks
    return out


def memory_kib(pid: int) -> tuple[int, int]:
    """(PSS, USS) of one process in KiB. The USS (private pages only) does not depend on how
    many other programs on the machine map the same libraries, which the PSS does."""
    try:
        text = Path(f"/proc/{pid}/smaps_rollup").read_text()
    except OSError:
        return 0, 0
    values = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
            values[parts[0][:-1]] = int(parts[1])
    return values.get("Pss", 0), values.get("Private_Clean", 0) + values.get("Private_Dirty", 0)


def memory_by_kind(app) -> dict[str, tuple[int, int]]:
    out: dict[str, tuple[int, int]] = {}
    for proc in app.processes():
        kind = "ui" if proc.pid == app.pid else proc.name
        pss, uss = memory_kib(proc.pid)
        old = out.get(kind, (0, 0))
        out[kind] = (old[0] + pss, old[1] + uss)
    return out


def wait_for_load(session: harness.Session, app, exe: Path, mark) -> None:
    """Waits until the page's "load" beacon after `mark` reaches the server."""
    def loaded():
        if not app.alive():
            raise RuntimeError(f"{exe.name} ended early: {app.stderr()[-2000:]}")
        return any(b.get("event") == "load" and not b.get("frame") for b in session.beacons(mark)
                   if isinstance(b, dict))

    harness.wait_until(loaded, 120, f"{exe.name} to load the page", interval=0.005)


def stop_tree(app) -> None:
    """Ends the started process and waits until its whole tree is gone."""
    tree = app.processes()
    app.terminate()
    harness.wait_until(lambda: not any(os.path.exists(f"/proc/{p.pid}") for p in tree), 30,
                       "the process tree to end")


def one_run(session: harness.Session, exe: Path, args: list[str]) -> tuple[float, int, float, float, dict, int]:
    mark = session.beacon_mark()
    started = time.monotonic()
    app = session.start_app(args, exe=exe)
    wait_for_load(session, app, exe, mark)
    load_s = time.monotonic() - started
    cpu_load = tree_cpu_s(app)
    time.sleep(PSS_AT_S)
    memory = memory_by_kind(app)
    pss = sum(m[0] for m in memory.values())
    uss = sum(m[1] for m in memory.values())
    time.sleep(CPU_AFTER_S - PSS_AT_S)
    cpu_end = tree_cpu_s(app)
    # Per process kind, for the note on where the time and the memory went.
    kinds = {kind: (cpu_load.get(kind, 0.0), cpu_end.get(kind, 0.0) - cpu_load.get(kind, 0.0),
                    memory.get(kind, (0, 0))[1]) for kind in set(cpu_load) | set(cpu_end) | set(memory)}
    stop_tree(app)
    return load_s, pss, sum(cpu_load.values()), sum(cpu_end.values()) - sum(cpu_load.values()), kinds, uss


TIMELINE_STEPS = ("launcher loaded", "ui loaded", "load call", "network spawned", "web spawned",
                  "load return", "network loaded", "web loaded", "document requested",
                  "style requested", "script requested", "beacon arrived", "page loaded")

# The bench page's requests, by path, as the server logs their arrival. They split the time
# from the web process's start to the page's load into the engine's own start, the network
# round trips and the page's work.
PAGE_REQUESTS = {"/": "document requested", "/style.css": "style requested",
                 "/page.js": "script requested", "/__beacon": "beacon arrived"}


def timeline_run(session: harness.Session, exe: Path, args: list[str], marks_lib: Path,
                 marks: Path) -> dict[str, float]:
    """One start with the marks library preloaded: ms from the launch to each step, and the
    UI process's CPU ms at its load call ("ui cpu at load call")."""
    marks.unlink(missing_ok=True)
    mark = session.beacon_mark()
    requests_before = len(session.requests())
    session.env["LD_PRELOAD"] = str(marks_lib)
    session.env["OLVEX_BENCH_MARKS"] = str(marks)
    try:
        started = time.clock_gettime(time.CLOCK_BOOTTIME) * 1000
        app = session.start_app(args, exe=exe)
    finally:
        session.env.pop("LD_PRELOAD", None)
        session.env.pop("OLVEX_BENCH_MARKS", None)
    wait_for_load(session, app, exe, mark)
    page_loaded = time.clock_gettime(time.CLOCK_BOOTTIME) * 1000
    stop_tree(app)
    lines = [line.split() for line in marks.read_text().splitlines()]
    entries = [(int(pid), name, step, float(wall), float(cpu))
               for pid, name, step, wall, cpu in (line for line in lines if len(line) == 5)]
    steps: dict[str, float] = {"page loaded": page_loaded - started}
    for request in session.requests()[requests_before:]:
        step = PAGE_REQUESTS.get(request.get("path"))
        if step and step not in steps and "t" in request:
            steps[step] = request["t"] - started
    ui = next((e for e in entries if e[2] == "load-call"), None)
    if ui is None:
        raise RuntimeError(f"{exe.name}: no load call was marked")
    # The launcher replaces itself with the app, so both are loaded under the UI's pid: the
    # last of them is the UI process's own.
    own = [e for e in entries if e[0] == ui[0] and e[2] == "loaded"]
    if len(own) > 1:
        steps["launcher loaded"] = own[0][3] - started
    if own:
        steps["ui loaded"] = own[-1][3] - started
    steps["load call"] = ui[3] - started
    steps["ui cpu at load call"] = ui[4]
    for e in entries:
        if e[0] == ui[0] and e[2] == "load-return":
            steps["load return"] = e[3] - started
            break
    for kind, step in (("network spawned", "spawn-WebKitNetworkProcess"),
                       ("web spawned", "spawn-WebKitWebProcess")):
        times = [e[3] for e in entries if e[0] == ui[0] and e[2] == step]
        if times:
            steps[kind] = min(times) - started
    for kind, name in (("network loaded", "WebKitNetworkPr"), ("web loaded", "WebKitWebProces")):
        times = [e[3] for e in entries if e[1] == name and e[2] == "loaded"]
        if times:
            steps[kind] = min(times) - started
    return steps


def round_order(names: list[str], i: int) -> list[str]:
    """The order of round i: each program in turn goes first, so that none always starts on
    the machine that the one before it warmed."""
    k = i % len(names)
    return names[k:] + names[:k]


def timeline(session: harness.Session, candidates: dict, runs: int, marks_lib: Path) -> None:
    marks = session.home / "startup-marks.txt"
    names = list(candidates)
    results: dict[str, list[dict[str, float]]] = {name: [] for name in names}
    for name, (exe, argv) in candidates.items():
        timeline_run(session, exe, argv, marks_lib, marks)
    for i in range(runs):
        for name in round_order(names, i):
            exe, argv = candidates[name]
            results[name].append(timeline_run(session, exe, argv, marks_lib, marks))
    apps = names[1:]
    print(f"{runs} interleaved runs, medians in ms from the launch")
    print(f"{'':22}" + "".join(f"{name:>10}" for name in names)
          + "".join(f"{name + ' - floor':>16}" for name in apps))
    for step in (*TIMELINE_STEPS, "ui cpu at load call"):
        values = {name: [r[step] for r in runs if step in r] for name, runs in results.items()}
        med = {name: statistics.median(v) if v else None for name, v in values.items()}
        cells = [f"{med[name]:10.1f}" if med[name] is not None else f"{'-':>10}" for name in names]
        diffs = [f"{med[name] - med['floor']:+16.1f}"
                 if med[name] is not None and med["floor"] is not None else f"{'':16}"
                 for name in apps]
        print(f"{step:22}{''.join(cells)}{''.join(diffs)}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--build", type=Path, default=Path(os.environ.get("OLVEX_BUILD_DIR", SOURCE / "build")))
    parser.add_argument("--app", type=Path)
    parser.add_argument("--floor", type=Path)
    parser.add_argument("--other", type=Path, action="append", default=[],
                        help="another build of the app, measured in the same rounds as 'other' "
                             "(given again: 'other2', ...)")
    parser.add_argument("--timeline", action="store_true",
                        help="measure when each program reaches the steps of its start-up")
    parser.add_argument("--dmabuf", action="store_true",
                        help="leave the DMA-BUF renderer on (default: WEBKIT_DISABLE_DMABUF_RENDERER=1)")
    parser.add_argument("--sandbox", action="store_true",
                        help="measure the floor and the app each with the engine's sandbox on and off")
    args = parser.parse_args()
    if args.runs < 5:
        parser.error("--runs must be at least 5")
    if args.sandbox and (args.other or args.timeline):
        parser.error("--sandbox measures the app and the floor only")
    os.environ.setdefault("OLVEX_BUILD_DIR", str(args.build.resolve()))
    args.build = args.build.resolve()
    app_exe = (args.app or args.build / "app" / "quorvantis-e2e").resolve()
    floor_exe = (args.floor or args.build / "bench" / "startup" / "bench_startup_floor").resolve()
    other_exes = [other.resolve() for other in args.other]
    for exe in (app_exe, floor_exe, harness.paths()["server"], *other_exes):
        if not exe.exists():
            parser.error(f"not built: {exe}")

    site = Path(__file__).resolve().parent / "site"
    with harness.Session(site, dmabuf=args.dmabuf) as session:
        cert = str(session.paths["cert"])
        candidates = {
            "floor": (floor_exe, ["--sandbox", session.origin + "/", cert]),
            "app": (app_exe, []),
        }
        for i, other_exe in enumerate(other_exes):
            candidates["other" if i == 0 else f"other{i + 1}"] = (other_exe, [])
        # Pairs (name, reference) whose ratios are printed.
        pairs = [(name, "floor") for name in candidates if name != "floor"]
        if args.sandbox:
            candidates = sandbox_candidates(session, floor_exe, app_exe, cert)
            pairs = [("app", "floor"), ("app-nosb", "floor-nosb"),
                     ("floor", "floor-nosb"), ("app", "app-nosb")]
        names = list(candidates)
        results: dict[str, list] = {name: [] for name in names}
        if args.timeline:
            marks_lib = args.build / "bench" / "startup" / "bench_startup_marks.so"
            if not marks_lib.exists():
                parser.error(f"not built: {marks_lib}")
            timeline(session, candidates, args.runs, marks_lib)
            return 0
        # One warm-up of each fills the page cache of the libraries, then the runs alternate.
        for name, (exe, argv) in candidates.items():
            one_run(session, exe, argv)
        for i in range(args.runs):
            for name in round_order(names, i):
                exe, argv = candidates[name]
                result = one_run(session, exe, argv)
                results[name].append(result)
                load_s, pss, cpu_load, cpu_after, _, uss = result
                print(f"run {i + 1} {name:5}: load {load_s * 1000:7.1f} ms   PSS {pss / 1024:7.1f} MiB   "
                      f"USS {uss / 1024:6.1f} MiB   "
                      f"CPU to load {cpu_load * 1000:6.0f} ms   after {cpu_after * 1000:6.0f} ms", flush=True)

    med = {name: [statistics.median(r[i] for r in runs) for i in range(4)] for name, runs in results.items()}
    print()
    print(f"{args.runs} interleaved runs, medians")
    print(f"{'':8}{'launch->load (ms)':>20}{'PSS tree (MB)':>16}{'CPU to load (ms)':>19}"
          f"{f'CPU {CPU_AFTER_S} s after (ms)':>24}")
    for name in names:
        m = med[name]
        print(f"{name:8}{m[0] * 1000:20.1f}{m[1] * 1024 / 1e6:16.1f}{m[2] * 1000:19.0f}{m[3] * 1000:24.0f}")
    print()
    print("by process (medians): CPU to load / CPU after / USS")
    for name in names:
        kinds = sorted({k for r in results[name] for k in r[4]})
        parts = []
        for kind in kinds:
            values = [r[4].get(kind, (0.0, 0.0, 0)) for r in results[name]]
            parts.append(f"{kind} {statistics.median(v[0] for v in values) * 1000:.0f} / "
                         f"{statistics.median(v[1] for v in values) * 1000:.0f} ms / "
                         f"{statistics.median(v[2] for v in values) * 1024 / 1e6:.1f} MB")
        print(f"  {name:6} " + ";  ".join(parts))
    uss = {name: statistics.median(r[5] for r in runs) for name, runs in results.items()}
    for name, ref in pairs:
        app = med[name]
        floor = med[ref]
        # The goals are the app's against the floor; the other pairs show what the sandbox costs.
        goal = ref.startswith("floor") and name.startswith("app")
        print()
        print(f"load ratio {name}/{ref}:          {app[0] / floor[0]:.3f}" + ("   (goal <= 1.00)" if goal else ""))
        print(f"PSS difference {name} - {ref}:    {(app[1] - floor[1]) * 1024 / 1e6:+.1f} MB" + ("   (goal <= +5 MB)" if goal else ""))
        print(f"USS difference {name} - {ref}:    {(uss[name] - uss[ref]) * 1024 / 1e6:+.1f} MB   "
              f"({ref} {uss[ref] * 1024 / 1e6:.1f} MB; private memory, independent of other programs)")
        print(f"CPU to load ratio {name}/{ref}:   {app[2] / floor[2]:.3f}" + ("   (goal <= 1.05)" if goal else ""))
        print(f"CPU after load ratio {name}/{ref}: {app[3] / max(floor[3], 1e-9):.3f}" + ("   (goal <= 1.10)" if goal else ""))
    return 0


def sandbox_candidates(session: harness.Session, floor_exe: Path, app_exe: Path, cert: str) -> dict:
    """The floor and the app with the engine's sandbox on and off, each started through the same
    mount-namespace wrapper. Without the sandbox, /usr/bin/bwrap is an empty file in the
    namespace, as on a host without bubblewrap: the floor is simply not asked for the sandbox,
    and the app finds bwrap missing."""
    empty = session.tmp / "no-bwrap"
    empty.touch()
    empty.chmod(0o644)

    def wrapped(hide_bwrap: bool, exe: Path, argv: list[str]) -> tuple:
        mount = f'mount --bind "{empty}" /usr/bin/bwrap && ' if hide_bwrap else ""
        return (Path("/usr/bin/unshare"),
                ["--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                 mount + 'exec "$0" "$@"', str(exe), *argv])

    page = [session.origin + "/", cert]
    return {
        "floor": wrapped(False, floor_exe, ["--sandbox", *page]),
        "floor-nosb": wrapped(True, floor_exe, page),
        "app": wrapped(False, app_exe, []),
        "app-nosb": wrapped(True, app_exe, []),
    }


if __name__ == "__main__":
    raise SystemExit(main())
