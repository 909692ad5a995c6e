#!/usr/bin/python3
"""Resolves an icon name the way desktops and notification daemons do, through GTK's icon
theme lookup (the freedesktop icon theme rules) over the given base folders:

    icon-lookup.py NAME SIZE BASE_DIR...

Prints the file the hicolor theme resolves NAME to at SIZE pixels, or exits 1 when it resolves
to nothing. Give the installed tree's share/icons first and the system's /usr/share/icons after
it: the system supplies hicolor's index.theme, as it does on a real desktop."""

import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402


def main() -> int:
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    name, size, bases = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    theme = Gtk.IconTheme.new()
    theme.set_custom_theme("hicolor")
    theme.set_search_path(bases)
    info = theme.lookup_icon(name, size, 0)
    if info is None or not info.get_filename():
        print(f"icon-lookup: {name} does not resolve at {size} px in {bases}", file=sys.stderr)
        return 1
    print(info.get_filename())
    return 0


if __name__ == "__main__":
    sys.exit(main())
