#!/usr/bin/env bash
# One isolated headless GNOME session for the Wayland tests: its own XDG_RUNTIME_DIR and HOME, a
# private session bus and an empty system bus, PipeWire + WirePlumber, mutter (headless, one virtual
# 1280x800 monitor) and the desktop portal with GNOME's backend.
#
#   tools/wayland/sessao.sh DIR [--xwayland]
#
# Wayland only by default; with --xwayland mutter also runs its Xwayland, as GNOME does, and the
# session's DISPLAY and XAUTHORITY are printed with the rest.
# Prints "pronto VAR=value ..." (the environment a client of the session needs) on standard output
# once the portal answers, then stays until it receives SIGTERM or SIGINT, and takes every program
# it started with it. Exits 77 when a program of the rig is missing, 1 when the session did not come up.
set -uo pipefail
dir="${1:?uso: sessao.sh PASTA [--xwayland]}"
xwayland="${2:-}"
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
programas=(dbus-daemon pipewire wireplumber mutter /usr/libexec/xdg-desktop-portal /usr/libexec/xdg-desktop-portal-gnome)
[ "$xwayland" = --xwayland ] && programas+=(Xwayland)
for p in "${programas[@]}"; do
  command -v "$p" >/dev/null 2>&1 || { echo "falta $p" >&2; exit 77; }
done

run="$dir/run"; casa="$dir/home"; logs="$dir/logs"
rm -rf "$run"; mkdir -p "$run" "$casa" "$logs"; chmod 700 "$run"
export XDG_RUNTIME_DIR="$run" HOME="$casa"
export XDG_CONFIG_HOME="$casa/.config" XDG_DATA_HOME="$casa/.local/share" XDG_CACHE_HOME="$casa/.cache"
export XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS DBUS_SYSTEM_BUS_ADDRESS
# No GPU here: software rendering, and no accessibility bus to look for.
export LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory

pids=()
fim() {
  trap - TERM INT EXIT
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null; done
  sleep 0.3
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -9 "${pids[i]}" 2>/dev/null; done
  wait 2>/dev/null
  exit "${1:-0}"
}
trap 'fim 0' TERM INT
trap 'fim $?' EXIT
falhou() { echo "sessao: $1" >&2; for f in "$logs"/*.log; do echo "--- $f" >&2; tail -n 15 "$f" >&2; done; fim 1; }

esperar() {  # esperar SEGUNDOS COMANDO...: until the command succeeds
  local ate=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < ate)) || return 1
    sleep 0.1
  done
}

# An empty system bus: gnome's services abort without one.
cat >"$dir/system.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=$run/system_bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/>
<allow receive_sender="*"/></policy></busconfig>
CONF
dbus-daemon --config-file="$dir/system.conf" --nofork --nopidfile >"$logs/system_bus.log" 2>&1 &
pids+=($!)
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$run/system_bus"

# The session bus; services it would start on demand are started here instead, so that they get
# this environment.
cat >"$dir/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=$run/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
CONF
dbus-daemon --config-file="$dir/session.conf" --nofork --nopidfile >"$logs/session_bus.log" 2>&1 &
pids+=($!)
export DBUS_SESSION_BUS_ADDRESS="unix:path=$run/bus"
esperar 5 test -S "$run/bus" || falhou "o barramento da sessão não subiu"
esperar 5 test -S "$run/system_bus" || falhou "o barramento do sistema não subiu"

pipewire >"$logs/pipewire.log" 2>&1 &
pids+=($!)
esperar 5 test -S "$run/pipewire-0" || falhou "o pipewire não subiu"
wireplumber >"$logs/wireplumber.log" 2>&1 &
pids+=($!)

x11=()
if [ "$xwayland" = --xwayland ]; then
  # Mutter starts Xwayland only where the sockets' folder is writable by all, as X servers make it.
  if [ -d /tmp/.X11-unix ] && [ "$(stat -c %a /tmp/.X11-unix)" != 1777 ]; then
    chmod 1777 /tmp/.X11-unix 2>/dev/null || falhou "/tmp/.X11-unix não é 1777 e não consigo mudá-la"
  fi
  # The program mutter starts once its X display is up gets the DISPLAY and XAUTHORITY that GNOME
  # gives the session's programs; it stays as long as mutter (which ends when it ends).
  rm -f "$dir/x11.env"
  x11=(-- /bin/sh -c 'echo "DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY" >"$1.tmp" && mv "$1.tmp" "$1"; exec tail --pid=$PPID -f /dev/null'
       sh "$dir/x11.env")
else
  x11=(--no-x11)
fi
mutter --headless --virtual-monitor 1280x800 --wayland --wayland-display=wayland-0 "${x11[@]}" \
  >"$logs/mutter.log" 2>&1 &
pids+=($!)
esperar 10 test -S "$run/wayland-0" || falhou "o mutter não abriu o Wayland"
export WAYLAND_DISPLAY=wayland-0
mais=""
if [ "$xwayland" = --xwayland ]; then
  esperar 15 test -s "$dir/x11.env" || falhou "o mutter não abriu o Xwayland"
  mais=" $(cat "$dir/x11.env")"
  # GNOME gives them to every program of the session, its portals included.
  export $(cat "$dir/x11.env")
fi
esperar 10 gdbus call --session --dest org.gnome.Mutter.ScreenCast --object-path /org/gnome/Mutter/ScreenCast \
  --method org.freedesktop.DBus.Properties.Get org.gnome.Mutter.ScreenCast Version ||
  falhou "o mutter não publicou a captura de tela"

/usr/libexec/xdg-desktop-portal-gnome >"$logs/portal-gnome.log" 2>&1 &
pids+=($!)
esperar 10 gdbus introspect --session --dest org.freedesktop.impl.portal.desktop.gnome \
  --object-path /org/freedesktop/portal/desktop || falhou "o xdg-desktop-portal-gnome não subiu"
/usr/libexec/xdg-desktop-portal >"$logs/portal.log" 2>&1 &
pids+=($!)
esperar 10 gdbus call --session --dest org.freedesktop.portal.Desktop --object-path /org/freedesktop/portal/desktop \
  --method org.freedesktop.DBus.Properties.Get org.freedesktop.portal.ScreenCast version ||
  falhou "o xdg-desktop-portal não respondeu"

echo "pronto XDG_RUNTIME_DIR=$run HOME=$casa WAYLAND_DISPLAY=$WAYLAND_DISPLAY" \
  "DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS" \
  "XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME$mais"
while :; do
  for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null || falhou "um programa da sessão terminou ($p)"; done
  sleep 1 &
  wait $! 2>/dev/null
done
