#!/usr/bin/python3
"""A second program to drag files from, offering them the way a file manager does.

A small GTK window titled "drag source" at a given place on the screen; pressing the first
button in it and moving the pointer starts a drag of the given files with the targets that
a file manager offers: text/uri-list and x-special/gnome-copied-files. Every request for the
drag's data and the drag's end are written to the log as JSON lines, e.g.
{"event": "data-get", "target": "text/uri-list"} or {"event": "drag-end"}.

    file_drag_source.py --log FILE --x X --y Y FILE...
"""

import argparse
import json
import signal
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

URI_LIST, GNOME_COPIED = 0, 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--x", type=int, default=0)
    parser.add_argument("--y", type=int, default=0)
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    uris = [GLib.filename_to_uri(path, None) for path in args.files]
    log = open(args.log, "a", buffering=1)

    def record(**fields):
        log.write(json.dumps(fields) + "\n")

    window = Gtk.Window(title="drag source")
    window.set_default_size(200, 80)
    window.move(args.x, args.y)
    box = Gtk.EventBox()
    box.add(Gtk.Label(label="files"))
    window.add(box)
    targets = [Gtk.TargetEntry.new("text/uri-list", 0, URI_LIST),
               Gtk.TargetEntry.new("x-special/gnome-copied-files", 0, GNOME_COPIED)]
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, targets,
                        Gdk.DragAction.COPY | Gdk.DragAction.MOVE | Gdk.DragAction.LINK)

    def data_get(widget, context, selection, info, time):
        target = selection.get_target().name()
        record(event="data-get", target=target)
        if info == URI_LIST:
            selection.set_uris(uris)
        else:
            text = "copy\n" + "\n".join(uris)
            selection.set(selection.get_target(), 8, text.encode())

    box.connect("drag-data-get", data_get)
    box.connect("drag-begin", lambda *a: record(event="drag-begin"))
    box.connect("drag-end", lambda *a: record(event="drag-end"))
    box.connect("drag-failed", lambda w, c, result: record(event="drag-failed", result=int(result)) or False)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, Gtk.main_quit)
    record(event="ready")
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
