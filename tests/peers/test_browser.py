#!/usr/bin/python3
"""The end-to-end tests' default browser.

The harness registers this program as the desktop's handler of http, https, mailto and
tel URLs (a desktop entry plus mimeapps.list in the test's XDG folders). It opens
nothing: it appends each URL it is given, one per line, to the log file, so that a test
can see exactly what the app handed to the desktop.

    test_browser.py --log FILE URL...
"""

import argparse
import fcntl


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--log", required=True, help="file that receives one URL per line")
    parser.add_argument("urls", nargs="*")
    args = parser.parse_args()
    with open(args.log, "a", encoding="utf-8") as log:
        # Several launches may arrive at once; the lock keeps their lines whole.
        fcntl.flock(log, fcntl.LOCK_EX)
        for url in args.urls:
            log.write(url.replace("\n", "%0A") + "\n")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
