#!/usr/bin/env python3
"""Paints the X screen one colour per request, for latency measurements.

Reads lines "RRGGBB" on standard input; for each, sets the root window's background to that colour,
clears it and waits for the X server to have done it (XSync), then prints
"<epoch ms before> <epoch ms after>". A line "RRGGBB X Y W H" paints only that rectangle (a small
window of its own, opened on first use and kept above the rest), so the rest of the screen stays
still. One long-lived connection, so a change costs a round trip instead of a process start.
DISPLAY names the screen; TrueColor 24-bit visuals (Xvfb's) only.
"""
import ctypes
import sys
import time

x11 = ctypes.CDLL('libX11.so.6')
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XCreateSimpleWindow.restype = ctypes.c_ulong
x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                    ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
x11.XMapRaised.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XSetWindowBackground.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
x11.XClearWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]


def main():
    display = x11.XOpenDisplay(None)
    if not display:
        print('x_paint: cannot open the display', file=sys.stderr)
        return 1
    root = x11.XDefaultRootWindow(display)
    windows = {}
    for line in sys.stdin:
        fields = line.split()
        if not fields:
            continue
        pixel = int(fields[0], 16)
        target = root
        if len(fields) == 5:
            geometry = tuple(int(v) for v in fields[1:])
            target = windows.get(geometry)
            if target is None:
                x, y, w, h = geometry
                target = x11.XCreateSimpleWindow(display, root, x, y, w, h, 0, 0, pixel)
                x11.XMapRaised(display, target)
                windows[geometry] = target
        before = time.time() * 1000
        x11.XSetWindowBackground(display, target, pixel)
        x11.XClearWindow(display, target)
        x11.XSync(display, 0)
        after = time.time() * 1000
        print(f'{before:.1f} {after:.1f}', flush=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
