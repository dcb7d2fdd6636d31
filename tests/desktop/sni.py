#!/usr/bin/python3
# A StatusNotifierWatcher of the test's own on the session bus, with a hand
# for the tray icons that register with it (their dbusmenu menus).
#
#   sni.py [--no-host]
#
# Prints "watching" once it owns org.kde.StatusNotifierWatcher and
# "registered" when an item registers. With --no-host it reports no host
# until told. Then reads commands on standard input, one a line, and
# answers each with one line:
#   title          "title <the item's Title>"
#   labels         "labels <label>|<label>..." (the menu's top items)
#   click LABEL    "clicked LABEL" once the item's "clicked" event is sent
#   host           "host": a host is registered from now on
#   nohost         "nohost": the host has gone (as when a panel removes its tray)
# It ends when standard input closes, and the watcher's name goes with it.
import sys

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>
"""

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
host = "--no-host" not in sys.argv
items = []  # (bus name, object path)
loop = GLib.MainLoop()


def say(line):
    print(line, flush=True)


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        if service.startswith("/"):
            items.append((sender, service))
        else:
            items.append((service, "/StatusNotifierItem"))
        invocation.return_value(None)
        conn.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierItemRegistered",
                         GLib.Variant("(s)", (items[-1][0] + items[-1][1],)))
        say("registered")
    else:
        invocation.return_value(None)


def on_get(conn, sender, path, iface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", [n + p for n, p in items])
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", host)
    return GLib.Variant("i", 0)


def item_property(name):
    sender, path = items[-1]
    reply = bus.call_sync(sender, path, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)),
                          GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 10000, None)
    return reply.unpack()[0]


def menu_items():
    sender, _ = items[-1]
    menu = item_property("Menu")
    bus.call_sync(sender, menu, "com.canonical.dbusmenu", "AboutToShow", GLib.Variant("(i)", (0,)),
                  None, Gio.DBusCallFlags.NONE, 10000, None)
    reply = bus.call_sync(sender, menu, "com.canonical.dbusmenu", "GetLayout",
                          GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 10000, None)
    _, (_, _, children) = reply.unpack()
    found = []
    for child in children:
        ident, props, _ = child
        if props.get("visible", True) and props.get("type", "standard") != "separator":
            found.append((ident, props.get("label", "")))
    return sender, menu, found


def on_command(source, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    words = line.strip().split(" ", 1)
    try:
        if words[0] == "title":
            say("title " + item_property("Title"))
        elif words[0] == "labels":
            say("labels " + "|".join(label for _, label in menu_items()[2]))
        elif words[0] == "click":
            sender, menu, found = menu_items()
            ident = next(i for i, label in found if label == words[1])
            bus.call_sync(sender, menu, "com.canonical.dbusmenu", "Event",
                          GLib.Variant("(isvu)", (ident, "clicked", GLib.Variant("i", 0), 0)),
                          None, Gio.DBusCallFlags.NONE, 10000, None)
            say("clicked " + words[1])
        elif words[0] in ("host", "nohost"):
            global host
            host = words[0] == "host"
            bus.emit_signal(None, "/StatusNotifierWatcher", WATCHER,
                            "StatusNotifierHostRegistered" if host else "StatusNotifierHostUnregistered", None)
            bus.emit_signal(None, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "PropertiesChanged",
                            GLib.Variant("(sa{sv}as)", (WATCHER, {"IsStatusNotifierHostRegistered":
                                                                  GLib.Variant("b", host)}, [])))
            say(words[0])
    except Exception as e:  # noqa: BLE001 - the test reads the line
        say("error %s" % e)
    return True


node = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)
Gio.bus_own_name_on_connection(bus, WATCHER, Gio.BusNameOwnerFlags.NONE,
                               lambda *a: say("watching"), lambda *a: loop.quit())
GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP,
                  on_command)
loop.run()
