#!/usr/bin/python3
"""Runs one end-to-end test file, in a private network namespace when possible.

    tests/e2e/run.py tests/e2e/test_shell.py [unittest arguments...]

The e2e app flavour is built for https://localhost:18443/, so every test needs those
loopback ports. Other developers and CI jobs on the same machine may hold them. As root,
with unshare(1) and ip(8) present, the test runs in a network namespace of its own whose
only interface is its own loopback: the ports are always free there, and nothing the app
does can reach the real network. Otherwise the test runs as is, and the harness waits for
the ports.
"""

import os
import shutil
import subprocess
import sys

MARK = "OLVEX_E2E_NETNS"


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    if os.environ.get(MARK) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        os.execv(sys.executable, [sys.executable, *sys.argv[1:]])
    if os.geteuid() == 0 and shutil.which("unshare") and shutil.which("ip"):
        probe = subprocess.run(["unshare", "--net", "true"], capture_output=True)
        if probe.returncode == 0:
            env = dict(os.environ, **{MARK: "1"})
            os.execvpe("unshare", ["unshare", "--net", "--", sys.executable, *sys.argv], env)
    os.execv(sys.executable, [sys.executable, *sys.argv[1:]])
    return 1


if __name__ == "__main__":
    raise SystemExit(main())
