#!/usr/bin/python3
"""A Wayland client to look at and to type into: a full-screen GTK window of one colour that
prints each pointer motion ("movimento X Y"), each pointer press ("botao B X Y") and each typed
character ("tecla TEXT") on standard output. A line "cor RRGGBB" on standard input repaints it.
Prints "pronta" once mapped.
Run with GDK_BACKEND=wayland under the test session.
"""
import sys

import gi

gi.require_version('Gtk', '3.0')
gi.require_version('Gdk', '3.0')
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

cor = [int(sys.argv[1][i:i + 2], 16) / 255 for i in (0, 2, 4)] if len(sys.argv) > 1 else [1.0, 0.0, 0.0]

janela = Gtk.Window(title='tarvonic-teste')
estilo = Gtk.CssProvider()


def pintar():
    r, g, b = (round(v * 255) for v in cor)
    estilo.load_from_data(f'window {{ background: rgb({r},{g},{b}); }}'.encode())


def botao(_w, ev):
    print(f'botao {ev.button} {int(ev.x)} {int(ev.y)}', flush=True)
    return True


def movimento(_w, ev):
    print(f'movimento {int(ev.x)} {int(ev.y)}', flush=True)
    return True


def tecla(_w, ev):
    u = Gdk.keyval_to_unicode(ev.keyval)
    c = chr(u) if u else ''
    print(f'tecla {c if c and c.isprintable() and c != " " else hex(ev.keyval)}', flush=True)
    return True


def mapeada(_w, _ev):
    print('pronta', flush=True)
    return False


def comando(fonte, _cond):
    linha = fonte.readline()
    if not linha:
        Gtk.main_quit()
        return False
    partes = linha.split()
    if len(partes) == 2 and partes[0] == 'cor':
        cor[:] = [int(partes[1][i:i + 2], 16) / 255 for i in (0, 2, 4)]
        pintar()
    return True


pintar()
Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), estilo, Gtk.STYLE_PROVIDER_PRIORITY_USER)
janela.add_events(Gdk.EventMask.BUTTON_PRESS_MASK | Gdk.EventMask.KEY_PRESS_MASK |
                  Gdk.EventMask.POINTER_MOTION_MASK)
janela.connect('button-press-event', botao)
janela.connect('motion-notify-event', movimento)
janela.connect('key-press-event', tecla)
janela.connect('map-event', mapeada)
janela.connect('destroy', Gtk.main_quit)
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, comando)
janela.fullscreen()
janela.show_all()
Gtk.main()
