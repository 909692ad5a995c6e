#!/usr/bin/python3
"""Start-up benchmark: the app against the WebKitGTK floor.

Runs the floor (bench_startup_floor: one window, one web view, the URL) and the app in
turn, interleaved, in one private desktop (Xvfb, session bus with the accessibility bus,
loopback HTTPS server; the e2e harness), on two pages: the start page in bench/startup/site
("start") and a small data-heavy web app in bench/startup/data-site ("data": a table of 150
rows, cards with sparklines and an image, built by script at load). Each page is measured with
both of the engine's renderers: its default ("dmabuf") and the one without DMA-BUF
("nodmabuf", WEBKIT_DISABLE_DMABUF_RENDERER=1). Within a round every program meets every page
with every renderer. For each run it measures

  * launch -> page loaded: from just before the process starts until the demo page's
    "load" beacon reaches the server,
  * PSS summed over the whole process tree (UI, web and network processes) 2 s after load,
    and its USS (private pages), which does not move with what else runs on the machine,
  * CPU to load: user + system time of the process tree when the load beacon arrives, and
  * CPU after load: what the process tree spends in the 10 s after that,

then prints, per page and renderer, the medians and the ratios app / floor (goals: load <=
1.00, PSS <= +5 MB, CPU to load <= 1.05, CPU after load <= 1.10, for the whole tree and for
the web process alone), per process kind (UI, web, network) where the CPU time and the private
memory went, and the web process's CPU after load by thread (/proc/<pid>/task/*/stat). The floor runs with the engine's sandbox on (--sandbox), as the app
does where bwrap works.

    bench/startup/run.py [--runs 7] [--build DIR] [--app EXE] [--floor EXE] [--other EXE ...]
                         [--pages start,data] [--renderer both|dmabuf|nodmabuf] [--no-a11y]
                         [--set PROGRAM:NAME=VALUE ...] [--perf DIR]
    bench/startup/run.py --frames [--runs 7] ...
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

--set gives one program an environment variable of its own (an empty value removes it), to
try the programs' differences one at a time: "--set floor:NO_AT_BRIDGE=1". --perf DIR adds, after
the rounds, one run of each program per page and renderer whose web process is profiled (perf
record -g) over the first 3 s after load; `perf report -i DIR/<page>-<renderer>-<program>.data`
shows where the time went.

With --frames it measures instead how smoothly each program draws with each renderer: the page in
bench/startup/frames-site runs a CSS animation for 3 s and then scrolls for 3 s, times its frames
with requestAnimationFrame and reports them (frames, median, 95th percentile and longest
interval, intervals longer than two frames at 60 Hz), with the web process's CPU over that time.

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
import dataclasses
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))
import harness  # noqa: E402


CPU_AFTER_S = 10
PSS_AT_S = 2
PERF_S = 3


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


def web_threads_cpu_s(app) -> dict[str, float]:
    """User + system CPU seconds used so far by the threads of the web processes, summed by
    thread name (the engine names its threads: the main thread, the compositor, the painting
    workers, the garbage collector, ...)."""
    ticks = os.sysconf("SC_CLK_TCK")
    out: dict[str, float] = {}
    for proc in app.processes():
        if proc.pid == app.pid or not proc.name.startswith("WebKitWebProces"):
            continue
        try:
            tasks = list(Path(f"/proc/{proc.pid}/task").iterdir())
        except OSError:
            continue
        for task in tasks:
            try:
                text = (task / "stat").read_text()
            except OSError:
                continue
            name = text[text.find("(") + 1:text.rfind(")")]
            fields = text[text.rfind(")") + 2:].split()
            out[name] = out.get(name, 0.0) + (int(fields[11]) + int(fields[12])) / ticks
    return out


def load_mark(session: harness.Session) -> tuple[int, int]:
    return session.beacon_mark(), len(session.requests())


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


def wait_for_load(session: harness.Session, app, exe: Path, mark: tuple[int, int]) -> None:
    """Waits until the page's "load" beacon after `mark` (from `load_mark`) reaches the server:
    the start page posts it to /__beacon, the data page asks for /beacon?...&ev=load."""
    beacons_before, requests_before = mark

    def loaded():
        if not app.alive():
            raise RuntimeError(f"{exe.name} ended early: {app.stderr()[-2000:]}")
        if any(b.get("event") == "load" and not b.get("frame") for b in session.beacons(beacons_before)
               if isinstance(b, dict)):
            return True
        return any(r.get("path") == "/beacon" and "ev=load" in r.get("query", "")
                   for r in session.requests()[requests_before:])

    harness.wait_until(loaded, 120, f"{exe.name} to load the page", interval=0.005)


def stop_tree(app) -> None:
    """Ends the started process and waits until its whole tree is gone."""
    tree = app.processes()
    app.terminate()
    harness.wait_until(lambda: not any(os.path.exists(f"/proc/{p.pid}") for p in tree), 30,
                       "the process tree to end")


@dataclasses.dataclass
class Run:
    load_s: float
    pss: int
    uss: int
    cpu_load: float
    cpu_after: float
    # Per process kind ("ui", "WebKitWebProces", "WebKitNetworkP"): (CPU to load, CPU after, USS).
    kinds: dict
    # Per thread name of the web process: CPU seconds in the time after load.
    threads: dict


def one_run(session: harness.Session, exe: Path, args: list[str], env: dict | None = None,
            perf: Path | None = None) -> Run:
    """One start, measured. With `perf`, the web process is also profiled (perf record, call
    graphs) over the first PERF_S seconds after the load, into that file; its CPU figures then
    include perf's own overhead, so such runs are for finding where the time goes, not ratios."""
    mark = load_mark(session)
    started = time.monotonic()
    app = session.start_app(args, exe=exe, env=env)
    wait_for_load(session, app, exe, mark)
    load_s = time.monotonic() - started
    cpu_load = tree_cpu_s(app)
    threads_load = web_threads_cpu_s(app)
    if perf is not None:
        web = app.web_process()
        subprocess.run(["perf", "record", "-q", "-g", "-o", str(perf), "-p", str(web.pid),
                        "--", "sleep", str(PERF_S)], check=False, stdout=subprocess.DEVNULL)
        time.sleep(max(0.0, PSS_AT_S - (time.monotonic() - started - load_s)))
    else:
        time.sleep(PSS_AT_S)
    memory = memory_by_kind(app)
    pss = sum(m[0] for m in memory.values())
    uss = sum(m[1] for m in memory.values())
    time.sleep(max(0.0, CPU_AFTER_S - (time.monotonic() - started - load_s)))
    cpu_end = tree_cpu_s(app)
    threads_end = web_threads_cpu_s(app)
    # Per process kind, for the note on where the time and the memory went.
    kinds = {kind: (cpu_load.get(kind, 0.0), cpu_end.get(kind, 0.0) - cpu_load.get(kind, 0.0),
                    memory.get(kind, (0, 0))[1]) for kind in set(cpu_load) | set(cpu_end) | set(memory)}
    threads = {name: threads_end.get(name, 0.0) - threads_load.get(name, 0.0)
               for name in set(threads_load) | set(threads_end)}
    stop_tree(app)
    return Run(load_s, pss, uss, sum(cpu_load.values()),
               sum(cpu_end.values()) - sum(cpu_load.values()), kinds, threads)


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
    mark = load_mark(session)
    requests_before = mark[1]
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
    parser.add_argument("--pages", default="start,data",
                        help="the pages, comma-separated: start (the bench's own) and data "
                             "(a data-heavy web app); default both")
    parser.add_argument("--renderer", choices=("both", "nodmabuf", "dmabuf"), default="both",
                        help="measure with the engine's default renderer (dmabuf), without DMA-BUF "
                             "(WEBKIT_DISABLE_DMABUF_RENDERER=1), or both (default)")
    parser.add_argument("--dmabuf", action="store_true", help="the same as --renderer dmabuf")
    parser.add_argument("--no-a11y", action="store_true",
                        help="run without the desktop's accessibility bus (NO_AT_BRIDGE=1), as the "
                             "e2e tests do; by default the bus runs, as on a user's desktop")
    parser.add_argument("--set", action="append", default=[], metavar="PROGRAM:NAME=VALUE",
                        help="an environment variable for one program (floor, app, other, ...); "
                             "an empty VALUE removes it")
    parser.add_argument("--frames", action="store_true",
                        help="instead of the start-up figures, time the frames of a CSS animation "
                             "and of scrolling (requestAnimationFrame in the page), per renderer")
    parser.add_argument("--perf", type=Path, metavar="DIR",
                        help="after the rounds, profile each program's web process over the first "
                             f"{PERF_S} s after load (perf record -g) into DIR")
    parser.add_argument("--sandbox", action="store_true",
                        help="measure the floor and the app each with the engine's sandbox on and off")
    args = parser.parse_args()
    if args.runs < 5:
        parser.error("--runs must be at least 5")
    if args.dmabuf:
        args.renderer = "dmabuf"
    renderers = ["nodmabuf", "dmabuf"] if args.renderer == "both" else [args.renderer]
    args.pages = [page.strip() for page in args.pages.split(",") if page.strip()]
    for page in args.pages:
        if page not in PAGES:
            parser.error(f"unknown page {page!r} (known: {', '.join(PAGES)})")
    overrides: dict[str, dict] = {}
    for item in args.set:
        program, _, assignment = item.partition(":")
        name, eq, value = assignment.partition("=")
        if not program or not name or not eq:
            parser.error(f"--set wants PROGRAM:NAME=VALUE, not {item!r}")
        overrides.setdefault(program, {})[name] = value or None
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

    # The renderer is chosen per run (RENDERERS), so the session leaves the variable alone.
    with harness.Session(PAGES[args.pages[0]], dmabuf=True) as session:
        if not args.no_a11y:
            # A user's desktop has an accessibility bus, and whether the engine's web process
            # can reach it changes what that process does after a load.
            session.start_accessibility()
            session.env.pop("NO_AT_BRIDGE", None)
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
        if args.frames:
            session.start_server(site=FRAMES_SITE)
            frames(session, candidates, renderers, args.runs)
            return 0
        if args.timeline:
            marks_lib = args.build / "bench" / "startup" / "bench_startup_marks.so"
            if not marks_lib.exists():
                parser.error(f"not built: {marks_lib}")
            session.env.update({k: v for k, v in RENDERERS[renderers[0]].items() if v is not None})
            timeline(session, candidates, args.runs, marks_lib)
            return 0
        # One warm-up of each fills the page cache of the libraries, then the runs alternate:
        # within a round every program meets every page with every renderer, so that the
        # ratios of one configuration come from runs made minutes apart at most.
        configs = [(page, renderer) for page in args.pages for renderer in renderers]
        results: dict[tuple, list[Run]] = {(page, renderer, name): [] for page, renderer in configs
                                           for name in names}
        current_page = [args.pages[0]]

        def run(page: str, renderer: str, name: str, perf: Path | None = None) -> Run:
            if page != current_page[0]:
                session.start_server(site=PAGES[page])
                current_page[0] = page
            exe, argv = candidates[name]
            env = dict(RENDERERS[renderer])
            env.update(overrides.get(name, {}))
            return one_run(session, exe, argv, env, perf)

        for page, renderer in configs:
            for name in names:
                run(page, renderer, name)
        for i in range(args.runs):
            for page, renderer in configs:
                for name in round_order(names, i):
                    r = run(page, renderer, name)
                    results[(page, renderer, name)].append(r)
                    print(f"run {i + 1} {page:5} {renderer:8} {name:5}: load {r.load_s * 1000:7.1f} ms   "
                          f"PSS {r.pss / 1024:7.1f} MiB   USS {r.uss / 1024:6.1f} MiB   "
                          f"CPU to load {r.cpu_load * 1000:6.0f} ms   after {r.cpu_after * 1000:6.0f} ms   "
                          f"web after {r.kinds.get(WEB, (0, 0, 0))[1] * 1000:6.0f} ms", flush=True)
        if args.perf:
            args.perf.mkdir(parents=True, exist_ok=True)
            for page, renderer in configs:
                for name in names:
                    out = args.perf / f"{page}-{renderer}-{name}.data"
                    run(page, renderer, name, out)
                    print(f"profile of the web process after load: {out}", flush=True)

    for page, renderer in configs:
        print()
        print(f"=== page {page}, renderer {renderer}: {args.runs} interleaved runs, medians")
        report({name: results[(page, renderer, name)] for name in names}, pairs)
    return 0


# The two pages: the bench's own start page, and the data page (a small data-heavy web app: a
# table of 150 rows, cards with sparklines and an image, built by script at load).
PAGES = {"start": Path(__file__).resolve().parent / "site",
         "data": Path(__file__).resolve().parent / "data-site"}
# The engine's renderers: its default (DMA-BUF buffers shared with the UI process, drawn with
# GL) and the one without DMA-BUF, which paints in the web process and hands over shared memory.
RENDERERS = {"nodmabuf": {"WEBKIT_DISABLE_DMABUF_RENDERER": "1"},
             "dmabuf": {"WEBKIT_DISABLE_DMABUF_RENDERER": None}}
WEB = "WebKitWebProces"


FRAMES_SITE = Path(__file__).resolve().parent / "frames-site"


def frames(session: harness.Session, candidates: dict, renderers: list[str], runs: int) -> None:
    """The frames page's own report of its frames (intervals between requestAnimationFrame
    callbacks while a CSS animation runs, then while the page scrolls), and the web process's
    CPU over that time, for each program with each renderer."""
    names = list(candidates)
    results: dict[tuple, list] = {(r, n): [] for r in renderers for n in names}
    for i in range(runs):
        for renderer in renderers:
            for name in round_order(names, i):
                exe, argv = candidates[name]
                mark = load_mark(session)
                app = session.start_app(argv, exe=exe, env=RENDERERS[renderer])
                wait_for_load(session, app, exe, mark)
                before = tree_cpu_s(app).get(WEB, 0.0)
                report = session.wait_for_beacon(lambda b: b.get("event") == "frames", 60, since=mark[0])
                web_ms = (tree_cpu_s(app).get(WEB, 0.0) - before) * 1000
                stop_tree(app)
                results[(renderer, name)].append((report, web_ms))
                print(f"run {i + 1} {renderer:8} {name:5}: animation {report['animation']}  "
                      f"scroll {report['scroll']}  web CPU {web_ms:.0f} ms", flush=True)
    print()
    print(f"{runs} interleaved runs, medians: frames in 3 s / median / p95 / max interval (ms) / "
          "intervals over two frames; web process CPU from load to the report (ms)")
    for renderer in renderers:
        for name in names:
            runs_ = results[(renderer, name)]
            cells = []
            for part in ("animation", "scroll"):
                m = {k: statistics.median(r[0][part][k] for r in runs_)
                     for k in ("frames", "median", "p95", "max", "long")}
                cells.append(f"{part} {m['frames']:.0f} / {m['median']:.1f} / {m['p95']:.1f} / "
                             f"{m['max']:.1f} / {m['long']:.0f}")
            web = statistics.median(r[1] for r in runs_)
            print(f"  {renderer:8} {name:6} " + ";  ".join(cells) + f";  web CPU {web:.0f}")


def median_ms(values) -> float:
    values = list(values)
    return statistics.median(values) * 1000 if values else 0.0


def report(results: dict[str, list[Run]], pairs: list[tuple[str, str]]) -> None:
    names = list(results)
    print(f"{'':8}{'launch->load (ms)':>20}{'PSS tree (MB)':>16}{'CPU to load (ms)':>19}"
          f"{f'CPU {CPU_AFTER_S} s after (ms)':>24}")
    med = {}
    for name, runs in results.items():
        med[name] = (median_ms(r.load_s for r in runs), statistics.median(r.pss for r in runs),
                     median_ms(r.cpu_load for r in runs), median_ms(r.cpu_after for r in runs),
                     statistics.median(r.uss for r in runs))
        m = med[name]
        print(f"{name:8}{m[0]:20.1f}{m[1] * 1024 / 1e6:16.1f}{m[2]:19.0f}{m[3]:24.0f}")
    print("by process (medians): CPU to load / CPU after / USS")
    for name, runs in results.items():
        kinds = sorted({k for r in runs for k in r.kinds})
        parts = []
        for kind in kinds:
            values = [r.kinds.get(kind, (0.0, 0.0, 0)) for r in runs]
            parts.append(f"{kind} {median_ms(v[0] for v in values):.0f} / "
                         f"{median_ms(v[1] for v in values):.0f} ms / "
                         f"{statistics.median(v[2] for v in values) * 1024 / 1e6:.1f} MB")
        print(f"  {name:6} " + ";  ".join(parts))
        after = sorted(((median_ms(r.kinds.get(kind, (0, 0, 0))[1] for r in runs), kind)
                        for kind in kinds), reverse=True)
        print(f"  {name:6} CPU after, range: " + ";  ".join(
            f"{kind} {min(r.kinds.get(kind, (0, 0, 0))[1] for r in runs) * 1000:.0f}-"
            f"{max(r.kinds.get(kind, (0, 0, 0))[1] for r in runs) * 1000:.0f} ms" for _, kind in after))
    print("web process by thread (medians of CPU after load, ms)")
    for name, runs in results.items():
        threads = {t for r in runs for t in r.threads}
        rows = sorted(((median_ms(r.threads.get(t, 0.0) for r in runs), t) for t in threads), reverse=True)
        print(f"  {name:6} " + ";  ".join(f"{t} {ms:.0f}" for ms, t in rows if ms >= 5))
    for name, ref in pairs:
        app, floor = med[name], med[ref]
        # The goals are the app's against the floor; the other pairs show what the sandbox costs.
        goal = ref.startswith("floor") and name.startswith("app")
        web_app = median_ms(r.kinds.get(WEB, (0, 0, 0))[1] for r in results[name])
        web_floor = median_ms(r.kinds.get(WEB, (0, 0, 0))[1] for r in results[ref])
        print(f"load ratio {name}/{ref}:          {app[0] / floor[0]:.3f}" + ("   (goal <= 1.00)" if goal else ""))
        print(f"PSS difference {name} - {ref}:    {(app[1] - floor[1]) * 1024 / 1e6:+.1f} MB" + ("   (goal <= +5 MB)" if goal else ""))
        print(f"USS difference {name} - {ref}:    {(app[4] - floor[4]) * 1024 / 1e6:+.1f} MB   "
              f"({ref} {floor[4] * 1024 / 1e6:.1f} MB; private memory, independent of other programs)")
        print(f"CPU to load ratio {name}/{ref}:   {app[2] / floor[2]:.3f}" + ("   (goal <= 1.05)" if goal else ""))
        print(f"CPU after load ratio {name}/{ref}: {app[3] / max(floor[3], 1e-9):.3f}" + ("   (goal <= 1.10)" if goal else ""))
        print(f"web process CPU after load ratio {name}/{ref}: {web_app / max(web_floor, 1e-9):.3f}"
              + ("   (goal <= 1.10)" if goal else ""))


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
