#!/usr/bin/python3
"""The person at the test session's screen: pointer and keyboard through mutter's own
org.gnome.Mutter.RemoteDesktop, which asks nobody (test side only; the agent uses the portal).

Reads commands on standard input, one a line, and answers "ok" (or "erro TEXT") to each:
  move X Y          the pointer to (X, Y) on the virtual monitor
  click [BUTTON]    press and release (evdev code, left by default)
  key KEYSYM        press and release a key by its X keysym (hex or decimal)
  wait MS           sleep
  end               ends this session, and with it the pointer and keyboard it added to the seat
                    (as a person leaving a remote-control tool); later input commands fail
  sessions          the other remote-desktop and screen-cast sessions mutter holds (its own left
                    out) and the desktop portal's sessions, answered as
                    "ok rd=PATH,... sc=PATH,... portal=PATH,..."
Prints "pronto" once the session runs.
"""
import sys
import time
import xml.etree.ElementTree as ET

from gi.repository import Gio, GLib

BTN_LEFT = 0x110

bus = Gio.bus_get_sync(Gio.BusType.SESSION)


def call(dest, path, iface, method, args=None, reply=None):
    return bus.call_sync(dest, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                         Gio.DBusCallFlags.NONE, 10000, None)


RD = 'org.gnome.Mutter.RemoteDesktop'
SC = 'org.gnome.Mutter.ScreenCast'
PORTAL = 'org.freedesktop.portal.Desktop'
PORTAL_SESSIONS = '/org/freedesktop/portal/desktop/session'
rd_path = call(RD, '/org/gnome/Mutter/RemoteDesktop', RD, 'CreateSession', None, '(o)').unpack()[0]
rd_id = call(RD, rd_path, 'org.freedesktop.DBus.Properties', 'Get',
             GLib.Variant('(ss)', (RD + '.Session', 'SessionId')), '(v)').unpack()[0]
sc_path = call(SC, '/org/gnome/Mutter/ScreenCast', SC, 'CreateSession',
               GLib.Variant('(a{sv})', ({'remote-desktop-session-id': GLib.Variant('s', rd_id)},)), '(o)').unpack()[0]
stream = call(SC, sc_path, SC + '.Session', 'RecordMonitor',
              GLib.Variant('(sa{sv})', ('', {'cursor-mode': GLib.Variant('u', 1)})), '(o)').unpack()[0]

node = {}
loop = GLib.MainLoop()


def children(dest, path):
    xml = call(dest, path, 'org.freedesktop.DBus.Introspectable', 'Introspect', None, '(s)').unpack()[0]
    return [f'{path}/{n.get("name")}' for n in ET.fromstring(xml).findall('node')]


def others():
    rd = [p for p in children(RD, '/org/gnome/Mutter/RemoteDesktop/Session') if p != rd_path]
    sc = [p for p in children(SC, '/org/gnome/Mutter/ScreenCast/Session') if p != sc_path]
    portal = [p for c in children(PORTAL, PORTAL_SESSIONS) for p in children(PORTAL, c)]
    return rd, sc, portal


def added(conn, sender, path, iface, signal, args):
    node['id'] = args.unpack()[0]
    loop.quit()


bus.signal_subscribe(None, SC + '.Stream', 'PipeWireStreamAdded', stream, None, 0, added)
call(RD, rd_path, RD + '.Session', 'Start')
GLib.timeout_add_seconds(10, loop.quit)
loop.run()
if 'id' not in node:
    print('erro o mutter não abriu o fluxo da tela', flush=True)
    sys.exit(1)
print('pronto', node['id'], flush=True)

S = RD + '.Session'
for line in sys.stdin:
    parts = line.split()
    if not parts:
        continue
    try:
        if parts[0] == 'move':
            call(RD, rd_path, S, 'NotifyPointerMotionAbsolute',
                 GLib.Variant('(sdd)', (stream, float(parts[1]), float(parts[2]))))
        elif parts[0] == 'click':
            b = int(parts[1], 0) if len(parts) > 1 else BTN_LEFT
            call(RD, rd_path, S, 'NotifyPointerButton', GLib.Variant('(ib)', (b, True)))
            call(RD, rd_path, S, 'NotifyPointerButton', GLib.Variant('(ib)', (b, False)))
        elif parts[0] == 'key':
            k = int(parts[1], 0)
            call(RD, rd_path, S, 'NotifyKeyboardKeysym', GLib.Variant('(ub)', (k, True)))
            call(RD, rd_path, S, 'NotifyKeyboardKeysym', GLib.Variant('(ub)', (k, False)))
        elif parts[0] == 'end':
            call(RD, rd_path, S, 'Stop')
        elif parts[0] == 'wait':
            time.sleep(int(parts[1]) / 1000)
        elif parts[0] == 'sessions':
            rd, sc, portal = others()
            print(f'ok rd={",".join(rd)} sc={",".join(sc)} portal={",".join(portal)}', flush=True)
            continue
        else:
            raise ValueError('comando desconhecido: ' + parts[0])
        print('ok', flush=True)
    except Exception as e:  # noqa: BLE001 - every failure is an answer line
        print('erro', str(e).replace('\n', ' '), flush=True)
