#!/usr/bin/env python3
"""Paints the X screen one colour per request, for latency measurements and picture checks.

Reads lines "RRGGBB" on standard input; for each, sets the root window's background to that colour,
clears it and waits for the X server to have done it (XSync). A line "RRGGBB X Y W H" fills only
that rectangle of the root window, leaving its background as it is. After each request it prints
"<epoch ms before> <epoch ms after>". One long-lived connection, so a change costs a round trip
instead of a process start. DISPLAY names the screen; TrueColor 24-bit visuals (Xvfb's) only.
"""
import ctypes
import sys
import time

x11 = ctypes.CDLL('libX11.so.6')
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XSetWindowBackground.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
x11.XClearWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XCreateGC.restype = ctypes.c_void_p
x11.XCreateGC.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p]
x11.XSetForeground.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong]
x11.XFillRectangle.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                               ctypes.c_uint, ctypes.c_uint]


def main():
    display = x11.XOpenDisplay(None)
    if not display:
        print('x_paint: cannot open the display', file=sys.stderr)
        return 1
    root = x11.XDefaultRootWindow(display)
    gc = x11.XCreateGC(display, root, 0, None)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        pixel = int(words[0], 16)
        before = time.time() * 1000
        if len(words) == 5:
            x, y, w, h = (int(v) for v in words[1:])
            x11.XSetForeground(display, gc, pixel)
            x11.XFillRectangle(display, root, gc, x, y, w, h)
        else:
            x11.XSetWindowBackground(display, root, pixel)
            x11.XClearWindow(display, root)
        x11.XSync(display, 0)
        after = time.time() * 1000
        print(f'{before:.1f} {after:.1f}', flush=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
