#!/usr/bin/python3
"""A test notification service for the freedesktop Desktop Notifications interface.

Run with /usr/bin/python3 (needs python3-gi). It owns a bus name (default
"org.freedesktop.Notifications") and serves "/org/freedesktop/Notifications" with
GetCapabilities, Notify, CloseNotification and GetServerInformation, recording every call.

Flags:
  --address ADDR     D-Bus address of the bus to join (default: $DBUS_SESSION_BUS_ADDRESS).
  --log FILE         append one JSON line per method call to FILE, flushed at once:
                       {"method": "Notify", "sender": ":1.4", "id": 3,
                        "args": {"app_name": ..., "replaces_id": 0, "app_icon": ...,
                                 "summary": ..., "body": ..., "actions": [...],
                                 "hints": {...}, "expire_timeout": -1}}
                     other methods: {"method": "GetCapabilities", "sender": ...} and so on
                     ("args" holds the call's arguments by name where there are any).
  --no-body-markup   leave "body-markup" out of the capabilities (default: advertised).
  --fail-notify MSG  answer every Notify with the D-Bus error
                     "org.freedesktop.DBus.Error.Failed" and this message.
  --auto-action KEY  right after replying to Notify (for a notification with actions), emit
                     ActionInvoked(id, KEY), as a service may do when the user is quick.
  --name NAME        the bus name to own.

Notification ids count up from 1. When the name is owned the service prints "ready" and a
line break on standard output. It stops on SIGTERM or SIGINT, and with exit status 1 when the
name cannot be owned.

Control interface, on the same connection: object "/org/olvex/Test/Notifications",
interface "org.olvex.Test.NotificationControl":
  InvokeAction(u id, s key)     emits ActionInvoked(id, key)
  Close(u id, u reason)         emits NotificationClosed(id, reason)
  LastId() -> u                 the id of the last notification (0 before the first)
For example:
  gdbus call --address "$ADDR" --dest org.freedesktop.Notifications \
    --object-path /org/olvex/Test/Notifications \
    --method org.olvex.Test.NotificationControl.InvokeAction 1 default
"""

import argparse
import json
import os
import signal
import sys

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

PATH = "/org/freedesktop/Notifications"
INTERFACE = "org.freedesktop.Notifications"
CONTROL_PATH = "/org/olvex/Test/Notifications"
CONTROL_INTERFACE = "org.olvex.Test.NotificationControl"

XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg name="app_name" type="s" direction="in"/>
      <arg name="replaces_id" type="u" direction="in"/>
      <arg name="app_icon" type="s" direction="in"/>
      <arg name="summary" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/>
      <arg name="actions" type="as" direction="in"/>
      <arg name="hints" type="a{sv}" direction="in"/>
      <arg name="expire_timeout" type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg name="id" type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
  <interface name="org.olvex.Test.NotificationControl">
    <method name="InvokeAction">
      <arg name="id" type="u" direction="in"/><arg name="key" type="s" direction="in"/>
    </method>
    <method name="Close">
      <arg name="id" type="u" direction="in"/><arg name="reason" type="u" direction="in"/>
    </method>
    <method name="LastId"><arg type="u" direction="out"/></method>
  </interface>
</node>
"""

NOTIFY_ARGS = ["app_name", "replaces_id", "app_icon", "summary", "body", "actions", "hints",
               "expire_timeout"]


class Service:
    def __init__(self, options, connection):
        self.options = options
        self.connection = connection
        self.last_id = 0
        self.log = open(options.log, "a", encoding="utf-8") if options.log else None

    def record(self, entry):
        if self.log:
            self.log.write(json.dumps(entry, ensure_ascii=False, default=str) + "\n")
            self.log.flush()

    def emit(self, member, variant):
        self.connection.emit_signal(None, PATH, INTERFACE, member, variant)

    def on_call(self, connection, sender, path, interface, method, params, invocation):
        args = params.unpack()
        entry = {"method": method, "sender": sender}
        if interface == INTERFACE and method == "GetCapabilities":
            self.record(entry)
            caps = ["body", "actions"]
            if not self.options.no_body_markup:
                caps.append("body-markup")
            invocation.return_value(GLib.Variant("(as)", (caps,)))
        elif interface == INTERFACE and method == "Notify":
            entry["args"] = dict(zip(NOTIFY_ARGS, args))
            if self.options.fail_notify is not None:
                self.record(entry)
                invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed",
                                             self.options.fail_notify)
                return
            self.last_id += 1
            entry["id"] = self.last_id
            self.record(entry)
            invocation.return_value(GLib.Variant("(u)", (self.last_id,)))
            if self.options.auto_action is not None and entry["args"]["actions"]:
                self.emit("ActionInvoked",
                          GLib.Variant("(us)", (self.last_id, self.options.auto_action)))
        elif interface == INTERFACE and method == "CloseNotification":
            entry["args"] = {"id": args[0]}
            self.record(entry)
            invocation.return_value(None)
            self.emit("NotificationClosed", GLib.Variant("(uu)", (args[0], 3)))
        elif interface == INTERFACE and method == "GetServerInformation":
            self.record(entry)
            invocation.return_value(GLib.Variant("(ssss)", ("olvex-test", "olvex", "1.0", "1.2")))
        elif interface == CONTROL_INTERFACE and method == "InvokeAction":
            invocation.return_value(None)
            self.emit("ActionInvoked", GLib.Variant("(us)", (args[0], args[1])))
        elif interface == CONTROL_INTERFACE and method == "Close":
            invocation.return_value(None)
            self.emit("NotificationClosed", GLib.Variant("(uu)", (args[0], args[1])))
        elif interface == CONTROL_INTERFACE and method == "LastId":
            invocation.return_value(GLib.Variant("(u)", (self.last_id,)))
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def main():
    parser = argparse.ArgumentParser(description="Test notification service")
    parser.add_argument("--address", default=os.environ.get("DBUS_SESSION_BUS_ADDRESS"))
    parser.add_argument("--log")
    parser.add_argument("--no-body-markup", action="store_true")
    parser.add_argument("--fail-notify")
    parser.add_argument("--auto-action")
    parser.add_argument("--name", default="org.freedesktop.Notifications")
    options = parser.parse_args()
    if not options.address:
        print("notification_service: no bus address", file=sys.stderr)
        return 1

    connection = Gio.DBusConnection.new_for_address_sync(
        options.address,
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    service = Service(options, connection)
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    for path, info in ((PATH, node.interfaces[0]), (CONTROL_PATH, node.interfaces[1])):
        connection.register_object(path, info, service.on_call, None, None)

    loop = GLib.MainLoop()
    status = {"code": 0}

    def acquired(_connection, _name):
        print("ready", flush=True)

    def lost(_connection, _name):
        status["code"] = 1
        loop.quit()

    Gio.bus_own_name_on_connection(connection, options.name, Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                                   acquired, lost)
    for signum in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signum, loop.quit)
    loop.run()
    return status["code"]


if __name__ == "__main__":
    sys.exit(main())
