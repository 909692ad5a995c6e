"""End-to-end harness: the real app in a real (virtual) desktop, observed from outside.

Every test gets a fresh, private little desktop from ``Session``:

* an Xvfb display of its own (``Xvfb -displayfd``, 1280x1024x24, no TCP, no window manager);
* a private D-Bus session bus (``dbus-daemon`` with a config that allows everything and
  activates nothing, so no stray desktop service starts behind the test's back);
* a temporary HOME with XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME and
  XDG_RUNTIME_DIR (mode 0700), and a ``user-dirs.dirs`` whose XDG_DOWNLOAD_DIR is
  ``session.downloads``;
* a test default browser for http, https, mailto and tel (a desktop entry in the
  temporary XDG data dir plus ``mimeapps.list``) that appends every URL it is handed to
  ``session.browser_log``;
* the test HTTPS server (olvex-demo-server) on https://localhost:18443 and
  https://localhost:18444 serving a site folder of the test's choice, with a beacon log,
  a request log and an optional update folder.

Sessions on this machine take a file lock first, because the ports are fixed (the e2e
app flavour is built for https://localhost:18443/); the server waits until the ports are
free. CTest runs each test file through ``run.py``, which puts it in a private network
namespace when it can, so the ports never meet another developer's servers.

API (kept stable; other test files build on it)
------------------------------------------------

Paths of the build reach the tests through the environment that CTest sets:
``OLVEX_APP``, ``OLVEX_APP_HTTP``, ``OLVEX_DEMO_SERVER``, ``OLVEX_CERT``,
``OLVEX_SOURCE_DIR``, ``OLVEX_BUILD_DIR`` (see ``paths()``).

``Session(site=None, *, update_dir=None, server=True, bus=True, dmabuf=False)``
    Context manager. ``site`` is a folder of pages (default: demo/site). ``server=False``
    starts no HTTPS server (start it later with ``start_server()``); ``bus=False`` gives
    no session bus at all. ``dmabuf=False`` sets WEBKIT_DISABLE_DMABUF_RENDERER=1.
    Attributes: ``tmp``, ``home``, ``downloads``, ``display``, ``bus_address``,
    ``browser_log``, ``beacon_log``, ``request_log``, ``origin``, ``extra_origin``,
    ``env`` (the environment every program of the session gets).
    ``start_server(site=None, update_dir=None, cert=None)`` / ``stop_server()``.
    ``start_app(args=(), env=None, exe=None) -> App``: starts the app (default
    ``OLVEX_APP``); ``env`` entries are added (a value of None removes a variable).
    ``run_app(args=(), env=None, exe=None, timeout=30) -> subprocess.CompletedProcess``:
    runs a launch to its end (second launches, the http flavour); text stdout/stderr.
    ``beacons(since=0) -> list``: beacon lines, parsed as JSON where possible (a line that
    is not JSON becomes ``{"raw": line}``). ``beacon_mark() -> int``: current count.
    ``wait_for_beacon(predicate, timeout=30, since=0) -> dict``.
    ``requests() -> list[dict]``: the server's request log (method, path, query,
    userAgent, port, headers, and ``t``, the arrival in ms of CLOCK_BOOTTIME).
    ``browser_urls() -> list[str]``;
    ``wait_for_browser(predicate, timeout=15) -> str``.
    ``start_peer(argv, bus_name=None, env=None) -> Peer``: starts a test peer and, with
    ``bus_name``, waits until it owns that name on the session bus.
    ``start_notification_service(markup=True, **flags)``, ``start_file_manager(fail=False)``,
    ``gdbus_call(dest, path, method, *args) -> str``: a method call on the session bus
    (e.g. the notification service's control interface).
    ``start_portal(color_scheme=0)``: the peers of tests/peers, each with a JSON-lines
    log at ``peer.log`` (read with ``peer.records()``); ``set_color_scheme(n)`` switches
    the test portal's colour scheme and makes it emit SettingChanged.
    ``self_signed_cert(host="localhost") -> (pem, key)``: a certificate no app trusts, for
    ``start_server(cert=...)``.
    ``start_accessibility()`` / ``accessible_widgets(pid) -> list[dict]``: the app's widgets
    as a screen reader sees them (AT-SPI); start the app with ``env={"NO_AT_BRIDGE": None}``.
    ``x(*args) -> str``: runs xdotool on the session's display.
    ``other_window(title="other") -> (Popen, wid)``: an unrelated X window (xmessage).
    ``focused_window() -> int``; ``focus(wid)``; ``screenshot(path, wid=None)`` (PNG).
    ``wait_until(predicate, timeout, what)``: polls; raises AssertionError with ``what``.

``App`` (from ``start_app``)
    ``proc``, ``pid``, ``stderr()``, ``stdout()``, ``alive()``, ``wait_exit(timeout) -> int``,
    ``window(timeout=30) -> int`` (the X window of "Quorvantis Co." of this process),
    ``geometry(wid=None) -> (x, y, w, h)``, ``normal_hints(wid=None) -> dict`` (min/max
    size from WM_NORMAL_HINTS), ``focus()``, ``key(*keys)`` (after focusing),
    ``type_text(text)``, ``click(x, y, button=1)`` at screen coordinates,
    ``click_rect(rect, viewport, button=1, modifiers=())``: clicks the centre of an
    element rectangle that the page reported (``{x, y, width, height}`` from
    getBoundingClientRect, ``viewport`` = ``{innerWidth, innerHeight, devicePixelRatio}``);
    ``request_close()`` sends WM_DELETE_WINDOW as a window manager would;
    ``processes() -> list[Proc]`` (the UI process and every process it started: WebKit's
    web and network processes, sandbox helpers), ``pss_kib() -> int`` summed over them;
    ``web_process(timeout=30) -> Proc`` (the engine's web process itself, not the bwrap
    launcher whose command line names it); ``terminate()``.

``mount_namespace(pid) -> str`` (e.g. ``mnt:[4026531841]``) and ``sees(pid, path) -> bool``
(whether ``path`` exists in that process's view of the file system, through
``/proc/<pid>/root``): what the engine's sandbox hides from the web content.

Teardown is strict: every process the session started (server, bus, Xvfb, peers, the
app and all its descendants, found both by parentage and by a marker variable in their
environment) is killed, and the temporary folder is removed.
"""

from __future__ import annotations

import ctypes
import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import uuid
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterable

PORT = 18443
EXTRA_PORT = 18444
WINDOW_TITLE = "Quorvantis Co."
HERE = Path(__file__).resolve().parent
PEERS = HERE.parent / "peers"
PYTHON = "/usr/bin/python3"
LOCK_FILE = Path(tempfile.gettempdir()) / "olvex-e2e-ports.lock"


def paths() -> dict[str, Path]:
    """Paths of the build under test, from the variables CTest sets (with fallbacks for a
    manual run from a build folder named build-e2e next to the sources)."""
    source = Path(os.environ.get("OLVEX_SOURCE_DIR", HERE.parent.parent))
    build = Path(os.environ.get("OLVEX_BUILD_DIR", source / "build-e2e"))
    app = Path(os.environ.get("OLVEX_APP", build / "app" / "quorvantis-e2e"))
    return {
        "source": source,
        "build": build,
        # What the user starts is the launcher; it replaces itself with the app's own
        # executable, ../libexec/<name> next to its folder, or with the hand-over helper beside
        # that, which hands a second launch over.
        "app": app,
        "app_executable": app.resolve().parent.parent / "libexec" / app.name,
        "handover_executable": app.resolve().parent.parent / "libexec" / f"{app.name}-handover",
        "app_http": Path(os.environ.get("OLVEX_APP_HTTP", build / "app" / "quorvantis-e2e-http")),
        "server": Path(os.environ.get("OLVEX_DEMO_SERVER", build / "demo" / "olvex-demo-server")),
        "cert": Path(os.environ.get("OLVEX_CERT", build / "certs" / "localhost.pem")),
        "demo_site": source / "demo" / "site",
    }


def wait_until(predicate: Callable[[], object], timeout: float, what: str, interval: float = 0.05):
    """Polls ``predicate`` until it returns something truthy, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:g} s waiting for {what}")
        time.sleep(interval)


# --------------------------------------------------------------------------------------
# Processes


@dataclass
class Proc:
    pid: int
    ppid: int
    name: str
    cmdline: str


def _read(path: str) -> bytes | None:
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def _all_processes() -> list[Proc]:
    result = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        stat = _read(f"/proc/{entry}/stat")
        if stat is None:
            continue
        # The name is in parentheses and may itself contain spaces or parentheses.
        text = stat.decode(errors="replace")
        name = text[text.find("(") + 1 : text.rfind(")")]
        fields = text[text.rfind(")") + 2 :].split()
        cmdline = (_read(f"/proc/{entry}/cmdline") or b"").replace(b"\0", b" ").decode(errors="replace")
        result.append(Proc(int(entry), int(fields[1]), name, cmdline.strip()))
    return result


def descendants(root: int, procs: list[Proc] | None = None) -> list[Proc]:
    """``root`` and every process below it, by parentage."""
    procs = procs if procs is not None else _all_processes()
    children: dict[int, list[Proc]] = {}
    for p in procs:
        children.setdefault(p.ppid, []).append(p)
    found = [p for p in procs if p.pid == root]
    queue = [root]
    while queue:
        for child in children.get(queue.pop(), []):
            found.append(child)
            queue.append(child.pid)
    return found


def _has_marker(pid: int, marker: bytes) -> bool:
    env = _read(f"/proc/{pid}/environ")
    return env is not None and marker in env.split(b"\0")


def mount_namespace(pid: int) -> str:
    return os.readlink(f"/proc/{pid}/ns/mnt")


def sees(pid: int, path: str | Path) -> bool:
    """Whether ``path`` (absolute) exists in the file system as process ``pid`` sees it."""
    return os.path.lexists(f"/proc/{pid}/root/{str(path).lstrip('/')}")


def pss_kib(pid: int) -> int:
    """Proportional set size of one process in KiB (0 if it is gone)."""
    data = _read(f"/proc/{pid}/smaps_rollup")
    if data is None:
        return 0
    for line in data.decode().splitlines():
        if line.startswith("Pss:"):
            return int(line.split()[1])
    return 0


_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    """Runs in each child before exec: if the test process is killed (a CTest timeout
    sends SIGKILL, which no clean-up code survives), the kernel kills the child too."""
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def _kill_all(pids: Iterable[int]):
    for pid in set(pids):
        if pid == os.getpid():
            continue
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


# --------------------------------------------------------------------------------------
# X11: sending WM_DELETE_WINDOW as a window manager does. There is no window manager under
# Xvfb and xdotool's windowclose destroys the window outright, which is not what a user's
# close button does; so this speaks Xlib through ctypes.


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def send_delete_window(display: str, wid: int):
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise RuntimeError(f"cannot open display {display}")
    try:
        event = _XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.send_event = 1
        event.xclient.window = wid
        event.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        x11.XSendEvent(dpy, wid, 0, 0, ctypes.byref(event))
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)


# --------------------------------------------------------------------------------------
# Peers


class Peer:
    """A helper program of the session (a D-Bus test service, the server, ...)."""

    def __init__(self, proc: subprocess.Popen, log: Path | None, stderr_path: Path):
        self.proc = proc
        self.log = log
        self.stderr_path = stderr_path

    def records(self) -> list:
        if self.log is None or not self.log.exists():
            return []
        out = []
        for line in self.log.read_text().splitlines():
            if line.strip():
                try:
                    out.append(json.loads(line))
                except json.JSONDecodeError:
                    out.append({"raw": line})
        return out

    def stderr(self) -> str:
        return self.stderr_path.read_text(errors="replace") if self.stderr_path.exists() else ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# --------------------------------------------------------------------------------------
# The app


# The test desktop has no accessibility bus, on purpose (NO_AT_BRIDGE, and a session bus that
# activates nothing). The engine's sandboxed web process still looks for that bus through its
# bus proxy and warns once that it is not there; every real desktop has one. The warning says
# nothing about the app, so App.stderr() leaves it out.
_NO_A11Y_BUS = re.compile(r"\n?\*\* \(WebKitWebProcess:\d+\): WARNING \*\*: [0-9:.]+: "
                          r"Can't connect to a11y bus: [^\n]*\n\n?")


class App:
    def __init__(self, session: "Session", proc: subprocess.Popen, out: Path, err: Path):
        self.session = session
        self.proc = proc
        self.pid = proc.pid
        self._out = out
        self._err = err
        self._wid: int | None = None

    def stderr(self) -> str:
        """What the app and the engine's processes wrote, less the one warning that only says
        the test desktop has no accessibility bus (see ``_NO_A11Y_BUS``)."""
        text = self._err.read_text(errors="replace") if self._err.exists() else ""
        return _NO_A11Y_BUS.sub("", text)

    def stdout(self) -> str:
        return self._out.read_text(errors="replace") if self._out.exists() else ""

    def alive(self) -> bool:
        return self.proc.poll() is None

    def wait_exit(self, timeout: float = 15) -> int:
        return self.proc.wait(timeout)

    def windows(self) -> list[int]:
        """Visible X windows of this process titled like the main window."""
        out = self.session.x("search", "--all", "--onlyvisible", "--pid", str(self.pid),
                             "--name", "^" + WINDOW_TITLE.replace(".", "\\.") + "$", check=False)
        return [int(w) for w in out.split()]

    def window(self, timeout: float = 30) -> int:
        if self._wid is None or self._wid not in self.windows():
            def find():
                if not self.alive():
                    raise AssertionError(f"the app ended (status {self.proc.returncode}) "
                                         f"before showing a window; stderr:\n{self.stderr()}")
                found = self.windows()
                return found[0] if found else None
            self._wid = wait_until(find, timeout, "the app's window")
        return self._wid

    def geometry(self, wid: int | None = None) -> tuple[int, int, int, int]:
        out = self.session.x("getwindowgeometry", "--shell", str(wid or self.window()))
        values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def normal_hints(self, wid: int | None = None) -> dict:
        out = subprocess.run(["xprop", "-id", str(wid or self.window()), "WM_NORMAL_HINTS"],
                             env=self.session.env, capture_output=True, text=True, check=True).stdout
        hints = {}
        for line in out.splitlines():
            line = line.strip()
            for key in ("minimum size", "maximum size", "base size"):
                if f"program specified {key}:" in line:
                    w, h = line.split(":", 1)[1].split("by")
                    hints[key.split()[0]] = (int(w), int(h))
        return hints

    def focus(self):
        self.session.focus(self.window())

    def key(self, *keys: str):
        self.focus()
        self.session.x("key", "--clearmodifiers", *keys)

    def type_text(self, text: str):
        self.focus()
        self.session.x("type", "--delay", "20", text)

    def click(self, x: int, y: int, button: int = 1, modifiers: Iterable[str] = ()):
        self.focus()
        mods = list(modifiers)
        self.session.x("mousemove", "--sync", str(x), str(y))
        for m in mods:
            self.session.x("keydown", m)
        self.session.x("click", str(button))
        for m in reversed(mods):
            self.session.x("keyup", m)

    def screen_point(self, rect: dict, viewport: dict) -> tuple[int, int]:
        """Screen position of the centre of a page rectangle. The web view fills the window
        below the menu bar, so its origin is the window's bottom-left corner minus the
        viewport's height; page pixels are scaled by devicePixelRatio (zoom × scale)."""
        x, y, w, h = self.geometry()
        ratio = float(viewport.get("devicePixelRatio", 1) or 1)
        view_w = round(viewport["innerWidth"] * ratio)
        view_h = round(viewport["innerHeight"] * ratio)
        origin_x = x + (w - view_w)
        origin_y = y + (h - view_h)
        cx = origin_x + round((rect["x"] + rect["width"] / 2) * ratio)
        cy = origin_y + round((rect["y"] + rect["height"] / 2) * ratio)
        return cx, cy

    def click_rect(self, rect: dict, viewport: dict, button: int = 1, modifiers: Iterable[str] = ()):
        self.click(*self.screen_point(rect, viewport), button=button, modifiers=modifiers)

    def request_close(self):
        send_delete_window(self.session.display, self.window())

    def processes(self) -> list[Proc]:
        procs = _all_processes()
        tree = {p.pid: p for p in descendants(self.pid, procs)}
        marker = self.session.marker.encode()
        for p in procs:
            if p.pid not in tree and _has_marker(p.pid, marker) and p.pid not in self.session.own_pids():
                tree[p.pid] = p
        return list(tree.values())

    def pss_kib(self) -> int:
        return sum(pss_kib(p.pid) for p in self.processes())

    def web_process(self, timeout: float = 30) -> Proc:
        # The kernel cuts process names to 15 bytes.
        return wait_until(lambda: next((p for p in self.processes()
                                        if p.name.startswith("WebKitWebProc")), None),
                          timeout, "the engine's web process")

    def terminate(self):
        pids = [p.pid for p in self.processes()]
        if self.alive():
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                pass
        _kill_all(pids)
        if self.alive():
            self.proc.kill()
            self.proc.wait()


# --------------------------------------------------------------------------------------
# The session


_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

_BROWSER_ENTRY = """[Desktop Entry]
Type=Application
Name=Olvex Test Browser
Exec={python} {script} --log {log} %u
NoDisplay=true
MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;text/html;
"""

_MIMEAPPS = """[Default Applications]
x-scheme-handler/http=olvex-test-browser.desktop
x-scheme-handler/https=olvex-test-browser.desktop
x-scheme-handler/mailto=olvex-test-browser.desktop
x-scheme-handler/tel=olvex-test-browser.desktop
text/html=olvex-test-browser.desktop

[Added Associations]
x-scheme-handler/http=olvex-test-browser.desktop;
x-scheme-handler/https=olvex-test-browser.desktop;
x-scheme-handler/mailto=olvex-test-browser.desktop;
x-scheme-handler/tel=olvex-test-browser.desktop;
"""


def _exit_on_sigterm(signum, frame):
    raise SystemExit(128 + signum)


# A polite stop (SIGTERM) unwinds through the sessions' clean-up like an error would.
try:
    if signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
        signal.signal(signal.SIGTERM, _exit_on_sigterm)
except ValueError:  # imported outside the main thread: leave signals alone
    pass


class Session:
    def __init__(self, site: str | Path | None = None, *, update_dir: str | Path | None = None,
                 server: bool = True, bus: bool = True, dmabuf: bool = False):
        self.paths = paths()
        self.site = Path(site) if site is not None else self.paths["demo_site"]
        self.update_dir = Path(update_dir) if update_dir is not None else None
        self._want_server = server
        self._want_bus = bus
        self._dmabuf = dmabuf
        self.origin = f"https://localhost:{PORT}"
        self.extra_origin = f"https://localhost:{EXTRA_PORT}"
        self.marker = f"OLVEX_E2E_SESSION={uuid.uuid4().hex}"
        # The desktop's own services (the accessibility bus and its registry, which the bus
        # starts on demand and which therefore is no child of ours) carry this marker instead:
        # the teardown ends them too, but they are never taken for part of an app.
        self.desktop_marker = self.marker + "-desktop"
        self._helpers: list[subprocess.Popen] = []
        self._apps: list[App] = []
        self._peers: list[Peer] = []
        self._server: Peer | None = None
        self._lock = None
        self.bus_address: str | None = None

    # -- set-up ------------------------------------------------------------------------

    def __enter__(self) -> "Session":
        try:
            self._setup()
        except BaseException:
            self.__exit__(*sys.exc_info())
            raise
        return self

    def _setup(self):
        # In a private network namespace (run.py) the ports are this test's alone.
        if os.environ.get("OLVEX_E2E_NETNS") != "1":
            self._lock = open(LOCK_FILE, "w")
            fcntl.flock(self._lock, fcntl.LOCK_EX)
        self.tmp = Path(tempfile.mkdtemp(prefix="olvex-e2e-"))
        self.home = self.tmp / "home"
        xdg = {
            "XDG_CONFIG_HOME": self.home / ".config",
            "XDG_DATA_HOME": self.home / ".local" / "share",
            "XDG_CACHE_HOME": self.home / ".cache",
            "XDG_STATE_HOME": self.home / ".local" / "state",
            "XDG_RUNTIME_DIR": self.tmp / "runtime",
        }
        for d in xdg.values():
            d.mkdir(parents=True, exist_ok=True)
        os.chmod(xdg["XDG_RUNTIME_DIR"], 0o700)
        self.downloads = self.home / "Downloads"
        self.downloads.mkdir()
        (xdg["XDG_CONFIG_HOME"] / "user-dirs.dirs").write_text(
            'XDG_DOWNLOAD_DIR="$HOME/Downloads"\nXDG_DESKTOP_DIR="$HOME/Desktop"\n')
        self.logs = self.tmp / "logs"
        self.logs.mkdir()
        self.browser_log = self.logs / "browser.log"
        self.beacon_log = self.logs / "beacons.log"
        self.request_log = self.logs / "requests.log"
        self.browser_log.touch()
        self.beacon_log.touch()
        self.request_log.touch()
        self._install_browser(xdg["XDG_DATA_HOME"], xdg["XDG_CONFIG_HOME"])

        env = {k: v for k, v in os.environ.items()
               if k not in ("WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "DESKTOP_STARTUP_ID",
                            "XDG_ACTIVATION_TOKEN", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY",
                            "XAUTHORITY", "SESSION_MANAGER", "XDG_CURRENT_DESKTOP",
                            "APPIMAGE", "APPDIR", "LD_LIBRARY_PATH")
               and not k.startswith(("OLVEX_APPIMAGE_", "OLVEX_INTERNAL_"))}
        env.update({k: str(v) for k, v in xdg.items()})
        env["HOME"] = str(self.home)
        env["LANG"] = env.get("LANG", "C.UTF-8") or "C.UTF-8"
        # The accessibility bridge would look for its own bus; there is none on purpose.
        env["NO_AT_BRIDGE"] = "1"
        key, value = self.marker.split("=", 1)
        env[key] = value
        if not self._dmabuf:
            env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1"
        self.env = env

        self._start_xvfb()
        if self._want_bus:
            self._start_bus()
        if self._want_server:
            self.start_server()

    def _install_browser(self, data_home: Path, config_home: Path):
        apps = data_home / "applications"
        apps.mkdir(parents=True, exist_ok=True)
        (apps / "olvex-test-browser.desktop").write_text(_BROWSER_ENTRY.format(
            python=PYTHON, script=PEERS / "test_browser.py", log=self.browser_log))
        (config_home / "mimeapps.list").write_text(_MIMEAPPS)
        (apps / "mimeapps.list").write_text(_MIMEAPPS)

    def _spawn(self, argv: list[str], name: str, env: dict | None = None, **kw) -> subprocess.Popen:
        out = open(self.logs / f"{name}.out", "ab")
        err = open(self.logs / f"{name}.err", "ab")
        proc = subprocess.Popen(argv, env=env or self.env, stdout=kw.pop("stdout", out),
                                stderr=err, stdin=subprocess.DEVNULL, start_new_session=True,
                                preexec_fn=_die_with_parent, **kw)
        out.close()
        err.close()
        self._helpers.append(proc)
        return proc

    def _start_xvfb(self):
        read_fd, write_fd = os.pipe()
        proc = self._spawn(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24",
                            "-nolisten", "tcp", "-noreset"], "xvfb", pass_fds=(write_fd,))
        os.close(write_fd)
        number = b""
        deadline = time.monotonic() + 20
        while not number.endswith(b"\n"):
            if time.monotonic() > deadline or proc.poll() is not None:
                os.close(read_fd)
                raise RuntimeError("Xvfb did not start: " + (self.logs / "xvfb.err").read_text())
            chunk = os.read(read_fd, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_fd)
        self.display = ":" + number.decode().strip()
        self.env["DISPLAY"] = self.display

    def _start_bus(self):
        socket = self.tmp / "bus"
        config = self.tmp / "bus.conf"
        config.write_text(_BUS_CONFIG.format(socket=socket))
        self._spawn(["dbus-daemon", "--nofork", "--nopidfile", f"--config-file={config}"], "dbus")
        wait_until(socket.exists, 10, "the session bus socket")
        self.bus_address = f"unix:path={socket}"
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address

    def start_server(self, site: str | Path | None = None, update_dir: str | Path | None = None,
                     cert: tuple[Path, Path] | None = None):
        """Starts (or restarts) the test HTTPS server; waits until it accepts requests.
        ``cert`` = (PEM certificate, PEM key) serves this start with another certificate
        than the build's loopback one (which the app trusts); a restart without it goes
        back to the build's."""
        self.stop_server()
        if site is not None:
            self.site = Path(site)
        if update_dir is not None:
            self.update_dir = Path(update_dir)
        # The ports are fixed; someone else's server may hold them for a while (the file
        # lock only orders sessions of this harness), so wait for them to be free.
        wait_until(lambda: _port_free(PORT) and _port_free(EXTRA_PORT), 180,
                   f"ports {PORT} and {EXTRA_PORT} to be free (another server holds them)", interval=0.5)
        argv = [str(self.paths["server"]), "--port", str(PORT), "--extra-port", str(EXTRA_PORT),
                "--root", str(self.site), "--beacon-log", str(self.beacon_log),
                "--request-log", str(self.request_log)]
        if self.update_dir is not None:
            argv += ["--update-dir", str(self.update_dir)]
        if cert is not None:
            argv += ["--cert", str(cert[0]), "--key", str(cert[1])]
        proc = self._spawn(argv, "server")
        self._server = Peer(proc, None, self.logs / "server.err")
        wait_until(lambda: self._server_ready(proc), 15, "the test HTTPS server")

    def _server_ready(self, proc: subprocess.Popen) -> bool:
        if proc.poll() is not None:
            raise RuntimeError("the test server ended: " + (self.logs / "server.err").read_text())
        return "listening" in (self.logs / "server.out").read_text(errors="replace")

    def stop_server(self):
        if self._server is not None:
            self._server.stop()
            # Later restarts append to the same log, so readiness must be checked anew.
            (self.logs / "server.out").write_text("")
            self._server = None

    # -- teardown ------------------------------------------------------------------------

    def own_pids(self) -> set[int]:
        return {p.pid for p in self._helpers} | {p.proc.pid for p in self._peers}

    def __exit__(self, *exc):
        for app in self._apps:
            try:
                app.terminate()
            except Exception:  # noqa: BLE001 - teardown goes on whatever happens
                pass
        for peer in self._peers:
            peer.stop()
        # Anything still carrying this session's marker was started by it: kill it too.
        marker = self.marker.encode()
        desktop = self.desktop_marker.encode()
        strays = [p.pid for p in _all_processes()
                  if _has_marker(p.pid, marker) or _has_marker(p.pid, desktop)]
        for helper in reversed(self._helpers):
            if helper.poll() is None:
                helper.terminate()
                try:
                    helper.wait(5)
                except subprocess.TimeoutExpired:
                    helper.kill()
                    helper.wait()
        _kill_all(strays)
        if hasattr(self, "tmp") and os.environ.get("OLVEX_E2E_KEEP") != "1":
            shutil.rmtree(self.tmp, ignore_errors=True)
        if self._lock is not None:
            self._lock.close()
        return False

    # -- the app -------------------------------------------------------------------------

    def app_env(self, env: dict | None = None) -> dict:
        merged = dict(self.env)
        for k, v in (env or {}).items():
            if v is None:
                merged.pop(k, None)
            else:
                merged[k] = str(v)
        return merged

    def start_app(self, args: Iterable[str] = (), env: dict | None = None,
                  exe: str | Path | None = None) -> App:
        n = len(self._apps)
        out = self.logs / f"app{n}.out"
        err = self.logs / f"app{n}.err"
        with open(out, "wb") as o, open(err, "wb") as e:
            proc = subprocess.Popen([str(exe or self.paths["app"]), *args], env=self.app_env(env),
                                    stdout=o, stderr=e, stdin=subprocess.DEVNULL,
                                    cwd=self.home, start_new_session=True,
                                    preexec_fn=_die_with_parent)
        app = App(self, proc, out, err)
        self._apps.append(app)
        return app

    def run_app(self, args: Iterable[str] = (), env: dict | None = None,
                exe: str | Path | None = None, timeout: float = 30, cwd: str | Path | None = None):
        return subprocess.run([str(exe or self.paths["app"]), *args], env=self.app_env(env),
                              capture_output=True, text=True, timeout=timeout,
                              cwd=cwd or self.home, stdin=subprocess.DEVNULL,
                              preexec_fn=_die_with_parent)

    # -- observations --------------------------------------------------------------------

    def beacons(self, since: int = 0) -> list:
        lines = self.beacon_log.read_text(errors="replace").splitlines()
        out = []
        for line in lines[since:]:
            try:
                out.append(json.loads(line))
            except json.JSONDecodeError:
                out.append({"raw": line})
        return out

    def beacon_mark(self) -> int:
        return len(self.beacon_log.read_text(errors="replace").splitlines())

    def wait_for_beacon(self, predicate: Callable[[dict], bool], timeout: float = 30, since: int = 0) -> dict:
        def find():
            for b in self.beacons(since):
                if isinstance(b, dict) and predicate(b):
                    return b
            return None
        try:
            return wait_until(find, timeout, "a beacon")
        except AssertionError:
            raise AssertionError(f"no matching beacon within {timeout:g} s; got: {self.beacons(since)}; "
                                 f"app stderr: {[a.stderr() for a in self._apps]}") from None

    def requests(self) -> list[dict]:
        return [json.loads(line) for line in self.request_log.read_text().splitlines() if line.strip()]

    def browser_urls(self) -> list[str]:
        return [line for line in self.browser_log.read_text().splitlines() if line]

    def wait_for_browser(self, predicate: Callable[[str], bool], timeout: float = 15) -> str:
        return wait_until(lambda: next((u for u in self.browser_urls() if predicate(u)), None),
                          timeout, "a URL handed to the test browser")

    # -- peers ---------------------------------------------------------------------------

    def start_peer(self, argv: list[str], bus_name: str | None = None, env: dict | None = None,
                   log: Path | None = None, name: str = "peer") -> Peer:
        n = len(self._peers)
        err = self.logs / f"{name}{n}.err"
        proc = self._spawn(argv, f"{name}{n}", env=self.app_env(env))
        self._helpers.remove(proc)
        peer = Peer(proc, log, err)
        self._peers.append(peer)
        if bus_name is not None:
            def owned():
                if proc.poll() is not None:
                    raise RuntimeError(f"peer {argv} ended: {peer.stderr()}")
                return self.name_has_owner(bus_name)
            wait_until(owned, 15, f"{bus_name} on the session bus")
        return peer

    def name_has_owner(self, name: str) -> bool:
        result = subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{name}"],
            env=self.env, capture_output=True, text=True)
        return "boolean true" in result.stdout

    def start_notification_service(self, markup: bool = True, **flags) -> Peer:
        """The notification service of tests/peers/notification_service.py (its docstring
        lists the flags and its control interface). ``markup=False`` leaves "body-markup"
        out of its capabilities; other ``flags`` become options (``fail_notify="x"`` →
        ``--fail-notify x``, ``foo=True`` → ``--foo``)."""
        n = len(self._peers)
        log = self.logs / f"notifications{n}.jsonl"
        argv = [PYTHON, str(PEERS / "notification_service.py"), "--log", str(log)]
        if not markup:
            argv.append("--no-body-markup")
        argv += _flags(flags)
        name = flags.get("name") or "org.freedesktop.Notifications"
        return self.start_peer(argv, name, log=log, name="notifications")

    def gdbus_call(self, dest: str, path: str, method: str, *args: str, timeout: float = 10) -> str:
        """Calls a method on the session bus with gdbus; returns its printed reply."""
        result = subprocess.run(["gdbus", "call", "--session", "--dest", dest, "--object-path", path,
                                 "--method", method, *args],
                                env=self.env, capture_output=True, text=True, timeout=timeout)
        if result.returncode != 0:
            raise RuntimeError(f"gdbus call {method} failed: {result.stderr.strip()}")
        return result.stdout.strip()

    def start_file_manager(self, fail: bool = False) -> Peer:
        n = len(self._peers)
        log = self.logs / f"file_manager{n}.jsonl"
        argv = [PYTHON, str(PEERS / "file_manager.py"), "--log", str(log)]
        if fail:
            argv.append("--fail")
        return self.start_peer(argv, "org.freedesktop.FileManager1", log=log, name="file_manager")

    def start_portal(self, color_scheme: int = 0, **flags) -> Peer:
        n = len(self._peers)
        log = self.logs / f"portal{n}.jsonl"
        argv = [PYTHON, str(PEERS / "desktop_portal.py"), "--log", str(log),
                "--color-scheme", str(color_scheme)] + _flags(flags)
        return self.start_peer(argv, "org.freedesktop.portal.Desktop", log=log, name="portal")

    def set_color_scheme(self, value: int):
        """Tells the test portal to change the colour scheme and emit SettingChanged."""
        subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.portal.Desktop",
                        "/org/freedesktop/portal/desktop", "co.quorvantis.TestControl.SetColorScheme",
                        f"uint32:{value}"], env=self.env, check=True, capture_output=True)

    # -- X ---------------------------------------------------------------------------------

    def x(self, *args: str, check: bool = True) -> str:
        result = subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True, timeout=30)
        if check and result.returncode != 0:
            raise RuntimeError(f"xdotool {' '.join(args)} failed: {result.stderr.strip()}")
        return result.stdout

    def focus(self, wid: int):
        self.x("windowfocus", "--sync", str(wid))

    def screenshot(self, path: str | Path, wid: int | None = None) -> Path:
        """Saves the screen (or one window) as a PNG file, through GDK in a helper process
        so that this process never opens the display itself."""
        code = ("import sys, gi\n"
                "gi.require_version('Gdk', '3.0'); gi.require_version('GdkX11', '3.0')\n"
                "from gi.repository import Gdk, GdkX11\n"
                "d = Gdk.Display.get_default()\n"
                "w = GdkX11.X11Window.foreign_new_for_display(d, int(sys.argv[2])) if sys.argv[2] != '0' "
                "else Gdk.get_default_root_window()\n"
                "pb = Gdk.pixbuf_get_from_window(w, 0, 0, w.get_width(), w.get_height())\n"
                "pb.savev(sys.argv[1], 'png', [], [])\n")
        subprocess.run([PYTHON, "-c", code, str(path), str(wid or 0)], env=self.env, check=True,
                       capture_output=True, timeout=30)
        return Path(path)

    def self_signed_cert(self, host: str = "localhost") -> tuple[Path, Path]:
        """A new self-signed certificate and key for ``host``, which no app trusts."""
        pem, key = self.tmp / f"untrusted-{host}.pem", self.tmp / f"untrusted-{host}.key"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-keyout", str(key), "-out", str(pem), "-subj", f"/CN={host}",
                        "-addext", f"subjectAltName=DNS:{host}"], check=True, capture_output=True)
        return pem, key

    def start_accessibility(self) -> Peer:
        """The desktop's accessibility bus (AT-SPI) on the session bus, so that the app's
        widgets can be read as a screen reader reads them (``accessible_widgets``). Apps
        started afterwards need ``env={"NO_AT_BRIDGE": None}``."""
        key, value = self.desktop_marker.split("=", 1)
        return self.start_peer(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                               "org.a11y.Bus", env={key: value}, name="a11y")

    def accessible_widgets(self, pid: int) -> list[dict]:
        """The widgets of the app with this pid as AT-SPI shows them, outside the web
        content: [{"role", "name", "text", "showing"}], in tree order."""
        return self._accessible_nodes(pid, page=False)

    def accessible_page(self, pid: int) -> list[dict]:
        """The web content of the app with this pid as AT-SPI shows it to a screen reader:
        [{"role", "name", "text", "showing"}] of every node inside the page's document, in tree
        order. The document's nodes live in the web process, which the app's window embeds over
        the accessibility bus, so they are there only if the web process reached that bus."""
        return self._accessible_nodes(pid, page=True)

    def _accessible_nodes(self, pid: int, page: bool) -> list[dict]:
        """The app's accessible nodes inside the page's document (page) or outside it. Read in a
        helper process so that this process never joins the session's buses itself."""
        code = (
            "import json, sys, gi\n"
            "gi.require_version('Atspi', '2.0')\n"
            "from gi.repository import Atspi\n"
            "page = sys.argv[2] == 'page'\n"
            "out = []\n"
            "def walk(node, depth, inside):\n"
            "    role = node.get_role_name()\n"
            "    document = role in ('document web', 'document frame')\n"
            "    if depth > 60 or (document and not page):\n"
            "        return\n"
            "    inside = inside or document\n"
            "    if inside == page:\n"
            "        text = ''\n"
            "        iface = node.get_text_iface()\n"
            "        if iface is not None:\n"
            "            text = Atspi.Text.get_text(iface, 0, Atspi.Text.get_character_count(iface))\n"
            "        states = node.get_state_set()\n"
            "        out.append({'role': role, 'name': node.get_name(), 'text': text,\n"
            "                    'showing': states.contains(Atspi.StateType.SHOWING)})\n"
            "    for i in range(node.get_child_count()):\n"
            "        child = node.get_child_at_index(i)\n"
            "        if child is not None:\n"
            "            walk(child, depth + 1, inside)\n"
            "desktop = Atspi.get_desktop(0)\n"
            "for i in range(desktop.get_child_count()):\n"
            "    app = desktop.get_child_at_index(i)\n"
            "    if app is not None and app.get_process_id() == int(sys.argv[1]):\n"
            "        walk(app, 0, False)\n"
            "print(json.dumps(out))\n")
        result = subprocess.run([PYTHON, "-c", code, str(pid), "page" if page else "widgets"],
                                env=self.env, capture_output=True, text=True, timeout=60)
        if result.returncode != 0:
            raise RuntimeError(f"reading the accessibility tree failed: {result.stderr.strip()}")
        return json.loads(result.stdout)

    def focused_window(self) -> int:
        """The window that has the keyboard focus (0 when it is the root or none)."""
        out = self.x("getwindowfocus", "-f", check=False).strip()
        return int(out) if out.isdigit() else 0

    def other_window(self, title: str = "other") -> tuple[subprocess.Popen, int]:
        proc = self._spawn(["xmessage", "-title", title, "-geometry", "200x80+10+10",
                            "an unrelated window"], "xmessage")
        wid = wait_until(lambda: self.x("search", "--onlyvisible", "--name", f"^{title}$", check=False).split(),
                         10, "the other window")[0]
        return proc, int(wid)

    wait_until = staticmethod(wait_until)


def _port_free(port: int) -> bool:
    import socket
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind((host, port))
            except OSError:
                return False
    return True


def _flags(flags: dict) -> list[str]:
    argv = []
    for key, value in flags.items():
        option = "--" + key.replace("_", "-")
        if value is True:
            argv.append(option)
        elif value not in (False, None):
            argv += [option, str(value)]
    return argv
