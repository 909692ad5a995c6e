#!/usr/bin/python3
"""A test file manager on the session bus: org.freedesktop.FileManager1.

Serves /org/freedesktop/FileManager1 and records every call as one JSON line in the log
file, e.g. {"method": "ShowItems", "uris": ["file:///..."], "startup_id": ""}. It shows
nothing.

    file_manager.py --log FILE [--fail] [--error-name NAME]

--fail        answer every call with a D-Bus error (still recorded, with "failed": true)
--error-name  the D-Bus error name used with --fail (default org.freedesktop.DBus.Error.Failed)
"""

import argparse
import json
import signal
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup_id" direction="in"/></method>
    <method name="ShowItems"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup_id" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup_id" direction="in"/></method>
  </interface>
</node>
"""


def main() -> int:
    parser = argparse.ArgumentParser(description="test org.freedesktop.FileManager1 service")
    parser.add_argument("--log", required=True)
    parser.add_argument("--fail", action="store_true")
    parser.add_argument("--error-name", default="org.freedesktop.DBus.Error.Failed")
    args = parser.parse_args()
    loop = GLib.MainLoop()

    def on_call(connection, sender, path, interface, method, params, invocation):
        uris, startup_id = params.unpack()
        record = {"method": method, "uris": uris, "startup_id": startup_id, "sender": sender,
                  "failed": args.fail}
        with open(args.log, "a", encoding="utf-8") as log:
            log.write(json.dumps(record) + "\n")
        if args.fail:
            invocation.return_dbus_error(args.error_name, "the test file manager was told to fail")
        else:
            invocation.return_value(None)

    node = Gio.DBusNodeInfo.new_for_xml(XML)

    def on_bus(connection, name):
        connection.register_object("/org/freedesktop/FileManager1", node.interfaces[0], on_call, None, None)

    def on_lost(connection, name):
        print(f"file_manager: could not own {name}", file=sys.stderr)
        loop.quit()

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE,
                     on_bus, None, on_lost)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
