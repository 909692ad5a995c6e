#!/usr/bin/python3
"""Holds a bus name like a running instance of the app, and ends without an answer at the first
method call that anyone makes to it: an instance that goes away while a second launch hands
its arguments over.

    vanishing_instance.py NAME
"""

import os
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402


def main() -> int:
    name = sys.argv[1]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def on_message(_connection, message, incoming):
        # Runs on GDBus's worker thread as the call arrives: the process ends before anything
        # could answer it.
        if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL \
                and message.get_sender() != "org.freedesktop.DBus":
            os._exit(0)
        return message

    bus.add_filter(on_message)
    Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, None, None)
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
