"""Test-side half of driver.js: builds a session's site folder and drives its page.

The site is a copy of the page folders given, plus driver.js and an empty control.json.
``PageDriver.run(op, ...)`` appends a command to control.json and waits for the page's
answer; ``notices()`` gives the "olvex-download" notices the current page heard, in the
order it heard them.
"""

from __future__ import annotations

import json
import shutil
from pathlib import Path

HERE = Path(__file__).resolve().parent

# Generated bodies of the test server repeat this 251-byte pattern (see demo/server.cpp).
PATTERN = bytes(33 + (i % 251) % 94 for i in range(251))


def expected_body(size: int) -> bytes:
    return (PATTERN * (size // len(PATTERN) + 1))[:size]


def file_is_complete(path: Path, size: int) -> bool:
    """True when the file holds exactly the server's body of that size (compared in blocks,
    so a 200 MB file is never held in memory twice)."""
    if not path.is_file() or path.stat().st_size != size:
        return False
    block = PATTERN * 4096
    with open(path, "rb") as f:
        offset = 0
        while True:
            data = f.read(len(block))
            if not data:
                return offset == size
            if data != block[: len(data)]:
                return False
            offset += len(data)


def build_site(session, *folders: Path) -> Path:
    """Copies the folders into the session's own site folder and starts the server on it."""
    site = session.tmp / "site"
    for folder in folders:
        shutil.copytree(folder, site, dirs_exist_ok=True, ignore=shutil.ignore_patterns("*.py", "__pycache__"))
    shutil.copy(HERE / "driver.js", site / "driver.js")
    (site / "control.json").write_text("[]")
    session.start_server(site)
    return site


class PageDriver:
    def __init__(self, session, site: Path):
        self.s = session
        self.control = site / "control.json"
        self.commands: list[dict] = []
        self.nonce: str | None = None
        self.load: dict | None = None

    # -- observations ---------------------------------------------------------------------

    def records(self, event: str | None = None, nonce: str | None = None) -> list[dict]:
        """Beacons of one page load (default: the current one), in the page's order."""
        nonce = nonce or self.nonce
        found = {b["n"]: b for b in self.s.beacons() if isinstance(b, dict) and b.get("nonce") == nonce
                 and (event is None or b.get("event") == event)}
        # A beacon whose answer a navigation cut off is sent again; it counts once.
        return [found[n] for n in sorted(found)]

    def notices(self, nonce: str | None = None) -> list[dict]:
        return [b["notice"] for b in self.records("notice", nonce)]

    def notices_of(self, download_id: int) -> list[dict]:
        return [n for n in self.notices() if n.get("id") == download_id]

    def wait_ready(self, path: str | None = None, timeout: float = 60) -> dict:
        """Waits for a page load (of ``path`` if given) that is listening and polling, newer
        than the current one; it becomes the current page."""
        old = self.nonce

        def ready():
            for b in self.s.beacons():
                if (isinstance(b, dict) and b.get("event") == "ready" and b.get("nonce") != old
                        and (path is None or b.get("path") == path)):
                    return b
            return None

        ready_beacon = self.s.wait_until(ready, timeout, f"the page {path or ''} to be ready")
        self.nonce = ready_beacon["nonce"]
        self.load = self.records("load")[0]
        if not self.load.get("native"):
            raise AssertionError("the page has no native API")
        if not self.records("listening"):
            raise AssertionError(f"the page could not listen: {self.records('listen-failed')}")
        return self.load

    def wait_notice(self, predicate, timeout: float = 60, what: str = "a download notice") -> dict:
        def find():
            return next((n for n in self.notices() if predicate(n)), None)
        try:
            return self.s.wait_until(find, timeout, what)
        except AssertionError:
            raise AssertionError(f"timed out waiting for {what}; notices: {self.notices()}") from None

    def wait_end(self, download_id: int, timeout: float = 120) -> dict:
        return self.wait_notice(lambda n: n.get("id") == download_id and n["state"] in ("finished", "failed"),
                                timeout, f"the end of download {download_id}")

    # -- commands -------------------------------------------------------------------------

    def send(self, op: str, **fields) -> int:
        seq = len(self.commands) + 1
        self.commands.append(dict(fields, seq=seq, op=op))
        tmp = self.control.with_suffix(".tmp")
        tmp.write_text(json.dumps(self.commands))
        tmp.replace(self.control)
        return seq

    def result(self, seq: int, timeout: float = 30) -> dict:
        def find():
            return next((b for b in self.records("result") if b["seq"] == seq), None)
        return self.s.wait_until(find, timeout, f"the page's answer to command {seq}")

    def run(self, op: str, timeout: float = 30, **fields) -> dict:
        """Runs one command in the page; its answer without the beacon's own fields."""
        answer = self.result(self.send(op, **fields), timeout)
        return {k: answer[k] for k in ("ok", "value", "error") if k in answer}

    def invoke(self, command: str, args: dict | None = None, timeout: float = 30) -> dict:
        """Calls a native command from the page: {"ok": True, "value": ...} or
        {"ok": False, "error": "..."}."""
        return self.run("invoke", timeout, command=command, args=args or {})

    def download(self, *hrefs: str, timeout: float = 60, plain: bool = False):
        """Clicks links to the hrefs, with the download attribute unless ``plain``: a plain
        link loads, and its response becomes a download only when the page cannot show it."""
        self.run("download", timeout, hrefs=list(hrefs), plain=plain)

    def start_download(self, href: str, timeout: float = 60) -> dict:
        """Clicks a download link and returns the "started" notice of the new download."""
        before = {n["id"] for n in self.notices() if n["state"] == "started"}
        self.download(href)
        return self.wait_notice(lambda n: n["state"] == "started" and n["id"] not in before, timeout,
                                f"a new download of {href}")
