#!/usr/bin/env python3
"""A window that animates at a fixed frame rate, for cost measurements of a moving screen.

    x_animate.py X Y WIDTH HEIGHT FPS

Opens a window at X,Y of WIDTH x HEIGHT and repaints all of it FPS times a second: stripes that change
colour and a square crossing them, so every frame differs everywhere. The stripes and the square are
windows of their own repainted through their background (the X server's own fill). Runs until its
standard input closes, then prints the frames drawn per second. DISPLAY names the screen;
TrueColor 24-bit visuals (Xvfb's) only.
"""
import ctypes
import select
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
x11.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XSetWindowBackground.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
x11.XClearWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XMoveWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]

STRIPE = 30


def colour(i):
    # A smooth, repeating walk through the colours.
    r = (i * 37) % 256
    g = (i * 91 + 80) % 256
    b = (i * 53 + 160) % 256
    return (r << 16) | (g << 8) | b


def main():
    x, y, w, h, fps = (int(v) for v in sys.argv[1:6])
    display = x11.XOpenDisplay(None)
    if not display:
        print('x_animate: cannot open the display', file=sys.stderr)
        return 1
    window = x11.XCreateSimpleWindow(display, x11.XDefaultRootWindow(display), x, y, w, h, 0, 0, 0)
    stripes = []
    for k in range(w // STRIPE):
        stripe = x11.XCreateSimpleWindow(display, window, k * STRIPE, 0, STRIPE, h, 0, 0, 0)
        x11.XMapWindow(display, stripe)
        stripes.append(stripe)
    side = h // 4
    square = x11.XCreateSimpleWindow(display, window, 0, 0, side, side, 0, 0, 0xffffff)
    x11.XMapRaised(display, square)
    x11.XMapRaised(display, window)
    started = time.monotonic()
    frame = 0
    while True:
        for k, stripe in enumerate(stripes):
            x11.XSetWindowBackground(display, stripe, colour(k + frame))
            x11.XClearWindow(display, stripe)
        x11.XMoveWindow(display, square, (frame * 7) % (w - side), (frame * 3) % (h - side))
        x11.XSync(display, 0)
        frame += 1
        wait = started + frame / fps - time.monotonic()
        if select.select([sys.stdin], [], [], max(0.0, wait))[0] and not sys.stdin.readline():
            break
    print(f'{frame / (time.monotonic() - started):.1f}', flush=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
