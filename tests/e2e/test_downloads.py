#!/usr/bin/python3
"""Downloads seen from outside: files in the Downloads folder of a temporary HOME (its
user-dirs.dirs names it), the "olvex-download" notices the page hears, lines on standard
error, and the calls that the test file manager and notification service record.

The page (pages/downloads) is driven through its control file: it clicks download links,
calls native commands and reports every notice it hears, in order, as a beacon."""

import os
import signal
import ssl
import subprocess
import sys
import threading
import time
import unittest
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE / "pages" / "downloads"))
import driver  # noqa: E402
import harness  # noqa: E402

PAGES = HERE / "pages" / "downloads"
MB = 1024 * 1024


def states(notices):
    return [n["state"] for n in notices]


class BusyLoops:
    """Shell loops that keep every core busy while they run, as the builds of a busy machine do."""

    def __init__(self, count=3):
        self.count = count

    def __enter__(self):
        self.procs = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(self.count)]
        return self

    def __exit__(self, *exc):
        for proc in self.procs:
            proc.kill()
            proc.wait()


def release(s, tag, n=0):
    """Lets the test server send the responses it holds under ``tag`` (only the n-th, if given)."""
    context = ssl.create_default_context(cafile=os.environ["OLVEX_CERT"])
    query = f"tag={tag}" + (f"&n={n}" if n else "")
    with urllib.request.urlopen(f"{s.origin}/__release?{query}", context=context, timeout=30) as answer:
        return int(answer.read().decode().strip())


class DownloadTest(unittest.TestCase):
    def open_app(self, s):
        site = driver.build_site(s, PAGES)
        self.file_manager = s.start_file_manager()
        self.notifications = s.start_notification_service()
        self.app = s.start_app()
        page = driver.PageDriver(s, site)
        page.wait_ready("/")
        return page

    def assert_lifecycle(self, notices, name):
        """One download's notices: started, growing progress, then finished (Part of what
        a page may rely on). A progress right after the end is allowed by the design."""
        self.assertEqual(notices[0], {"state": "started", "id": notices[0]["id"], "name": name})
        ends = [i for i, n in enumerate(notices) if n["state"] in ("finished", "failed")]
        self.assertEqual(len(ends), 1, notices)
        sizes = [n["receivedBytes"] for n in notices if n["state"] == "progress"]
        self.assertEqual(sizes, sorted(set(sizes)), "progress sizes must strictly grow")
        for n in notices:
            self.assertEqual(n["name"], name)
            self.assertEqual(list(n)[:3], ["state", "id", "name"])

    def shown_items(self):
        return [r["uris"] for r in self.file_manager.records() if r["method"] == "ShowItems"]

    def test_lifecycle_names_reveal_and_retry(self):
        with harness.Session(server=False) as s:
            page = self.open_app(s)
            downloads = s.downloads

            # Before the page says it listens, a finished file is shown in the file manager.
            first = page.start_download("/files/report.pdf?size=65536")
            self.assertEqual(first, {"state": "started", "id": 1, "name": "report.pdf"})
            self.assertEqual(page.wait_end(1), {"state": "finished", "id": 1, "name": "report.pdf"})
            s.wait_until(self.shown_items, 10, "ShowItems")
            self.assertEqual(self.shown_items(), [[(downloads / "report.pdf").as_uri()]])
            self.assertTrue(driver.file_is_complete(downloads / "report.pdf", 65536))

            self.assertEqual(page.invoke("downloads_listening"), {"ok": True, "value": None})
            # The same name twice more: numbered, never overwritten; no more reveals.
            for expected in ("report (1).pdf", "report (2).pdf"):
                started = page.start_download("/files/report.pdf?size=65536")
                self.assertEqual(started["name"], expected)
                self.assertEqual(page.wait_end(started["id"])["state"], "finished")
                self.assertTrue(driver.file_is_complete(downloads / expected, 65536))
            # A plain link to an attachment starts a load that turns into a download; the page
            # stays, and so do its listener and its announcement.
            before = {n["id"] for n in page.notices()}
            page.run("click", id="plain")
            plain = page.wait_notice(lambda n: n["state"] == "started" and n["id"] not in before, 30,
                                     "the plain link's download")
            self.assertEqual(plain["name"], "plain.pdf")
            self.assertEqual(page.wait_end(plain["id"])["state"], "finished")
            self.assertEqual(page.records("load")[0]["nonce"], page.nonce)
            time.sleep(1)
            self.assertEqual(len(self.shown_items()), 1)
            self.assertEqual([b for b in s.beacons() if b.get("event") == "load" and b["nonce"] != page.nonce], [])

            # A large file: several growing progress notices, then the complete file.
            size = 200 * MB
            big = page.start_download(f"/files/large.bin?size={size}&rate={40 * MB}")
            page.wait_end(big["id"], timeout=180)
            notices = page.notices_of(big["id"])
            self.assert_lifecycle(notices, "large.bin")
            self.assertEqual([n["state"] for n in notices if n["state"] != "progress"], ["started", "finished"])
            progress = [n["receivedBytes"] for n in notices if n["state"] == "progress"]
            self.assertGreaterEqual(len(progress), 3, notices)
            self.assertTrue(0 < progress[0] < size, progress)
            self.assertTrue(driver.file_is_complete(downloads / "large.bin", size))
            (downloads / "large.bin").unlink()

            # Zero bytes: started and finished, no progress.
            empty = page.start_download("/files/empty.txt?size=0")
            page.wait_end(empty["id"])
            time.sleep(1.2)
            self.assertEqual(states(page.notices_of(empty["id"])), ["started", "finished"])
            self.assertEqual((downloads / "empty.txt").stat().st_size, 0)

            # A file the user already has is never touched.
            mine = downloads / "keep.txt"
            mine.write_bytes(b"the user's own file\n")
            stamp = mine.stat().st_mtime_ns
            kept = page.start_download("/files/keep.txt?size=1000")
            self.assertEqual(kept["name"], "keep (1).txt")
            self.assertEqual(page.wait_end(kept["id"])["state"], "finished")
            self.assertEqual(mine.read_bytes(), b"the user's own file\n")
            self.assertEqual(mine.stat().st_mtime_ns, stamp)
            self.assertTrue(driver.file_is_complete(downloads / "keep (1).txt", 1000))

            # Two at once with the same name: the running one's name counts as taken.
            before = {n["id"] for n in page.notices()}
            page.download("/files/data.csv?size=4096&delay=1500", "/files/data.csv?size=8192&delay=1500")

            def new_starts():
                found = [n for n in page.notices() if n["state"] == "started" and n["id"] not in before]
                return found if len(found) >= 2 else None
            pair = s.wait_until(new_starts, 30, "two started notices")
            self.assertEqual(sorted(n["name"] for n in pair), ["data (1).csv", "data.csv"])
            for n in pair:
                self.assertEqual(page.wait_end(n["id"])["state"], "finished")
            self.assertEqual(sorted(p.stat().st_size for p in (downloads / "data.csv", downloads / "data (1).csv")),
                             [4096, 8192])

            # Other origins: a link to the second port and a data: URL. Nothing is saved and
            # the page hears nothing.
            mark = len(page.notices())
            page.run("click", id="foreign")
            page.download("data:application/octet-stream;base64,aGVsbG8=")
            time.sleep(3)
            self.assertEqual(page.notices()[mark:], [])
            self.assertEqual(sorted(p.name for p in downloads.iterdir() if "foreign" in p.name or
                                    p.name.startswith("download")), [])

            # The server drops the connection midway (an announced length, so the engine
            # reports the cut): failed, retryable, one stderr line, no file under the name.
            url = f"/files/broken.iso?size={10 * MB}&rate={4 * MB}&drop={3 * MB}"
            broken = page.start_download(url)
            self.assertEqual(page.wait_end(broken["id"]),
                             {"state": "failed", "id": broken["id"], "name": "broken.iso", "retryable": True})
            self.assertIn(f"Download failed: {s.origin}{url}", self.app.stderr().splitlines())
            time.sleep(0.5)
            self.assertFalse((downloads / "broken.iso").exists())
            self.assertFalse((downloads / "broken.iso.wkdownload").exists())

            # A failure because the server went away; the retry after it is back finishes
            # with a new id, and the old id can no longer be retried.
            url = f"/files/retry.bin?size={6 * MB}&rate={2 * MB}"
            flaky = page.start_download(url)
            page.wait_notice(lambda n: n["id"] == flaky["id"] and n["state"] == "progress", 30, "progress")
            s.stop_server()
            # The page reports what it heard once the server is back, so the app's own line
            # tells when the failure has happened.
            s.wait_until(lambda: f"Download failed: {s.origin}{url}" in self.app.stderr(), 60, "the failure")
            s.start_server()
            ended = page.wait_end(flaky["id"], timeout=60)
            self.assertEqual(ended, {"state": "failed", "id": flaky["id"], "name": "retry.bin", "retryable": True})
            self.assertEqual(page.invoke("retry_download", {"id": flaky["id"]}), {"ok": True, "value": None})
            again = page.wait_notice(lambda n: n["state"] == "started" and n["id"] > flaky["id"], 30,
                                     "the retried download")
            self.assertEqual(again["name"], "retry.bin")
            self.assertEqual(page.wait_end(again["id"], timeout=60)["state"], "finished")
            self.assertTrue(driver.file_is_complete(downloads / "retry.bin", 6 * MB))
            self.assertEqual(page.invoke("retry_download", {"id": flaky["id"]}),
                             {"ok": False, "error": "Unknown download"})
            self.assertEqual(page.invoke("retry_download", {"id": 999}), {"ok": False, "error": "Unknown download"})

            # Revealing on request; a deleted file cannot be shown.
            shown = len(self.shown_items())
            self.assertEqual(page.invoke("reveal_download", {"id": again["id"]}), {"ok": True, "value": None})
            self.assertEqual(self.shown_items()[shown:], [[(downloads / "retry.bin").as_uri()]])
            (downloads / "retry.bin").unlink()
            answer = page.invoke("reveal_download", {"id": again["id"]})
            self.assertFalse(answer["ok"])
            self.assertTrue(answer["error"].startswith("Cannot show the download in Finder: "), answer)
            self.assertGreater(len(answer["error"]), len("Cannot show the download in Finder: "))
            self.assertEqual(len(self.shown_items()), shown + 1)

            # Ids grew by one per accepted download, failed ones included.
            started = [n["id"] for n in page.notices() if n["state"] == "started"]
            self.assertEqual(started, list(range(1, len(started) + 1)))

    def test_downloads_end_as_themselves_and_each_page_load_must_listen_anew(self):
        with harness.Session(server=False) as s:
            page = self.open_app(s)
            downloads = s.downloads
            self.assertEqual(page.invoke("downloads_listening"), {"ok": True, "value": None})

            # One link clicked twice, the first answer slow and the second fast: the second
            # download ends first, and every notice names the download it is about.
            size = 2 * MB
            url = f"/files/twin.bin?size={size}&first-rate={512 * 1024}"
            first = page.start_download(url)
            second = page.start_download(url)
            page.wait_end(second["id"])
            page.wait_end(first["id"])
            self.assertEqual([n for n in page.notices() if n["state"] != "progress"], [
                {"state": "started", "id": 1, "name": "twin.bin"},
                {"state": "started", "id": 2, "name": "twin (1).bin"},
                {"state": "finished", "id": 2, "name": "twin (1).bin"},
                {"state": "finished", "id": 1, "name": "twin.bin"},
            ])
            for started in (first, second):
                self.assert_lifecycle(page.notices_of(started["id"]), started["name"])
                self.assertTrue(driver.file_is_complete(downloads / started["name"], size), started)

            # A download that is refused while another of the same URL runs sends nothing and
            # ends nothing: every name it could get is taken, so a second click is refused.
            url = f"/files/full.bin?size={3 * MB}&rate={512 * 1024}"
            running = page.start_download(url)
            for n in range(1, 10000):
                (downloads / f"full ({n}).bin").touch()
            mark = len(page.notices())
            page.download(url)
            s.wait_until(lambda: len([r for r in s.requests() if r["path"] == "/files/full.bin"]) >= 2,
                         30, "the second request of full.bin")
            self.assertEqual(page.wait_end(running["id"]), {"state": "finished", "id": running["id"],
                                                             "name": "full.bin"})
            self.assertEqual([n for n in page.notices()[mark:] if n["state"] != "progress"],
                             [{"state": "finished", "id": running["id"], "name": "full.bin"}])
            self.assertTrue(driver.file_is_complete(downloads / "full.bin", 3 * MB))
            self.assertEqual(self.shown_items(), [], "the page said it listens")

            # A response that suggests no name at all is saved as "download".
            nameless = page.start_download("/files/x.bin?size=10&cd=attachment%3B%20filename%3D%22%22")
            self.assertEqual(nameless["name"], "download")
            self.assertEqual(page.wait_end(nameless["id"])["state"], "finished")
            self.assertTrue(driver.file_is_complete(downloads / "download", 10))

            # A page load ends that announcement: the new page has not made it, so a finished
            # file is shown in the file manager again.
            page.send("navigate", href="/")
            page.wait_ready("/")
            shown = page.start_download("/files/shown.txt?size=100")
            self.assertEqual(page.wait_end(shown["id"]), {"state": "finished", "id": shown["id"],
                                                          "name": "shown.txt"})
            s.wait_until(self.shown_items, 10, "ShowItems")
            self.assertEqual(self.shown_items(), [[(downloads / "shown.txt").as_uri()]])
            self.assertEqual([line for line in self.app.stderr().splitlines() if "Download" in line], [])

    def test_a_failure_raises_a_notification_only_while_the_window_is_unfocused(self):
        with harness.Session(server=False) as s:
            page = self.open_app(s)
            page.invoke("downloads_listening")
            url = f"/files/cut.bin?size={4 * MB}&drop={MB}"

            def failed_notifications():
                return [r["args"] for r in self.notifications.records()
                        if r["method"] == "Notify" and r["args"]["summary"] == "Download failed"]

            self.app.focus()
            s.wait_until(lambda: s.focused_window() == self.app.window(), 10, "the app to have the focus")
            first = page.start_download(url)
            self.assertEqual(page.wait_end(first["id"])["state"], "failed")
            time.sleep(1.5)
            self.assertEqual(failed_notifications(), [])

            _, other = s.other_window()
            s.focus(other)
            second = page.start_download(url)
            self.assertEqual(page.wait_end(second["id"])["state"], "failed")
            s.wait_until(failed_notifications, 10, "the failure notification")
            notification = failed_notifications()[0]
            self.assertEqual(notification["body"], "cut.bin could not be downloaded. Try again.")
            self.assertEqual(notification["app_name"], "Quorvantis Co.")
            self.assertEqual(len(failed_notifications()), 1)
            self.assertEqual(self.app.stderr().splitlines().count(f"Download failed: {s.origin}{url}"), 2)

    def test_a_link_clicked_twice_gives_every_download_it_answered(self):
        """One plain link to an attachment, clicked twice three seconds apart, on a busy
        machine. The server holds the answers, so their order is forced instead of left to
        timing. While a load is pending the page's own requests wait, so both clicks are one
        command of the page, and the time of the first request marks when it clicked."""
        size = 64 * 1024
        gap = 3.0
        with BusyLoops(), harness.Session(server=False) as s:
            page = self.open_app(s)
            page.invoke("downloads_listening")
            downloads = s.downloads

            def requests_of(name):
                return [r for r in s.requests() if r["path"] == f"/files/{name}"]

            def wait_request(name, count):
                s.wait_until(lambda: len(requests_of(name)) >= count, 30, f"request {count} of {name}")
                return time.monotonic()

            def ends():
                return len([n for n in page.notices() if n["state"] in ("finished", "failed")])

            def click_twice(url, op="download"):
                page.send(op, hrefs=[url, url], plain=True, gap=int(gap * 1000))

            def hold_first_answer_in_a_frozen_app(name, op):
                """The first answer reaches the page while the app is frozen, and the second
                click comes before the app has turned that answer into a download: the engine
                drops the answer the app handed over."""
                url = f"/files/{name}.bin?size={size}&hold={name}"
                click_twice(url, op)
                first = wait_request(f"{name}.bin", 1)
                os.kill(self.app.pid, signal.SIGSTOP)
                try:
                    self.assertEqual(release(s, name), 1)
                    time.sleep(max(0.0, first + gap + 2.0 - time.monotonic()))
                finally:
                    os.kill(self.app.pid, signal.SIGCONT)
                return url

            def ending_all(name, count):
                stop = threading.Event()

                def keep_releasing():
                    while not stop.wait(0.3):
                        release(s, name)
                releaser = threading.Thread(target=keep_releasing)
                releaser.start()
                try:
                    s.wait_until(lambda: ends() >= count, 60, f"{count} downloads to end")
                finally:
                    stop.set()
                    releaser.join()

            # A link (a GET): the dropped answer is requested again, with a line that says so.
            url = hold_first_answer_in_a_frozen_app("lost", "download")
            ending_all("lost", 2)
            notices = [n for n in page.notices() if n["state"] != "progress"]
            self.assertEqual(sorted(n["name"] for n in notices if n["state"] == "finished"),
                             ["lost (1).bin", "lost.bin"], notices)
            self.assertEqual(len([n for n in notices if n["state"] == "started"]), 2, notices)
            for name in ("lost.bin", "lost (1).bin"):
                self.assertTrue(driver.file_is_complete(downloads / name, size), name)
            self.assertIn("The engine dropped a download when the page moved on; requesting it again: "
                          f"{s.origin}{url}", self.app.stderr().splitlines())

            # A form sent twice (a POST, which is not sent again behind the user's back): the
            # dropped answer ends as a failure the page hears of, and the other is saved.
            mark = len(page.notices())
            url = hold_first_answer_in_a_frozen_app("form", "submit")
            ending_all("form", 4)
            notices = [n for n in page.notices()[mark:] if n["state"] != "progress"]
            failed = [n for n in notices if n["state"] == "failed"]
            self.assertEqual(failed, [{"state": "failed", "id": failed[0]["id"] if failed else None,
                                       "name": "form.bin", "retryable": False}], notices)
            self.assertEqual([n["name"] for n in notices if n["state"] in ("started", "finished")],
                             ["form.bin", "form.bin"], notices)
            self.assertTrue(driver.file_is_complete(downloads / "form.bin", size))
            lines = self.app.stderr().splitlines()
            self.assertIn(f"The engine dropped a download when the page moved on: {s.origin}{url}", lines)
            self.assertEqual(lines.count(f"Download failed: {s.origin}{url}"), 1)
            self.assertEqual(page.invoke("retry_download", {"id": failed[0]["id"]}),
                             {"ok": False, "error": "Unknown download"})

            # The app free to take the answers as they come. "first": the first answer arrives
            # before the second click, then the second: two downloads. "second": the second
            # click comes while the first is unanswered, which replaces that load as in a
            # browser; the second answer is sent first, then the first, and only the second
            # was asked for as a download.
            for name, answered_first in (("first", True), ("second", False)):
                mark = ends()
                url = f"/files/{name}.bin?size={size}&hold={name}"
                click_twice(url)
                wait_request(f"{name}.bin", 1)
                if answered_first:
                    self.assertEqual(release(s, name, 1), 1)
                wait_request(f"{name}.bin", 2)
                release(s, name, 2)
                release(s, name, 1)
                expected = 2 if answered_first else 1
                s.wait_until(lambda: ends() >= mark + expected, 60, f"the downloads of {name}.bin")
                time.sleep(2)
                mine = [n for n in page.notices() if n["name"].startswith(name)]
                self.assertEqual(sorted(n["state"] for n in mine if n["state"] != "progress"),
                                 ["finished"] * expected + ["started"] * expected, mine)
                files = sorted(p.name for p in downloads.iterdir() if p.name.startswith(name))
                self.assertEqual(len(files), expected, files)
                for file in files:
                    self.assertTrue(driver.file_is_complete(downloads / file, size), file)
            self.assertEqual([line for line in self.app.stderr().splitlines()
                              if "Download failed" in line and "/files/form.bin" not in line], [])

    def test_fifty_downloads_of_one_name_at_once(self):
        with harness.Session(server=False) as s:
            page = self.open_app(s)
            page.invoke("downloads_listening")
            # The engine runs at most a few connections per host at once, so the fifty overlap
            # in groups; the names are all reserved while others of the same name run.
            count, size = 50, 256 * 1024
            page.download(*[f"/files/load.bin?size={size}&rate={256 * 1024}&n={i}" for i in range(count)],
                          timeout=120)

            def all_ended():
                ended = [n for n in page.notices() if n["state"] in ("finished", "failed")]
                return len(ended) >= count
            s.wait_until(all_ended, 180, "fifty downloads to end")
            time.sleep(1)
            notices = page.notices()
            ids = sorted({n["id"] for n in notices})
            self.assertEqual(ids, list(range(1, count + 1)))
            names = set()
            for download_id in ids:
                mine = [n for n in notices if n["id"] == download_id]
                self.assert_lifecycle(mine, mine[0]["name"])
                self.assertEqual([n["state"] for n in mine if n["state"] != "progress"], ["started", "finished"])
                names.add(mine[0]["name"])
            expected = {"load.bin"} | {f"load ({i}).bin" for i in range(1, count)}
            self.assertEqual(names, expected)
            self.assertEqual({p.name for p in s.downloads.iterdir()}, expected)
            for name in expected:
                self.assertTrue(driver.file_is_complete(s.downloads / name, size), name)
            self.assertEqual([line for line in self.app.stderr().splitlines() if "Download" in line], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
