#!/usr/bin/python3
"""Build steps of the AppImage file.

  appimage.py mark RUNTIME               writes the type-2 mark ('A' 'I' 2) at byte 8 of RUNTIME
  appimage.py assemble RUNTIME IMAGE OUT  writes RUNTIME followed by the squashfs IMAGE to OUT

The file is written under a temporary name beside OUT and renamed when complete, so a failed
or interrupted build never leaves a truncated AppImage under the final name."""

import os
import sys

MARK = b"AI\x02"


def mark(runtime: str) -> None:
    with open(runtime, "r+b") as f:
        head = f.read(16)
        if head[:4] != b"\x7fELF":
            sys.exit(f"appimage.py: {runtime} is not an ELF file")
        f.seek(8)
        f.write(MARK)


def assemble(runtime: str, image: str, out: str) -> None:
    with open(runtime, "rb") as f:
        front = f.read()
    if front[:4] != b"\x7fELF" or front[8:11] != MARK:
        sys.exit(f"appimage.py: {runtime} is not a marked AppImage runtime")
    with open(image, "rb") as f:
        if f.read(4) != b"hsqs":
            sys.exit(f"appimage.py: {image} is not a squashfs image")
    partial = f"{out}.partial-{os.getpid()}"
    try:
        with open(partial, "wb") as dst, open(image, "rb") as src:
            dst.write(front)
            while chunk := src.read(1 << 22):
                dst.write(chunk)
        os.chmod(partial, 0o755)
        os.replace(partial, out)
    except BaseException:
        if os.path.exists(partial):
            os.unlink(partial)
        raise


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "mark":
        mark(sys.argv[2])
    elif len(sys.argv) == 5 and sys.argv[1] == "assemble":
        assemble(*sys.argv[2:])
    else:
        sys.exit(__doc__)
