#!/usr/bin/python3
"""Download benchmark: a 1 GiB file through the app against the engine floor and curl.

In one private desktop (the e2e harness: Xvfb, session bus, the loopback HTTPS test server)
it downloads /files/bench.bin?size=N in turn with the floor, the app and curl, several times:

  * floor (bench_download_floor): a bare WebKitGTK program, one window and one web view,
    which loads the same page and then downloads the file with the engine's own download
    API; its time runs from just before the download starts to its end, as it reports;
  * curl: the wall time of `curl --cacert CERT -o FILE URL` (context only);
  * app: a generated site makes the page listen for "olvex-download", call
    "downloads_listening" and click a download link; the page reports Date.now() just before
    the click and at every notice as beacons, and the app's time is click -> "finished".
    The file in the Downloads folder must then have exactly N bytes.

It prints the median times and throughputs, the CPU per GiB of the whole process tree (UI,
web and network processes) between the start and the end of the download, the ratios
app / floor (goals: throughput >= 0.95, CPU per GiB <= 1.05), the number of progress notices,
and the CPU each of the app's processes spent (the UI process holds all of the app's own
code, progress watcher included; the bytes pass through WebKit's network process). Then it
runs bench_download_watchers (the progress watchers' CPU cost in isolation, goal < 1% of a
core) if that program is built.

    bench/download/run.py --app EXE --server EXE [--cert PEM] [--build DIR] [--runs 3]
                          [--size BYTES] [--watchers EXE] [--floor EXE]

Use a Release build for figures that mean something.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))

PAGE = """<!doctype html>
<meta charset="utf-8">
<title>download bench</title>
<p id="state">waiting</p>
<script>
function beacon(record) {
  fetch("/__beacon", { method: "POST", body: JSON.stringify(record), keepalive: true })
    .catch(() => {});
}
async function main() {
  const api = window.olvexNative;
  if (!api) { beacon({ event: "bench", error: "not in the app" }); return; }
  await api.listen("olvex-download", (event) => {
    const notice = event && "payload" in event ? event.payload : event;
    beacon({ event: "bench", notice, at: Date.now() });
  });
  await api.invoke("downloads_listening", {});
  const link = document.createElement("a");
  link.href = "/files/bench.bin?size=__SIZE__";
  link.download = "";
  document.body.append(link);
  beacon({ event: "bench", click: Date.now() });
  link.click();
  link.remove();
}
main().catch((error) => beacon({ event: "bench", error: String(error) }));
</script>
"""


def app_run(harness, session, exe: Path, size: int) -> tuple[float, int]:
    target = session.downloads / "bench.bin"
    if target.exists():
        target.unlink()
    mark = session.beacon_mark()
    app = session.start_app(exe=exe)

    def bench_beacons():
        return [b for b in session.beacons(mark) if isinstance(b, dict) and b.get("event") == "bench"]

    at_click: dict[str, float] = {}

    def ended():
        if not at_click and any("click" in b for b in bench_beacons()):
            at_click.update(process_cpu(app))
        if not app.alive():
            raise RuntimeError(f"the app ended early: {app.stderr()[-2000:]}")
        for b in bench_beacons():
            if "error" in b:
                raise RuntimeError(f"the page failed: {b['error']}")
            if b.get("notice", {}).get("state") in ("finished", "failed"):
                return b
        return None

    end = harness.wait_until(ended, 600, "the download to end", interval=0.05)
    beacons = bench_beacons()
    click = next(b["click"] for b in beacons if "click" in b)
    progress = sum(1 for b in beacons if b.get("notice", {}).get("state") == "progress")
    at_end = process_cpu(app)
    # CPU spent while the file was coming in, per process kind.
    cpu = {kind: value - at_click.get(kind, 0.0) for kind, value in at_end.items()}
    app.terminate()
    if end["notice"]["state"] != "finished":
        raise RuntimeError(f"the download failed: {end}; stderr: {app.stderr()[-2000:]}")
    got = target.stat().st_size
    if got != size:
        raise RuntimeError(f"the app saved {got} bytes, not {size}")
    target.unlink()
    return (end["at"] - click) / 1000.0, progress, cpu


def process_cpu(app) -> dict[str, float]:
    """CPU seconds (user + system) used so far by the app's processes, summed by kind: the
    UI process (the app's own code, its hooks and progress watchers) and WebKit's helpers."""
    ticks = os.sysconf("SC_CLK_TCK")
    out: dict[str, float] = {}
    for proc in app.processes():
        try:
            text = Path(f"/proc/{proc.pid}/stat").read_text()
        except OSError:
            continue
        fields = text[text.rfind(")") + 2:].split()
        seconds = (int(fields[11]) + int(fields[12])) / ticks
        kind = "ui" if proc.pid == app.pid else proc.name
        out[kind] = out.get(kind, 0.0) + seconds
    return out


def floor_run(harness, session, exe: Path, cert: Path, size: int) -> tuple[float, dict[str, float]]:
    with tempfile.TemporaryDirectory(prefix="olvex-bench-floor-") as tmp:
        target = Path(tmp) / "bench.bin"
        floor = session.start_app([session.origin + "/", f"{session.origin}/files/bench.bin?size={size}",
                                   str(target), str(cert)], exe=exe)
        at_start: dict[str, float] = {}

        def ended():
            lines = floor.stdout().splitlines()
            if not at_start and any(line.startswith("started ") for line in lines):
                at_start.update(process_cpu(floor))
            if not floor.alive():
                raise RuntimeError(f"the floor ended early: {floor.stderr()[-2000:]}")
            for line in lines:
                if line.startswith("failed "):
                    raise RuntimeError(f"the floor's download failed: {line}")
                if line.startswith("finished "):
                    return lines
            return None

        lines = harness.wait_until(ended, 600, "the floor's download to end", interval=0.05)
        at_end = process_cpu(floor)
        floor.terminate()
        started = next(int(line.split()[1]) for line in lines if line.startswith("started "))
        finished = next(int(line.split()[1]) for line in lines if line.startswith("finished "))
        got = target.stat().st_size
        if got != size:
            raise RuntimeError(f"the floor saved {got} bytes, not {size}")
        cpu = {kind: value - at_start.get(kind, 0.0) for kind, value in at_end.items()}
        return (finished - started) / 1e6, cpu


def curl_run(session, cert: Path, size: int) -> float:
    with tempfile.TemporaryDirectory(prefix="olvex-bench-curl-") as tmp:
        out = Path(tmp) / "bench.bin"
        started = time.monotonic()
        subprocess.run(["curl", "--silent", "--show-error", "--fail", "--cacert", str(cert),
                        "-o", str(out), f"{session.origin}/files/bench.bin?size={size}"],
                       check=True, env=session.env)
        elapsed = time.monotonic() - started
        if out.stat().st_size != size:
            raise RuntimeError("curl saved a wrong size")
        return elapsed


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--app", type=Path, required=True, help="the app executable (e2e flavour)")
    parser.add_argument("--server", type=Path, required=True, help="olvex-demo-server")
    parser.add_argument("--cert", type=Path, help="the server's certificate (default: from --build)")
    parser.add_argument("--build", type=Path, default=Path(os.environ.get("OLVEX_BUILD_DIR", SOURCE / "build")))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--size", type=int, default=1 << 30)
    parser.add_argument("--watchers", type=Path, help="bench_download_watchers (default: from --build)")
    parser.add_argument("--floor", type=Path, help="bench_download_floor (default: from --build)")
    args = parser.parse_args()
    floor_exe = (args.floor or args.build / "bench" / "download" / "bench_download_floor").resolve()

    os.environ["OLVEX_BUILD_DIR"] = str(args.build)
    os.environ["OLVEX_APP"] = str(args.app)
    os.environ["OLVEX_DEMO_SERVER"] = str(args.server)
    if args.cert:
        os.environ["OLVEX_CERT"] = str(args.cert)
    import harness  # noqa: E402  (reads the paths above)

    for exe in (args.app, args.server, harness.paths()["cert"], floor_exe):
        if not Path(exe).exists():
            parser.error(f"not found: {exe}")

    with tempfile.TemporaryDirectory(prefix="olvex-bench-site-") as site:
        (Path(site) / "index.html").write_text(PAGE.replace("__SIZE__", str(args.size)))
        results = {"floor": [], "app": [], "curl": []}
        tree_cpu = {"floor": [], "app": []}
        progress_counts = []
        cpu_runs = []
        floor_cpu_runs = []
        with harness.Session(site=site) as session:
            cert = Path(harness.paths()["cert"]).resolve()
            # A warm-up of each, then the runs rotate the order.
            floor_run(harness, session, floor_exe, cert, args.size)
            curl_run(session, cert, args.size)
            app_run(harness, session, args.app, args.size)
            names = ["floor", "app", "curl"]
            for i in range(args.runs):
                for name in names[i % 3:] + names[:i % 3]:
                    if name == "curl":
                        seconds = curl_run(session, cert, args.size)
                    elif name == "floor":
                        seconds, cpu = floor_run(harness, session, floor_exe, cert, args.size)
                        tree_cpu["floor"].append(sum(cpu.values()))
                        floor_cpu_runs.append((seconds, cpu))
                    else:
                        seconds, progress, cpu = app_run(harness, session, args.app, args.size)
                        progress_counts.append(progress)
                        cpu_runs.append((seconds, cpu))
                        tree_cpu["app"].append(sum(cpu.values()))
                    results[name].append(seconds)
                    extra = f"  CPU {tree_cpu[name][-1]:6.2f} s" if name in tree_cpu else ""
                    print(f"run {i + 1} {name:5}: {seconds:8.3f} s  "
                          f"{args.size / seconds / 1e6:8.1f} MB/s{extra}", flush=True)

    gib = args.size / (1 << 30)
    med = {name: statistics.median(values) for name, values in results.items()}
    cpu_med = {name: statistics.median(values) / gib for name, values in tree_cpu.items()}
    print()
    print(f"size {args.size} bytes, {args.runs} rotated runs; progress notices per app run: {progress_counts}")
    print(f"{'':8}{'time (s)':>10}{'MB/s':>10}{'CPU s/GiB':>12}")
    for name in ("floor", "app", "curl"):
        cpu_text = f"{cpu_med[name]:12.2f}" if name in cpu_med else f"{'-':>12}"
        print(f"{name:8}{med[name]:10.3f}{args.size / med[name] / 1e6:10.1f}{cpu_text}")
    print()
    print(f"throughput ratio app/floor: {med['floor'] / med['app']:.3f}   (goal >= 0.95)")
    print(f"CPU per GiB ratio app/floor: {cpu_med['app'] / cpu_med['floor']:.3f}   (goal <= 1.05)")
    print(f"throughput ratio app/curl: {med['curl'] / med['app']:.3f}   (context)")
    # Where the app's time goes: the UI process runs all of the app's own code (hooks,
    # notices, the progress watcher); the data itself passes through WebKit's network process.
    # The floor's processes beside them: both UI processes receive the engine's data notices.
    for who, runs in (("floor", floor_cpu_runs), ("app", cpu_runs)):
        for seconds, cpu in runs:
            parts = ", ".join(f"{name} {value:.2f} s" for name, value in sorted(cpu.items()))
            print(f"{who} run of {seconds:.2f} s, CPU during the download: {parts}; "
                  f"UI process {100 * cpu.get('ui', 0.0) / seconds:.2f}% of a core")

    watchers = args.watchers or args.build / "bench" / "download" / "bench_download_watchers"
    if watchers.exists():
        print()
        subprocess.run([str(watchers), "50", "10"], check=True)
    else:
        print(f"\n(no {watchers}: watcher CPU cost not measured)")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
