#!/usr/bin/python3
"""Desktop notifications seen from outside: the exact Notify calls that the test
notification service on the private bus records, what a click and a close do to the
window and its page, the cap of sixteen clickable notifications, and the answers without
any service.

There is no window manager under Xvfb, so "minimised" is what a window manager makes of
it under X11: the window is unmapped (iconic). The tests unmap it with xdotool and assert
that a click maps it again, gives it the keyboard focus and loads the target page."""

import sys
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE / "pages" / "downloads"))
import driver  # noqa: E402
import harness  # noqa: E402

PAGES = HERE / "pages" / "notify"
NOT_ACCEPTED = "The notification server did not accept the notification: "


class NotificationTest(unittest.TestCase):
    def notifies(self, service):
        return [r for r in service.records() if r["method"] == "Notify"]

    def send(self, page, title, body, href=None):
        args = {"title": title, "body": body}
        if href is not None:
            args["href"] = href
        return page.invoke("send_notification", args)

    def control(self, s, method, *args):
        s.gdbus_call("org.freedesktop.Notifications", "/org/olvex/Test/Notifications",
                     "org.olvex.Test.NotificationControl." + method, *args)

    def test_notify_click_close_and_the_watcher_cap(self):
        with harness.Session(server=False) as s:
            site = driver.build_site(s, PAGES)
            service = s.start_notification_service(markup=True)
            app = s.start_app()
            page = driver.PageDriver(s, site)
            page.wait_ready("/")
            wid = app.window()

            self.assertEqual(page.invoke("request_notification_permission"), {"ok": True, "value": True})

            # The exact arguments: the body escaped for a service with body-markup, the title
            # unchanged, the "default" action because a watcher slot was free.
            answer = self.send(page, "Hi <b>you</b> & co", "a < b & c &amp; d > e", "/messages?id=7")
            self.assertEqual(answer, {"ok": True, "value": None})
            [first] = self.notifies(service)
            self.assertEqual(first["args"], {
                "app_name": "Quorvantis Co.",
                "replaces_id": 0,
                "app_icon": s.paths["app"].name,
                "summary": "Hi <b>you</b> & co",
                "body": "a &lt; b &amp; c &amp;amp; d &gt; e",
                "actions": ["default", "Open"],
                "hints": {},
                "expire_timeout": -1,
            })
            methods = [r["method"] for r in service.records()]
            self.assertLess(methods.index("GetCapabilities"), methods.index("Notify"))

            # Refused targets: nothing is sent.
            for href in ("//elsewhere/x", "messages", "", "/a\\b", "https://localhost:18443/x"):
                self.assertEqual(self.send(page, "t", "b", href),
                                 {"ok": False, "error": "Invalid notification destination"}, href)
            self.assertEqual(len(self.notifies(service)), 1)

            # A click on the minimised window's notification restores it, focuses it and
            # loads the target.
            _, other = s.other_window()
            s.x("windowunmap", "--sync", str(wid))
            s.focus(other)
            self.assertEqual(app.windows(), [])
            self.control(s, "InvokeAction", str(first["id"]), "default")
            page.wait_ready("/messages?id=7")
            self.assertEqual(page.load["href"], s.origin + "/messages?id=7")
            s.wait_until(lambda: app.windows() == [wid], 10, "the window to be shown again")
            s.wait_until(lambda: s.focused_window() == wid, 10, "the window to take the focus")

            # Closing, or another action key, does nothing.
            self.assertEqual(self.send(page, "closed", "b", "/home")["ok"], True)
            self.assertEqual(self.send(page, "other key", "b", "/home")["ok"], True)
            closed, other_key = self.notifies(service)[-2:]
            s.focus(other)
            mark = s.beacon_mark()
            self.control(s, "Close", str(closed["id"]), "2")
            self.control(s, "InvokeAction", str(other_key["id"]), "snooze")
            time.sleep(2)
            self.assertEqual([b for b in s.beacons(mark) if b.get("event") == "load"], [])
            self.assertEqual(s.focused_window(), other)

            # Sixteen notifications wait for a click; the seventeenth has no action; once one
            # of them is closed, the next has its action again.
            waiting = []
            for i in range(16):
                self.assertEqual(self.send(page, f"waiting {i}", "b")["ok"], True)
                waiting.append(self.notifies(service)[-1])
            self.assertTrue(all(n["args"]["actions"] == ["default", "Open"] for n in waiting))
            self.assertEqual(self.send(page, "seventeenth", "b")["ok"], True)
            self.assertEqual(self.notifies(service)[-1]["args"]["actions"], [])
            self.control(s, "Close", str(waiting[3]["id"]), "2")

            def next_has_action():
                self.assertEqual(self.send(page, "after a close", "b")["ok"], True)
                return self.notifies(service)[-1]["args"]["actions"] == ["default", "Open"]
            s.wait_until(next_has_action, 10, "a notification with its action again", interval=0.3)
            self.assertEqual(self.send(page, "full again", "b")["ok"], True)
            self.assertEqual(self.notifies(service)[-1]["args"]["actions"], [])

            # A service without body-markup gets the body as written. The old service's
            # watchers end with it, so the slots are free again.
            service.stop()
            plain = s.start_notification_service(markup=False)
            self.assertEqual(self.send(page, "plain", "a < b & c")["ok"], True)
            [record] = self.notifies(plain)
            self.assertEqual(record["args"]["body"], "a < b & c")
            self.assertEqual(record["args"]["actions"], ["default", "Open"])

            # The service refuses the notification: its message is passed on.
            plain.stop()
            s.start_notification_service(fail_notify="too many notifications")
            self.assertEqual(self.send(page, "refused", "b"),
                             {"ok": False, "error": NOT_ACCEPTED + "too many notifications"})

    def test_without_a_notification_service(self):
        with harness.Session(server=False) as s:
            site = driver.build_site(s, PAGES)
            app = s.start_app()
            page = driver.PageDriver(s, site)
            page.wait_ready("/")
            answer = self.send(page, "nobody", "listens", "/home")
            self.assertFalse(answer["ok"])
            self.assertTrue(answer["error"].startswith(NOT_ACCEPTED), answer)
            self.assertGreater(len(answer["error"]), len(NOT_ACCEPTED))
            self.assertEqual(page.invoke("request_notification_permission"), {"ok": True, "value": False})
            self.assertTrue(app.alive())


if __name__ == "__main__":
    unittest.main(verbosity=2)
