#!/usr/bin/python3
"""Start to page loaded: the app started through the AppDir's launcher (stack probe and
relaunch on the system's WebKitGTK included) against the plain executable, in one run.

Rounds alternate between the two so that both see the same machine load. Run it from a build
folder's environment, like the end-to-end tests:
    OLVEX_BUILD_DIR=build OLVEX_APP=build/app/quorvantis-e2e \
    OLVEX_DEMO_SERVER=build/demo/olvex-demo-server OLVEX_CERT=build/certs/localhost.pem \
    /usr/bin/python3 bench/appimage/run.py [rounds]
Goal: the launcher adds at most 300 ms.
"""

import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import harness  # noqa: E402
import test_appimage  # noqa: E402


def one_start(s: harness.Session, exe: Path, env: dict) -> float:
    mark = s.beacon_mark()
    started = time.monotonic()
    app = s.start_app(exe=exe, env=env)
    s.wait_for_beacon(test_appimage.is_load, 60, since=mark)
    elapsed = time.monotonic() - started
    app.terminate()
    return elapsed


def main() -> int:
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    appdir = test_appimage.appdir()
    plain, launcher = [], []
    with harness.Session(test_appimage.PAGES) as s:
        image = s.tmp / "Quorvantis.AppImage"
        image.touch()
        # One unmeasured start of each warms the page cache.
        one_start(s, harness.paths()["app"], {})
        one_start(s, appdir / "AppRun", {"APPIMAGE": str(image)})
        for _ in range(rounds):
            plain.append(one_start(s, harness.paths()["app"], {}))
            launcher.append(one_start(s, appdir / "AppRun", {"APPIMAGE": str(image)}))
    p, l = statistics.median(plain), statistics.median(launcher)
    print(f"plain executable:  median {p * 1000:.0f} ms over {rounds} starts")
    print(f"AppDir launcher:   median {l * 1000:.0f} ms over {rounds} starts")
    print(f"difference:        {(l - p) * 1000:+.0f} ms (goal: at most +300 ms); ratio {l / p:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
