#!/usr/bin/python3
"""A test desktop portal on the session bus: org.freedesktop.portal.Desktop.

Serves /org/freedesktop/portal/desktop with
  * org.freedesktop.portal.Settings (version 2): Read, ReadOne, ReadAll for the one key
    ("org.freedesktop.appearance", "color-scheme") as a uint32 (0 no preference, 1 dark,
    2 light), and the SettingChanged signal;
  * org.freedesktop.portal.OpenURI: OpenDirectory, OpenURI and OpenFile, recorded (the
    file descriptor's target path is resolved) and answered with a request handle whose
    Response signal reports success;
  * co.quorvantis.TestControl: SetColorScheme(u), which changes the value and emits
    SettingChanged, so a test can switch the desktop to dark mode while the app runs.

Every call is one JSON line in the log file.

    desktop_portal.py --log FILE [--color-scheme N] [--fail-open]

--color-scheme  the initial value (default 0)
--fail-open     answer the OpenURI methods with a D-Bus error
"""

import argparse
import json
import os
import signal
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

PATH = "/org/freedesktop/portal/desktop"
NAMESPACE = "org.freedesktop.appearance"
KEY = "color-scheme"

XML = """
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadAll"><arg type="as" name="namespaces" direction="in"/><arg type="a{sa{sv}}" name="value" direction="out"/></method>
    <method name="Read"><arg type="s" name="namespace" direction="in"/><arg type="s" name="key" direction="in"/><arg type="v" name="value" direction="out"/></method>
    <method name="ReadOne"><arg type="s" name="namespace" direction="in"/><arg type="s" name="key" direction="in"/><arg type="v" name="value" direction="out"/></method>
    <signal name="SettingChanged"><arg type="s" name="namespace"/><arg type="s" name="key"/><arg type="v" name="value"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.OpenURI">
    <method name="OpenURI"><arg type="s" name="parent_window" direction="in"/><arg type="s" name="uri" direction="in"/><arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/></method>
    <method name="OpenFile"><arg type="s" name="parent_window" direction="in"/><arg type="h" name="fd" direction="in"/><arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/></method>
    <method name="OpenDirectory"><arg type="s" name="parent_window" direction="in"/><arg type="h" name="fd" direction="in"/><arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/></method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="co.quorvantis.TestControl">
    <method name="SetColorScheme"><arg type="u" name="value" direction="in"/></method>
  </interface>
</node>
"""


def main() -> int:
    parser = argparse.ArgumentParser(description="test org.freedesktop.portal.Desktop service")
    parser.add_argument("--log", required=True)
    parser.add_argument("--color-scheme", type=int, default=0)
    parser.add_argument("--fail-open", action="store_true")
    args = parser.parse_args()
    state = {"scheme": args.color_scheme, "requests": 0}
    loop = GLib.MainLoop()
    node = Gio.DBusNodeInfo.new_for_xml(XML)

    def record(entry):
        with open(args.log, "a", encoding="utf-8") as log:
            log.write(json.dumps(entry) + "\n")

    def scheme_variant():
        return GLib.Variant("u", state["scheme"])

    def respond(connection, handle):
        connection.emit_signal(None, handle, "org.freedesktop.portal.Request", "Response",
                               GLib.Variant("(ua{sv})", (0, {})))
        return GLib.SOURCE_REMOVE

    def on_call(connection, sender, path, interface, method, params, invocation):
        if interface == "org.freedesktop.portal.Settings":
            if method == "ReadAll":
                (namespaces,) = params.unpack()
                record({"method": "ReadAll", "namespaces": namespaces})
                wanted = not namespaces or any(n in (NAMESPACE, "") or
                                               (n.endswith("*") and NAMESPACE.startswith(n[:-1]))
                                               for n in namespaces)
                value = {NAMESPACE: {KEY: scheme_variant()}} if wanted else {}
                invocation.return_value(GLib.Variant("(a{sa{sv}})", (value,)))
                return
            namespace, key = params.unpack()
            record({"method": method, "namespace": namespace, "key": key})
            if (namespace, key) != (NAMESPACE, KEY):
                invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound",
                                             "Requested setting not found")
                return
            # Read is the old form, whose answer is boxed in one more variant.
            inner = scheme_variant() if method == "ReadOne" else GLib.Variant("v", scheme_variant())
            invocation.return_value(GLib.Variant.new_tuple(GLib.Variant("v", inner)))
            return
        if interface == "org.freedesktop.portal.OpenURI":
            entry = {"method": method, "parent_window": params[0]}
            if method == "OpenURI":
                entry["uri"] = params[1]
            else:
                fds = invocation.get_message().get_unix_fd_list()
                index = params[1]
                try:
                    fd = fds.get(index)
                    entry["path"] = os.readlink(f"/proc/self/fd/{fd}")
                    os.close(fd)
                except (GLib.Error, OSError, AttributeError) as error:
                    entry["path"] = None
                    entry["fd_error"] = str(error)
            entry["options"] = {k: str(v) for k, v in params[2].items()}
            record(entry)
            if args.fail_open:
                invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed",
                                             "the test portal was told to fail")
                return
            state["requests"] += 1
            token = params[2].get("handle_token") or f"t{state['requests']}"
            sender_part = sender.lstrip(":").replace(".", "_")
            handle = f"{PATH}/request/{sender_part}/{token}"
            invocation.return_value(GLib.Variant("(o)", (handle,)))
            GLib.timeout_add(50, respond, connection, handle)
            return
        if interface == "co.quorvantis.TestControl" and method == "SetColorScheme":
            (value,) = params.unpack()
            state["scheme"] = value
            record({"method": "SetColorScheme", "value": value})
            invocation.return_value(None)
            connection.emit_signal(None, PATH, "org.freedesktop.portal.Settings", "SettingChanged",
                                   GLib.Variant("(ssv)", (NAMESPACE, KEY, scheme_variant())))
            return
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def on_property(connection, sender, path, interface, name):
        return GLib.Variant("u", 2 if interface == "org.freedesktop.portal.Settings" else 4)

    def on_bus(connection, name):
        for info in node.interfaces:
            connection.register_object(PATH, info, on_call, on_property, None)

    def on_lost(connection, name):
        print(f"desktop_portal: could not own {name}", file=sys.stderr)
        loop.quit()

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                     on_bus, None, on_lost)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
