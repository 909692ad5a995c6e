#!/usr/bin/python3
"""Finds the helper folder that a WebKitGTK library has compiled in, and every place in the
library's file where a path in that folder is stored, and writes them for the app:

    engine_paths.py LIBRARY HELPER_DIR OUTPUT

OUTPUT gets a first line "dir HELPER_DIR" and then one line "OFFSET PATH" per stored path: the
file offset of a NUL-terminated string that is HELPER_DIR itself or a path below it. The app
rewrites exactly those strings in its own mapping of the library when it runs on the AppImage's
engine copy (see packaging/README.md). The build fails when the library stores the folder in
none or in an unexpected form, because the bundled engine could then not start its helpers.
"""

import sys
from pathlib import Path


def main() -> int:
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    library, helper_dir, output = Path(sys.argv[1]), sys.argv[2].encode(), Path(sys.argv[3])
    data = library.read_bytes()
    found = []
    start = 0
    while (at := data.find(helper_dir, start)) >= 0:
        start = at + 1
        # Only whole strings count: the folder must begin a string (a NUL before it) and the
        # string must be the folder itself or go on below it.
        if at > 0 and data[at - 1] != 0:
            continue
        end = data.find(b"\0", at)
        text = data[at:end]
        if text != helper_dir and not text.startswith(helper_dir + b"/"):
            continue
        found.append((at, text))
    texts = {t for _, t in found}
    if helper_dir not in texts:
        print(f"engine_paths: {library} does not store its helper folder {helper_dir.decode()}",
              file=sys.stderr)
        return 1
    if not any(t.startswith(helper_dir + b"/injected-bundle") for t in texts):
        print(f"engine_paths: {library} stores no injected-bundle folder below {helper_dir.decode()}",
              file=sys.stderr)
        return 1
    lines = [b"dir " + helper_dir] + [b"%d %s" % (at, t) for at, t in found]
    output.write_bytes(b"\n".join(lines) + b"\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
