#!/usr/bin/python3
# From a saved change of the interface language to the application menu
# relabelled, as its watchers see it: POST /api/setup/locale, then the
# org.gtk.Menus "Changed" signal of the menu GTK publishes for the window.
# Alternates English and Chinese N times; prints each figure in ms.
#   menu_relabel.py BUS_NAME MENU_PATH PORT TOKEN N
import json
import sys
import time
import urllib.request

from gi.repository import Gio, GLib

name, path, port, token, n = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
loop = GLib.MainLoop()
seen = []
bus.signal_subscribe(name, "org.gtk.Menus", "Changed", path, None, Gio.DBusSignalFlags.NONE,
                     lambda *a: (seen.append(time.perf_counter()), loop.quit()))
# Changes are sent to subscribers of the menu.
bus.call_sync(name, path, "org.gtk.Menus", "Start", GLib.Variant("(au)", ([0],)), None,
              Gio.DBusCallFlags.NONE, 10000, None)


def save(locale):
    req = urllib.request.Request("http://127.0.0.1:%s/api/setup/locale" % port,
                                 data=json.dumps({"locale": locale}).encode(), method="POST",
                                 headers={"Content-Type": "application/json", "Cookie": "qel_token=" + token})
    urllib.request.urlopen(req, timeout=10).read()


for i in range(n):
    seen.clear()
    t0 = time.perf_counter()
    save("en-US" if i % 2 == 0 else "zh-CN")
    limit = GLib.timeout_add_seconds(10, loop.quit)
    loop.run()
    GLib.source_remove(limit)
    if not seen:
        sys.exit("no change of the menu within 10 s")
    print("%.2f" % ((seen[0] - t0) * 1000), flush=True)
    # Whatever else this change sends, before the next one.
    ctx = GLib.MainContext.default()
    while ctx.pending():
        ctx.iteration(False)
