#!/usr/bin/env bash
# One isolated headless GNOME session for the Wayland tests: its own XDG_RUNTIME_DIR and HOME, a
# private session bus and an empty system bus, PipeWire + WirePlumber, mutter (headless, one virtual
# 1280x800 monitor, Wayland only) and the desktop portal with GNOME's backend.
#
#   tools/wayland/sessao.sh DIR
#
# Prints "pronto VAR=value ..." (the environment a client of the session needs) on standard output
# once the portal answers, then stays until it receives SIGTERM or SIGINT, and takes every program
# it started with it. Exits 77 when a program of the rig is missing, 1 when the session did not come up.
set -uo pipefail
dir="${1:?uso: sessao.sh PASTA}"
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
for p in dbus-daemon pipewire wireplumber mutter /usr/libexec/xdg-desktop-portal /usr/libexec/xdg-desktop-portal-gnome; do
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

mutter --headless --virtual-monitor 1280x800 --wayland --no-x11 --wayland-display=wayland-0 \
  >"$logs/mutter.log" 2>&1 &
pids+=($!)
esperar 10 test -S "$run/wayland-0" || falhou "o mutter não abriu o Wayland"
export WAYLAND_DISPLAY=wayland-0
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
  "XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME"
while :; do
  for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null || falhou "um programa da sessão terminou ($p)"; done
  sleep 1 &
  wait $! 2>/dev/null
done
