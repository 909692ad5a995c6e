#!/usr/bin/python3
"""The test server's own routes, checked with a plain HTTPS client. Later end-to-end tests
rely on these behaviours (a dropped connection really is cut, a chunked body really has no
length, the status override really applies), so they are pinned down here."""

import http.client
import json
import ssl
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

PATTERN = bytes(33 + (i % 251) % 94 for i in range(251))


def expected_body(size: int) -> bytes:
    return (PATTERN * (size // 251 + 1))[:size]


class DemoServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.updates = Path(tempfile.mkdtemp(prefix="olvex-updates-"))
        cls.session = harness.Session(update_dir=cls.updates, bus=False).__enter__()
        cls.context = ssl.create_default_context(cafile=str(cls.session.paths["cert"]))

    @classmethod
    def tearDownClass(cls):
        cls.session.__exit__(None, None, None)

    def request(self, method, path, body=None, headers=None, port=harness.PORT):
        conn = http.client.HTTPSConnection("localhost", port, context=self.context, timeout=30)
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        try:
            data = response.read()
            error = None
        except http.client.IncompleteRead as e:
            data, error = e.partial, e
        conn.close()
        return response, data, error

    def test_generated_files(self):
        cases = [
            # path, size, chunked, dropped after
            ("/files/report.pdf?size=70000", 70000, False, None),
            ("/files/zero.bin?size=0", 0, False, None),
            ("/files/c.bin?size=300000&chunked=1", 300000, True, None),
            ("/files/d.bin?size=500000&drop=200000", 500000, False, 200000),
            ("/files/s.bin?size=20000&rate=100000&delay=50", 20000, False, None),
        ]
        for path, size, chunked, drop in cases:
            with self.subTest(path=path):
                response, data, error = self.request("GET", path)
                self.assertEqual(response.status, 200)
                self.assertIn("attachment", response.getheader("Content-Disposition"))
                if chunked:
                    self.assertIsNone(response.getheader("Content-Length"))
                    self.assertEqual(response.getheader("Transfer-Encoding"), "chunked")
                else:
                    self.assertEqual(response.getheader("Content-Length"), str(size))
                if drop is None:
                    self.assertIsNone(error)
                    self.assertEqual(data, expected_body(size))
                else:
                    self.assertIsNotNone(error)
                    self.assertEqual(data, expected_body(drop))

    def test_file_names_reach_the_content_disposition(self):
        response, _, _ = self.request("GET", "/files/report%20(2)%20%C3%A9%22.pdf?size=1")
        self.assertEqual(response.getheader("Content-Disposition"),
                         "attachment; filename=\"report (2) __\\\".pdf\"; "
                         "filename*=UTF-8''report%20%282%29%20%C3%A9%22.pdf")

    def test_checkout_redirects(self):
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        stripe = "https://checkout.stripe.com/c/pay/cs_test_demo"
        cases = [
            ("POST", "/shop/checkout", "intent=pay", stripe),
            ("POST", "/merch/checkout", "intent=pay&x=1", stripe),
            ("POST", "/shop/checkout/", "intent=pay", stripe),
            ("POST", "/shop/checkout", "intent=cancel", "/shop"),
            ("POST", "/shop/checkout", "", "/shop"),
            ("GET", "/shop/checkout?intent=pay", None, "/shop"),
        ]
        for method, path, body, target in cases:
            with self.subTest(method=method, path=path, body=body):
                response, _, _ = self.request(method, path, body, form if body is not None else None)
                self.assertEqual(response.status, 303)
                self.assertTrue(response.getheader("Location").endswith(target), response.getheader("Location"))

    def test_update_endpoints_follow_the_folder(self):
        latest = "/storage/v1/object/public/native-releases/linux/latest.json"
        first = "/downloads/linux/update/1.0.8"
        for name in ("latest.json", "latest.json.status", "update", "update.status", "update-1.0.8"):
            (self.updates / name).unlink(missing_ok=True)
        self.assertEqual(self.request("GET", first)[0].status, 204)
        self.assertEqual(self.request("GET", latest)[0].status, 204)
        (self.updates / "latest.json").write_text('{"version":"1.2.3"}')
        (self.updates / "update.status").write_text("404\n")
        response, data, _ = self.request("GET", latest)
        self.assertEqual((response.status, json.loads(data)), (200, {"version": "1.2.3"}))
        self.assertEqual(self.request("GET", first)[0].status, 404)
        (self.updates / "update-1.0.8").write_text("not json")
        (self.updates / "update-1.0.8.status").write_text("500")
        response, data, _ = self.request("GET", first)
        self.assertEqual((response.status, data), (500, b"not json"))
        self.assertEqual(self.request("GET", "/downloads/linux/update/9.9.9")[0].status, 404)

    def test_static_files_stay_inside_the_site(self):
        for path, status in [("/", 200), ("/home", 200), ("/style.css", 200), ("/nope", 404)]:
            with self.subTest(path=path):
                self.assertEqual(self.request("GET", path)[0].status, status)
        # Escapes are refused or normalised away inside the site; none reaches the file.
        for path in ("/%2e%2e/%2e%2e/etc/passwd", "/..%2f..%2fetc/passwd", "/frames/..%5c..%5cetc%5cpasswd",
                     "/frames/%2e%2e%2f%2e%2e%2fetc%2fpasswd"):
            with self.subTest(path=path):
                response, data, _ = self.request("GET", path)
                self.assertIn(response.status, (400, 404))
                self.assertNotIn(b"root:", data)

    def test_pages_name_the_second_origin(self):
        _, data, _ = self.request("GET", "/frames/")
        self.assertIn(b'src="https://localhost:18444/frames/probe.html?kind=extra-origin"', data)
        self.assertNotIn(b"@EXTRA_ORIGIN@", data)

    def test_beacons_and_request_log(self):
        mark = self.session.beacon_mark()
        self.request("POST", "/__beacon", "line one\nand two", port=harness.EXTRA_PORT)
        self.request("GET", "/__beacon?b=%7B%22a%22%3A1%7D")
        self.assertEqual(self.session.beacons(mark), [{"raw": "line one and two"}, {"a": 1}])
        before = time.clock_gettime(time.CLOCK_BOOTTIME) * 1000
        self.request("GET", "/style.css?v=2", headers={"User-Agent": "probe/1"})
        after = time.clock_gettime(time.CLOCK_BOOTTIME) * 1000
        last = self.session.requests()[-1]
        self.assertEqual((last["method"], last["path"], last["query"], last["userAgent"], last["port"]),
                         ("GET", "/style.css", "v=2", "probe/1", harness.PORT))
        # The arrival time is on the boot clock that the start-up bench's marks use.
        self.assertLessEqual(before, last["t"])
        self.assertLessEqual(last["t"], after)


if __name__ == "__main__":
    unittest.main(verbosity=2)
