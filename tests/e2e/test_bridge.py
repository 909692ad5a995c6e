#!/usr/bin/python3
"""The native bridge, the page scripts and the navigation hooks, seen from outside: which
frames may call which commands, trusted clicks on links, the checkout hand-off, new
windows and foreign navigations, the titlebar style, page events, the launcher badge and
the opener.

Each test starts the app once on a page of tests/e2e/pages/bridge (copied into a
temporary site whose start page is that page) and observes beacons, the test browser's
log, the server's request log and the session bus.
"""

import os
import shutil
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

PAGES = Path(__file__).resolve().parent / "pages" / "bridge"
INSTALL_KINDS = {"appimage", "pacman", "other", "unknown"}
STRIPE_DEMO = "https://checkout.stripe.com/c/pay/cs_test_demo"
STRIPE_AFTER_LINK = "https://checkout.stripe.com/c/pay/cs_test_after_link"
# Long enough for a hand-off to the test browser to have shown up in its log.
SETTLE = 2.0


FRAME_CALLBACKS = ("Only the top-level document can listen for events or take channel messages; "
                   "this request came from a frame")


def not_allowed(command):
    return {"ok": False, "error": f"Command {command} not allowed by ACL"}


def app_usage(pid: int) -> dict:
    """The app process's peak resident memory (KiB) and its processor time so far (s)."""
    status = Path(f"/proc/{pid}/status").read_text()
    peak = next(int(line.split()[1]) for line in status.splitlines() if line.startswith("VmHWM:"))
    stat = Path(f"/proc/{pid}/stat").read_text()
    fields = stat[stat.rfind(")") + 2:].split()
    ticks = int(fields[11]) + int(fields[12])  # utime and stime
    return {"peak_kib": peak, "cpu_s": ticks / os.sysconf("SC_CLK_TCK")}


class Site:
    """A temporary copy of the bridge pages whose start page ("/") is ``start``."""

    def __init__(self, start: str):
        self.dir = Path(tempfile.mkdtemp(prefix="olvex-bridge-site-"))
        shutil.copytree(PAGES, self.dir, dirs_exist_ok=True)
        shutil.copyfile(PAGES / start, self.dir / "index.html")

    def __enter__(self):
        return self.dir

    def __exit__(self, *exc):
        shutil.rmtree(self.dir, ignore_errors=True)
        return False


def event(name, path=None):
    return lambda b: b.get("event") == name and (path is None or b.get("path") == path)


class LauncherWatch:
    """Records the launcher entry "Update" signals on the session bus, through a
    connection and a main loop of its own in a thread."""

    def __init__(self, address: str):
        from gi.repository import Gio, GLib  # python3-gi, as the D-Bus test peers use

        self.signals = []
        self._ready = threading.Event()
        self._GLib = GLib

        def run():
            context = GLib.MainContext.new()
            context.push_thread_default()
            flags = (Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                     | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
            connection = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
            connection.signal_subscribe(
                None, "com.canonical.Unity.LauncherEntry", "Update", None, None,
                Gio.DBusSignalFlags.NONE,
                lambda _c, sender, path, _i, _m, params: self.signals.append(
                    {"path": path, "uri": params[0], "props": dict(params[1])}))
            self._loop = GLib.MainLoop.new(context, False)
            self._ready.set()
            self._loop.run()
            connection.close_sync(None)
            context.pop_thread_default()

        self._thread = threading.Thread(target=run, daemon=True)
        self._thread.start()
        self._ready.wait(10)

    def stop(self):
        self._loop.quit()
        self._thread.join(5)


class BridgeTest(unittest.TestCase):
    def test_only_the_deployments_own_frames_may_call_and_no_frame_sees_the_handler(self):
        with Site("acl.html") as site, harness.Session(site) as s:
            notifications = s.start_notification_service()
            app = s.start_app()
            top = s.wait_for_beacon(event("top"), 60)
            settled = s.wait_for_beacon(event("frames-settled"), 30)
            time.sleep(0.5)  # the last frame reports may still be on their way
            frames = {b["kind"]: b for b in s.beacons() if b.get("event") == "frame"}

            # The deployment page may call; the answers are the exact texts.
            results = [r["result"] for r in top["results"]]
            self.assertTrue(results[0]["ok"], results[0])
            self.assertIn(results[0]["value"], INSTALL_KINDS)
            invalid = "invalid args `id` for command `retry_download`: "
            self.assertEqual(results[1:], [
                {"ok": False, "error": "Command foo not found"},
                {"ok": False, "error": "Command INSTALL_KIND not found"},
                {"ok": False, "error": invalid + "command retry_download missing required key id"},
                {"ok": False, "error": invalid + "invalid value: integer `-1`, expected u64"},
                {"ok": False, "error": invalid + "invalid type: floating point `1.5`, expected u64"},
                {"ok": True, "value": None},
                {"ok": True, "value": None},
                not_allowed("plugin:opener|open_path"),
            ])
            # "href": null is taken like an absent "href": the two notifications differ
            # only in their texts.
            shown = [r["args"] for r in notifications.records() if r.get("method") == "Notify"]
            self.assertEqual([(n["summary"], n["body"]) for n in shown],
                             [("Absent", "no href"), ("Null", "href null")])
            strip = lambda n: {k: v for k, v in n.items() if k not in ("summary", "body")}  # noqa: E731
            self.assertEqual(strip(shown[0]), strip(shown[1]))

            # Frames that are not the deployment's own pages get the ACL text for every
            # command, the program's own and the modules' alike.
            for kind, origin in (("sandboxed", "null"), ("about-blank", s.origin)):
                with self.subTest(frame=kind):
                    self.assertIn(kind, frames)
                    self.assertEqual(frames[kind]["selfOrigin"], origin)
                    self.assertEqual(frames[kind]["results"],
                                     {c: not_allowed(c) for c in frames[kind]["results"]})
            # A frame of the deployment origin is one of its pages (the control).
            # It may not listen for events, which reach the top-level document only.
            same = frames["same-origin"]["results"]
            self.assertIn(same["install_kind"].get("value"), INSTALL_KINDS)
            self.assertEqual(same.pop("plugin:event|listen"), {"ok": False, "error": FRAME_CALLBACKS})
            self.assertTrue(all(r["ok"] for r in same.values()), same)

            # Frames of another origin, srcdoc and data: frames never load: the
            # navigation hook refuses them, so no document of theirs can call anything,
            # and the second origin's server never sees a request.
            self.assertEqual({k: settled["frames"][k] for k in ("extra", "srcdoc", "data")},
                             {"extra": "about:blank", "srcdoc": "about:blank", "data": "about:blank"})
            self.assertEqual(set(frames), {"sandboxed", "about-blank", "same-origin"})
            self.assertEqual([r for r in s.requests() if r["port"] == harness.EXTRA_PORT], [])

            # No frame's page script finds a native handler to post to directly.
            self.assertEqual(top["handler"], "undefined")
            self.assertEqual({k: b["handler"] for k, b in frames.items()},
                             {k: "undefined" for k in frames})
            # The titlebar style is in the top document only, once.
            self.assertEqual(top["titlebarStyles"], 1)
            self.assertEqual(frames["same-origin"]["titlebarStyles"], 0)

            # Only the deployment's own frame reached the browser.
            time.sleep(0.5)
            self.assertEqual(s.browser_urls(), ["https://example.com/from-frame-same-origin"])
            self.assertEqual(app.stderr().strip(), "")

    def test_trusted_clicks_on_foreign_links_go_to_the_browser_and_the_page_stays(self):
        # (element id, xdotool button, modifiers, URL handed to the browser or None)
        cases = [
            ("plain", 1, (), "https://example.com/plain"),
            ("blank", 1, (), "https://example.com/blank"),
            ("ctrl", 1, ("ctrl",), "https://example.com/ctrl"),
            ("ctrl-blank", 1, ("ctrl",), "https://example.com/ctrl-blank"),
            ("middle", 2, (), "https://example.com/middle"),
            ("middle-blank", 2, (), "https://example.com/middle-blank"),
            ("in-shadow", 1, (), "https://example.com/shadow"),
            ("mailto", 1, (), "mailto:someone@example.com?subject=Hi"),
            ("tel", 1, (), "tel:+15551234567"),
            ("ftp", 1, (), None),
            ("js", 1, (), None),
            ("right", 3, (), None),
        ]
        with Site("clicks.html") as site, harness.Session(site) as s:
            app = s.start_app()
            load = s.wait_for_beacon(event("load"), 60)
            expected = []
            for link, button, mods, url in cases:
                with self.subTest(link=link):
                    mark = s.beacon_mark()
                    app.click_rect(load["rects"][link], load["viewport"], button=button, modifiers=mods)
                    kind = {1: "click", 2: "auxclick", 3: "auxclick"}[button]
                    seen = s.wait_for_beacon(lambda b: b.get("event") == kind and b.get("link") == link,
                                             15, since=mark)
                    self.assertTrue(seen["trusted"])
                    self.assertEqual(seen["nonce"], load["nonce"])
                    # The app takes a click over exactly when it hands the link on.
                    self.assertEqual(seen["prevented"], url is not None)
                    if url is not None:
                        expected.append(url)
                        s.wait_for_browser(lambda u, url=url: u == url)
                    if link == "js":
                        # Left to the page: the javascript: link ran.
                        s.wait_for_beacon(event("javascript-link"), 10, since=mark)
            time.sleep(SETTLE)
            self.assertEqual(s.browser_urls(), expected)
            # The page never changed: one document all along.
            self.assertEqual([b for b in s.beacons() if b.get("event") == "load"], [load])
            self.assertEqual({b.get("nonce") for b in s.beacons()}, {load["nonce"]})
            self.assertTrue(app.alive())

    def test_checkout_hand_off_only_for_a_pay_post_or_the_payment_link(self):
        with Site("checkout.html") as site, harness.Session(site) as s:
            app = s.start_app()
            load = s.wait_for_beacon(event("load", "/"), 60)

            def click(element, page):
                app.click_rect(page["rects"][element], page["viewport"])

            # Cases that must not authorise. Those that leave the page land on the shop
            # page, which tries the checkout host by script and comes back; those that
            # stay are followed by such a try from this page ("probe").
            for element, leaves in (("pay-get", True), ("pay-later", True), ("other-link", True),
                                    ("pay-slash", False), ("synthetic", False)):
                with self.subTest(case=element):
                    mark = s.beacon_mark()
                    click(element, load)
                    if leaves:
                        s.wait_for_beacon(lambda b: b.get("event") == "load" and b["path"].startswith("/shop"),
                                          30, since=mark)
                        load = s.wait_for_beacon(event("load", "/"), 30, since=mark)
                    else:
                        time.sleep(1)
                        if element == "synthetic":
                            synthetic = s.wait_for_beacon(event("synthetic"), 10, since=mark)
                            self.assertTrue(synthetic["dispatched"])
                        self.assertEqual([b for b in s.beacons(mark) if b.get("event") == "load"], [])
                        click("probe", load)
                        s.wait_for_beacon(event("probe"), 10, since=mark)
                    time.sleep(1)
                    self.assertEqual(s.browser_urls(), [])
            paths = [(r["method"], r["path"], r.get("query") or "") for r in s.requests()
                     if r["path"].startswith("/shop/checkout")]
            self.assertIn(("GET", "/shop/checkout", "intent=pay"), paths)
            self.assertIn(("POST", "/shop/checkout/", ""), paths)
            time.sleep(SETTLE - 1)
            self.assertEqual(s.browser_urls(), [])

            # A trusted "pay" POST: the server's redirect to the checkout host goes to the
            # browser and the app stays on its page. The authorisation is used up.
            mark = s.beacon_mark()
            click("pay", load)
            s.wait_for_browser(lambda u: u == STRIPE_DEMO)
            time.sleep(1)
            self.assertEqual([b for b in s.beacons(mark) if b.get("event") == "load"], [])
            click("probe", load)
            probe = s.wait_for_beacon(event("probe"), 10, since=mark)
            self.assertEqual(probe["nonce"], load["nonce"])
            time.sleep(SETTLE)
            self.assertEqual(s.browser_urls(), [STRIPE_DEMO])

            # The payment link authorises and still loads inside; the checkout host,
            # reached later from another page, is handed off on that authorisation.
            mark = s.beacon_mark()
            click("pay-link", load)
            s.wait_for_beacon(event("load", "/payments/checkout"), 30, since=mark)
            s.wait_for_beacon(event("load", "/after-pay/"), 30, since=mark)
            s.wait_for_browser(lambda u: u == STRIPE_AFTER_LINK)
            time.sleep(1)
            self.assertEqual(s.browser_urls(), [STRIPE_DEMO, STRIPE_AFTER_LINK])
            self.assertEqual(app.stderr().strip(), "")

    def test_only_a_user_gesture_opens_a_window_and_frames_cannot_move_the_page(self):
        with Site("popups.html") as site, harness.Session(site) as s:
            app = s.start_app()
            load = s.wait_for_beacon(event("load", "/"), 60)
            top = s.wait_for_beacon(event("top-opened"), 30)
            frames = {kind: s.wait_for_beacon(lambda b, k=kind: b.get("event") == "frame-opened"
                                              and b.get("kind") == k, 30)
                      for kind in ("same-origin", "sandboxed")}
            # Script without the user's click asked for a deployment page three times: the
            # top page and two frames, one of them of another (opaque) origin. None of it
            # opened or loaded anything; the page stayed.
            self.assertEqual([top["opened"]] + [f["opened"] for f in frames.values()], [False] * 3)
            time.sleep(SETTLE)
            self.assertEqual([r for r in s.requests() if r["path"].startswith("/flow/")], [])
            self.assertEqual([b for b in s.beacons() if b.get("event") == "load"], [load])

            # The user's own click: the site page asked for loads in the main window, and no
            # window object is handed back, since there is no second window.
            app.click_rect(load["rects"]["open"], load["viewport"])
            clicked = s.wait_for_beacon(event("clicked"), 15)
            self.assertEqual((clicked["trusted"], clicked["opened"]), (True, False))
            s.wait_for_beacon(event("load", "/opened/?via=click"), 30)
            self.assertEqual([r for r in s.requests() if r["path"].startswith("/flow/")], [])
            self.assertEqual(app.stderr().strip(), "")

    def test_a_frame_that_may_not_call_costs_the_app_nothing_however_large_its_requests(self):
        # A sandboxed frame of the site (an opaque origin, so not one of the deployment's pages)
        # sends a 1 MiB and a 64 MiB request, then floods the bridge with 3 MiB ones while the
        # top page keeps calling. The app process's peak memory and processor time are read
        # from /proc around each step.
        limit = "Request too large: the limit is 4 MiB (4194304 characters)"
        with Site("flood.html") as site, harness.Session(site) as s:
            app = s.start_app()
            usage = {}
            for label in ("1MiB", "64MiB"):
                s.wait_for_beacon(lambda b, l=label: b.get("event") == "large-ready" and b["label"] == l, 60)
                before = app_usage(app.pid)
                done = s.wait_for_beacon(lambda b, l=label: b.get("event") == "large-done" and b["label"] == l, 60)
                time.sleep(1)
                after = app_usage(app.pid)
                usage[label] = {"peak_kib": after["peak_kib"] - before["peak_kib"],
                                "cpu_s": round(after["cpu_s"] - before["cpu_s"], 2),
                                "result": done["result"]}
            self.assertEqual(usage["1MiB"]["result"], not_allowed("install_kind"), usage)
            self.assertEqual(usage["64MiB"]["result"], {"ok": False, "error": limit}, usage)
            # Refused before anything was copied or parsed: the 64 MiB request left no trace in
            # the app's peak memory (a single copy of it would be 64 MiB) and cost no more
            # processor time than the small one.
            self.assertLess(usage["64MiB"]["peak_kib"], 16 * 1024, usage)
            self.assertLess(usage["64MiB"]["cpu_s"], usage["1MiB"]["cpu_s"] + 0.3, usage)

            # While the frame floods, the top page's calls keep answering within a second.
            top = s.wait_for_beacon(event("top-calls"), 60)
            flood = s.wait_for_beacon(event("flood-done"), 120)
            print(f"\nlarge requests: {usage}; top calls (ms): {[c['ms'] for c in top['calls']]}; "
                  f"flood: {flood}", file=sys.stderr)
            self.assertGreater(len(top["calls"]), 10, top)
            self.assertEqual([c["result"] for c in top["calls"]],
                             [{"ok": True, "value": None}] * len(top["calls"]))
            self.assertLess(max(c["ms"] for c in top["calls"]), 1000, top["calls"])
            self.assertEqual(flood["outcomes"], {"Command install_kind not allowed by ACL": flood["sent"]})
            self.assertTrue(app.alive())
            self.assertEqual(app.stderr().strip(), "")

    def test_only_the_top_level_document_may_listen_or_take_channel_messages(self):
        # Events and channel messages are delivered to the window's top-level document only.
        # A frame of the site that asks for either is refused with that reason, and the
        # channel's command does not run; the top document's listener and channel still work.
        # The top page also holds a callback with id 1, the id the frame's listener would have
        # had: nothing may ever call it.
        frame_only = {"ok": False, "error": FRAME_CALLBACKS}
        with Site("events.html") as site, harness.Session(site) as s:
            app = s.start_app()
            report = s.wait_for_beacon(event("events"), 60)
            self.assertEqual(report["frame"], {"listen": frame_only, "channel": frame_only})
            # The same command from the top document runs and answers for the unknown update.
            self.assertEqual(report["channel"], {"ok": False, "error": "resource id 999 is invalid"})
            own = report["own"]
            self.assertEqual(own[0], {"state": "started", "id": own[0]["id"], "name": "by-document.bin"})
            self.assertEqual(own[-1]["state"], "finished")
            self.assertEqual(report["stray"], [])
            self.assertEqual([b for b in s.beacons() if b.get("event") in ("frame-notice", "frame-channel")], [])
            self.assertEqual(app.stderr().strip(), "")

    def test_events_opener_badge_new_windows_foreign_places_and_the_titlebar(self):
        with Site("api.html") as site, harness.Session(site) as s:
            watch = LauncherWatch(s.bus_address)
            try:
                app = s.start_app()
                api = s.wait_for_beacon(event("api"), 60)
                stayed = s.wait_for_beacon(event("stayed"), 30)
                app.click_rect(stayed["rects"]["blank-link"], stayed["viewport"])
                late = s.wait_for_beacon(event("late-head"), 30)
                time.sleep(0.5)
            finally:
                watch.stop()
            beacons = s.beacons()

            # Page events: a listener of "olvex-download" gets the download's notices, in their
            # order (the page's own list: its beacons may overtake each other on the way).
            notices = api["notices"]
            self.assertEqual(notices[0], {"state": "started", "id": notices[0]["id"], "name": "bridge-event.bin"})
            self.assertEqual(notices[-1]["state"], "finished")
            self.assertTrue((s.downloads / "bridge-event.bin").exists())

            # The opener: inside its scope to the browser, outside it refused.
            opener = {o["url"]: o["result"] for o in api["opener"]}
            self.assertEqual(opener, {
                "https://example.com/opened": {"ok": True, "value": None},
                "mailto:someone@example.com": {"ok": True, "value": None},
                "file:///etc/passwd": not_allowed("plugin:opener|open_url"),
                "ftp://x": not_allowed("plugin:opener|open_url"),
                "(helper)": {"ok": True, "value": None},
            })
            s.wait_until(lambda: len(s.browser_urls()) >= 3, 10, "the opened URLs")
            time.sleep(0.5)
            self.assertEqual(sorted(s.browser_urls()),
                             sorted(["https://example.com/opened", "mailto:someone@example.com",
                                     "tel:+15550000"]))

            # The launcher badge: one "Update" signal per call, count then cleared.
            self.assertEqual(api["badge"], [{"ok": True, "value": None}] * 2)
            self.assertEqual(len(watch.signals), 2, watch.signals)
            for signal, (count, visible) in zip(watch.signals, ((5, True), (0, False))):
                self.assertTrue(signal["uri"].startswith("application://"), signal)
                self.assertTrue(signal["uri"].endswith(".desktop"), signal)
                self.assertEqual(signal["props"], {"count": count, "count-visible": visible})

            # A foreign new window and a foreign navigation came to nothing: the page
            # stayed, and the second origin's server never saw a request.
            self.assertEqual(stayed["nonce"], api["nonce"])
            self.assertEqual([r for r in s.requests() if r["port"] == harness.EXTRA_PORT], [])

            # A site link with target _blank loaded in the main window.
            loads = [b for b in beacons if b.get("event") == "load"]
            self.assertEqual(loads[0]["path"], "/opened/?via=blank-link")

            # The titlebar style: once on every page, also when the head came late, and
            # nobody watches the document once it is in.
            self.assertEqual([b["titlebarStyles"] for b in (api, loads[0])], [1, 1])
            self.assertEqual(late["before"], {"head": False, "styles": 0})
            self.assertEqual(late["after"], {"head": True, "styles": 1, "inHead": True})
            self.assertEqual(late["afterRemoval"], 0)

            self.assertEqual([r for r in s.requests() if r["port"] == harness.EXTRA_PORT], [])
            self.assertEqual(app.stderr().strip(), "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
