#!/usr/bin/python3
# The application menu that a GTK application publishes on the session bus
# (org.gtk.Menus), one label a line in menu order, a submenu's items
# indented by two spaces; sections are flattened.
#   appmenu.py BUS_NAME OBJECT_PATH
# (the window's _GTK_UNIQUE_BUS_NAME and _GTK_APP_MENU_OBJECT_PATH).
# With "--changed" it instead waits for the menu's next change, printing
# "ready" once it listens and "changed" when it comes.
import sys

from gi.repository import Gio, GLib

name, path = sys.argv[1], sys.argv[2]
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
menus = {}


def start(group):
    reply = bus.call_sync(name, path, "org.gtk.Menus", "Start", GLib.Variant("(au)", ([group],)),
                          GLib.VariantType("(a(uuaa{sv}))"), Gio.DBusCallFlags.NONE, 10000, None)
    for g, m, items in reply.unpack()[0]:
        menus[(g, m)] = items


def walk(group, menu, indent):
    if (group, menu) not in menus:
        start(group)
    for item in menus.get((group, menu), []):
        if ":section" in item:
            walk(*item[":section"], indent)
            continue
        print(indent + item.get("label", ""))
        if ":submenu" in item:
            walk(*item[":submenu"], indent + "  ")


if "--changed" in sys.argv:
    loop = GLib.MainLoop()
    bus.signal_subscribe(name, "org.gtk.Menus", "Changed", path, None, Gio.DBusSignalFlags.NONE,
                         lambda *a: (print("changed", flush=True), loop.quit()))
    start(0)  # a subscriber gets the changes
    print("ready", flush=True)
    loop.run()
else:
    walk(0, 0, "")
