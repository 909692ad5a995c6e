#!/usr/bin/python3
"""Hand-off benchmark: a second launch with a link against the bare start of the executable.

In one private desktop (the e2e harness: Xvfb, session bus, the loopback HTTPS server with the
start page of bench/startup/site) the app runs and has loaded its page. Then, interleaved:

  * bare start: `quorvantis --olvex-probe-system-webkit`, the engine stack probe, which the
    launcher passes straight to the app and which returns right after the dynamic loader and
    the static initialisers, before the app touches anything else. It is the least any start
    of the app costs.
  * hand-off: `quorvantis olvex:/x?n=I` while the app runs (the launcher hands it over without
    starting the app), measured from just before the
    process starts until the page's request for /x?n=I reaches the server (the request log
    is polled every millisecond), and until the second process has ended.

  * forwarder (bench_handoff_forwarder, if built): the same hand-off from a process that
    loads GLib and GIO only, with GApplication's protocol as the app uses it. It shows what
    a second launch costs without the toolkit's and the engine's libraries in the process.

  * first launch (bench/handoff/first-<probe>/bin/quorvantis-e2e, for each probe built): the
    launcher with that bus probe, for an application id that has no owner, so that it asks
    the bus and replaces itself with what it starts: a stand-in that replaces itself with the
    app and the engine stack probe, as the bare start runs it. The difference to the bare
    start is what the launcher and its probe add to a first launch (plus the stand-in's own
    small exec, the same for every probe).

For each it also takes the CPU time (user + system) of the short-lived process from
wait4's resource usage, which is far less noisy than wall time on a loaded machine.
It prints the medians and the ratio hand-off / bare start (goal: hand-off to the request
<= 50 ms).

    bench/handoff/run.py [--runs 15] [--build DIR] [--app EXE] [--forwarder EXE] [--only-first]

Use a Release build (or RelWithDebInfo) for figures that mean something.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))
import harness  # noqa: E402

PROBE_FLAG = "--olvex-probe-system-webkit"


def run_timed(session: harness.Session, argv: list[str], until=None) -> tuple[float, float, float]:
    """Starts argv, returns (seconds to `until()` or to the exit, seconds to the exit, CPU s)."""
    started = time.monotonic()
    proc = subprocess.Popen(argv, env=session.app_env(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=session.home)
    reached = None
    exited = None
    rusage = None
    while reached is None or exited is None:
        if exited is None:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                exited = time.monotonic() - started
                rusage = usage
                proc.returncode = os.waitstatus_to_exitcode(status)
        if reached is None and (until is None or until()):
            reached = time.monotonic() - started
        if time.monotonic() - started > 30:
            proc.kill()
            raise RuntimeError(f"{argv} did not finish: {proc.stderr.read()[-2000:]!r}")
        time.sleep(0.001)
    if until is None:
        reached = exited
    return reached, exited, rusage.ru_utime + rusage.ru_stime


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--build", type=Path, default=Path(os.environ.get("OLVEX_BUILD_DIR", SOURCE / "build")))
    parser.add_argument("--app", type=Path)
    parser.add_argument("--forwarder", type=Path)
    parser.add_argument("--only-first", action="store_true",
                        help="measure the bare start and the first launches only")
    args = parser.parse_args()
    if args.runs < 7:
        parser.error("--runs must be at least 7")
    os.environ.setdefault("OLVEX_BUILD_DIR", str(args.build.resolve()))
    app_exe = (args.app or args.build.resolve() / "app" / "quorvantis-e2e").resolve()
    for exe in (app_exe, harness.paths()["server"]):
        if not exe.exists():
            parser.error(f"not built: {exe}")
    forwarder_exe = (args.forwarder or args.build.resolve() / "bench" / "handoff" / "bench_handoff_forwarder")
    if not forwarder_exe.exists():
        forwarder_exe = None
    first_launchers = {path.parent.parent.name.removeprefix("first-"): path
                       for path in sorted((args.build.resolve() / "bench" / "handoff").glob(
                           "first-*/bin/quorvantis-e2e"))}

    site = SOURCE / "bench" / "startup" / "site"
    bare, handoff, forwarded = [], [], []
    first = {probe: [] for probe in first_launchers}
    with harness.Session(site) as session:
        mark = session.beacon_mark()
        app = session.start_app([], exe=app_exe)
        harness.wait_until(lambda: any(isinstance(b, dict) and b.get("event") == "load" and not b.get("frame")
                                       for b in session.beacons(mark)), 120, "the app to load its page")
        time.sleep(2)

        def one_handoff(n: int, argv: list[str] | None = None):
            log = session.request_log
            offset = log.stat().st_size

            def requested():
                with open(log, "rb") as f:
                    f.seek(offset)
                    for line in f.read().splitlines():
                        try:
                            record = json.loads(line)
                        except json.JSONDecodeError:
                            continue
                        if record.get("path") == "/x" and record.get("query") == f"n={n}":
                            return True
                return False

            result = run_timed(session, (argv or [str(app_exe)]) + [f"olvex:/x?n={n}"], requested)
            if not app.alive():
                raise RuntimeError(f"the app ended: {app.stderr()[-2000:]}")
            return result

        def one_bare(_n: int):
            return run_timed(session, [str(app_exe), PROBE_FLAG])

        def one_forwarded(n: int):
            return one_handoff(n + 100000, [str(forwarder_exe), "co.quorvantis.desktop"])

        def one_first(launcher: Path):
            return lambda _n: run_timed(session, [str(launcher)])

        names = {one_bare: "bare", one_handoff: "handoff", one_forwarded: "forwarder"}
        candidates = [(one_bare, bare)]
        if not args.only_first:
            candidates.append((one_handoff, handoff))
            if forwarder_exe:
                candidates.append((one_forwarded, forwarded))
        for probe, launcher in first_launchers.items():
            fn = one_first(launcher)
            names[fn] = f"first/{probe}"
            candidates.append((fn, first[probe]))
        for fn, _ in candidates:
            fn(0)
        for i in range(1, args.runs + 1):
            k = i % len(candidates)
            for fn, results in candidates[k:] + candidates[:k]:
                results.append(fn(i))
                print(f"run {i:2} {names[fn]:13}: "
                      f"to request {results[-1][0] * 1000:7.1f} ms   exit {results[-1][1] * 1000:7.1f} ms   "
                      f"CPU {results[-1][2] * 1000:6.1f} ms", flush=True)
        app.terminate()

    def med(results, i):
        return statistics.median(r[i] for r in results) * 1000

    print()
    print(f"{'':22}{'median':>10}{'min':>10}{'max':>10}")
    rows = [("bare start, exit", bare, 1), ("bare start, CPU", bare, 2)]
    if handoff:
        rows += [("hand-off, to request", handoff, 0), ("hand-off, exit", handoff, 1),
                 ("hand-off, CPU", handoff, 2)]
    for probe, results in first.items():
        rows += [(f"first/{probe}, exit", results, 1), (f"first/{probe}, CPU", results, 2)]
    if forwarded:
        rows += [("forwarder, to request", forwarded, 0), ("forwarder, exit", forwarded, 1),
                 ("forwarder, CPU", forwarded, 2)]
    for name, results, i in rows:
        values = [r[i] * 1000 for r in results]
        print(f"{name:22}{statistics.median(values):10.1f}{min(values):10.1f}{max(values):10.1f}")
    print()
    for probe, results in first.items():
        print(f"first launch with the {probe} probe: {med(results, 1) - med(bare, 1):+.1f} ms wall, "
              f"{med(results, 2) - med(bare, 2):+.1f} ms CPU over the bare start (medians)")
    if not handoff:
        return 0
    print(f"hand-off to request: {med(handoff, 0):.1f} ms (goal <= 50 ms); "
          f"ratio to the bare start {med(handoff, 0) / med(bare, 1):.2f}; "
          f"CPU ratio {med(handoff, 2) / med(bare, 2):.2f}   ({args.runs} interleaved runs)")
    if forwarded:
        print(f"forwarder (GIO only) to request: {med(forwarded, 0):.1f} ms; "
              f"ratio to the app's hand-off {med(forwarded, 0) / med(handoff, 0):.2f}; "
              f"CPU ratio {med(forwarded, 2) / med(handoff, 2):.2f}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
