#!/usr/bin/python3
# Screen pictures for the desktop tests (GDK on the test's X display).
#   shot.py save FILE [X Y W H]     the screen, or a part of it, as a PNG
#   shot.py painted X Y W H SECONDS waits until that part of the screen shows
#                                   more than one colour (the page has painted);
#                                   prints the seconds it took, fails on time-out
#   shot.py painted-at X Y W H SECONDS  the same, printing "ready" once it
#                                   watches, then the wall-clock time in
#                                   milliseconds when the part was painted
#   shot.py find X Y W H RRGGBB     prints "x y", the middle of the pixels of
#                                   that colour (give or take antialiasing) in
#                                   that part of the screen; fails when none
#   shot.py leftmost X Y W H RRGGBB prints "x y spread": a point amid the
#                                   leftmost 16 columns of pixels of that
#                                   colour, and how far they spread in all
#                                   (width plus height)
import sys
import time

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402


def grab(x=None, y=None, w=None, h=None):
    root = Gdk.get_default_root_window()
    if x is None:
        x, y, w, h = 0, 0, root.get_width(), root.get_height()
    return Gdk.pixbuf_get_from_window(root, x, y, w, h)


def colours(pb, limit=3):
    data = pb.get_pixels()
    n, stride, w = pb.get_n_channels(), pb.get_rowstride(), pb.get_width()
    seen = set()
    for row in range(0, pb.get_height(), 7):
        line = data[row * stride: row * stride + w * n]
        for col in range(0, w * n, n * 5):
            seen.add(bytes(line[col: col + 3]))
            if len(seen) >= limit:
                return len(seen)
    return len(seen)


def main():
    cmd = sys.argv[1]
    if cmd == "save":
        box = [int(v) for v in sys.argv[3:7]] if len(sys.argv) >= 7 else []
        grab(*box).savev(sys.argv[2], "png", [], [])
        return 0
    if cmd in ("find", "leftmost"):
        x, y, w, h = (int(v) for v in sys.argv[2:6])
        want = bytes.fromhex(sys.argv[6])
        pb = grab(x, y, w, h)
        data, n, stride = pb.get_pixels(), pb.get_n_channels(), pb.get_rowstride()
        xs, ys = [], []
        for row in range(pb.get_height()):
            for col in range(pb.get_width()):
                px = data[row * stride + col * n: row * stride + col * n + 3]
                if all(abs(px[i] - want[i]) <= 10 for i in range(3)):
                    xs.append(col)
                    ys.append(row)
        if not xs:
            return 1
        if cmd == "find":
            print(x + (min(xs) + max(xs)) // 2, y + (min(ys) + max(ys)) // 2)
            return 0
        left = min(xs)
        band = [ys[i] for i in range(len(xs)) if xs[i] < left + 16]
        print(x + left + 8, y + (min(band) + max(band)) // 2, max(xs) - left + max(ys) - min(ys))
        return 0
    if cmd == "painted-at":
        x, y, w, h = (int(v) for v in sys.argv[2:6])
        limit = float(sys.argv[6])
        grab(x, y, w, h)
        print("ready", flush=True)
        start = time.monotonic()
        while time.monotonic() - start < limit:
            pb = grab(x, y, w, h)
            if pb is not None and colours(pb) >= 3:
                print("%d" % (time.time() * 1000), flush=True)
                return 0
        return 1
    if cmd == "painted":
        x, y, w, h = (int(v) for v in sys.argv[2:6])
        limit = float(sys.argv[6])
        start = time.monotonic()
        while time.monotonic() - start < limit:
            pb = grab(x, y, w, h)
            if pb is not None and colours(pb) >= 3:
                print("%.3f" % (time.monotonic() - start))
                return 0
            time.sleep(0.01)
        return 1
    return 2


sys.exit(main())
