#!/usr/bin/python3
"""Runs one end-to-end test file, in a private network namespace when possible.

    tests/e2e/run.py tests/e2e/test_shell.py [unittest arguments...]

The e2e app flavour is built for https://localhost:18443/, so every test needs those
loopback ports. Other developers and CI jobs on the same machine may hold them. As root,
with unshare(1) and ip(8) present, the test runs in a network namespace of its own whose
only interface is its own loopback: the ports are always free there, and nothing the app
does can reach the real network. It also gets a mount namespace with a private
/tmp/.X11-unix, so that its X server's socket file is its own. Otherwise the test runs as is, and the harness waits for
the ports.
"""

import os
import shutil
import subprocess
import sys

MARK = "OLVEX_E2E_NETNS"
X11_SOCKETS = "/tmp/.X11-unix"


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    if os.environ.get(MARK) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        # The X sockets' folder of the test's own: an X server in a private network namespace
        # also listens on a socket file in this shared folder, under the display number that
        # every such server picks, and the engine's sandboxed web process (which has no
        # network of its own) can only use that file.
        os.makedirs(X11_SOCKETS, mode=0o1777, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", X11_SOCKETS], check=True)
        os.execv(sys.executable, [sys.executable, *sys.argv[1:]])
    if os.geteuid() == 0 and shutil.which("unshare") and shutil.which("ip"):
        namespaces = ["--net", "--mount", "--propagation", "private"]
        probe = subprocess.run(["unshare", *namespaces, "true"], capture_output=True)
        if probe.returncode == 0:
            env = dict(os.environ, **{MARK: "1"})
            os.execvpe("unshare", ["unshare", *namespaces, "--", sys.executable, *sys.argv], env)
    os.execv(sys.executable, [sys.executable, *sys.argv[1:]])
    return 1


if __name__ == "__main__":
    raise SystemExit(main())
