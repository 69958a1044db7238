#!/usr/bin/env bash
# Velmora without a tablet: builds (dev preset) and starts Velmora with the usbmuxd simulator and the
# simulated tablet (velmora-device, showing what it receives in a window), on your X display when there
# is one, otherwise on a private dummy Xorg (needs root). Everything started here is stopped on exit.
#
#   scripts/run-demo.sh [--xorg] [--screen WxH] [--no-build] [--headless] [--wifi [NAME]] [-- VELMORA_OPTIONS]
#     --xorg       use a private dummy Xorg even when $DISPLAY is set
#     --screen     the simulated tablet's screen (default 1024x768; an iPad reports e.g. 2048x1536)
#     --no-build   use what is built already
#     --headless   Velmora without tray and window (log only)
#     --wifi       the tablet is on the network instead of the cable: it publishes itself as NAME
#                  (default "Demo iPad") through avahi-daemon, the system's when it answers, else a
#                  private one on the loopback (needs root); press Connect in the window to link it
#     --           what follows goes to velmora itself (e.g. -- --stats)
# VELMORA_BUILD_DIR overrides the build directory (default build/dev).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

use_xorg=0 screen=1024x768 build=1 headless=() wifi= velmora_args=() own_xorg=
while [ $# -gt 0 ]; do
  case "$1" in
    --xorg) use_xorg=1 ;;
    --screen) screen=$2; shift ;;
    --no-build) build=0 ;;
    --headless) headless=(--headless) ;;
    --wifi)
      wifi="Demo iPad"
      if [ $# -gt 1 ] && [ "${2#--}" = "$2" ]; then wifi=$2; shift; fi ;;
    --) shift; velmora_args=("$@"); break ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run-demo: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

build_dir=${VELMORA_BUILD_DIR:-$root/build/dev}
if [ "$build" = 1 ]; then
  if [ -z "${VELMORA_BUILD_DIR:-}" ]; then
    cmake --preset dev >/dev/null
    cmake --build --preset dev --target velmora usbmux-sim velmora-device
  else
    cmake --build "$build_dir" --target velmora usbmux-sim velmora-device
  fi
fi
velmora=$build_dir/src/app/velmora
mux=$build_dir/tools/usbmux-sim/usbmux-sim
device=$build_dir/tools/velmora-device/velmora-device
for b in "$velmora" "$mux" "$device"; do
  [ -x "$b" ] || { echo "run-demo: $b is not built" >&2; exit 1; }
done

work=$(mktemp -d /tmp/velmora-demo.XXXXXX)
# Made here: velmora's own redirect runs in the background, and a tail -f that started first and found no file
# would end, taking the whole demo down with it.
: >"$work/velmora.log"
pids=()
cleanup() {
  trap - EXIT INT TERM
  echo
  echo "run-demo: stopping"
  # Velmora first, so it gives the virtual display back while the X server is still there.
  for (( i=${#pids[@]}-1; i>=0; i-- )); do
    kill "${pids[i]}" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "${pids[i]}" 2>/dev/null || break; sleep 0.1; done
    kill -9 "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# The X display: the user's, or a dummy Xorg with spare outputs for the virtual display.
if [ "$use_xorg" = 0 ] && [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  echo "run-demo: using your X display $DISPLAY (Velmora lights a spare RandR output for the tablet)"
else
  [ "$(id -u)" = 0 ] || { echo "run-demo: no usable X display, and the dummy Xorg needs root" >&2; exit 1; }
  mkdir -p "$work/xorg.conf.d"
  exec 3>"$work/displayfd"
  Xorg -displayfd 3 -noreset -nolisten tcp -novtswitch -sharevts -config "$root/scripts/dummy-xorg.conf" \
       -configdir "$work/xorg.conf.d" -logfile "$work/Xorg.log" >"$work/Xorg.stderr" 2>&1 &
  pids+=($!)
  exec 3>&-
  for _ in $(seq 200); do [ -s "$work/displayfd" ] && break; sleep 0.1; done
  [ -s "$work/displayfd" ] || { echo "run-demo: Xorg did not start, see $work/Xorg.log" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$work/displayfd")"
  own_xorg=1
  echo "run-demo: started a dummy Xorg on $DISPLAY (pid ${pids[-1]})"
  echo "          look at it with: import -display $DISPLAY -window root shot.png"
  if command -v trayer >/dev/null; then
    trayer --edge top --align right --widthtype request --height 24 --SetDockType false >"$work/trayer.log" 2>&1 &
    pids+=($!)
    echo "run-demo: started trayer as the tray (pid ${pids[-1]})"
  fi
fi

# The dummy Xorg has no window manager: every window opens at 0,0, the tablet's under Velmora's, and the tablet
# shows an empty display. Once the tablet's display is lit, Velmora's window goes onto it and the tablet's window
# to the main display's corner, so the whole loop is in view: on the tablet's window, Velmora's window as the
# tablet shows it. Waits in the background for up to two minutes (a WiFi tablet links when Connect is pressed).
arrange_windows() {
  command -v xdotool >/dev/null || { echo "run-demo: xdotool is missing: the windows stay where they opened"; return; }
  local geometry="" velmora_win="" device_win=""
  for _ in $(seq 1200); do
    # The lit monitor that is not the primary one, as "1024/271x768/203+1440+0".
    # (Nothing found is no error here.)
    geometry=$(xrandr --listmonitors 2>/dev/null | awk 'NR > 1 && $2 !~ /\*/ { print $3; exit }' || true)
    velmora_win=$(xdotool search --onlyvisible --name '^Velmora$' 2>/dev/null | head -n1 || true)
    device_win=$(xdotool search --onlyvisible --name '^Velmora device$' 2>/dev/null | head -n1 || true)
    [ -n "$geometry" ] && [ -n "$velmora_win" ] && [ -n "$device_win" ] && break
    sleep 0.1
  done
  [ -n "$geometry" ] && [ -n "$velmora_win" ] && [ -n "$device_win" ] || return 0
  local width=${geometry%%/*} rest=${geometry#*x} place=${geometry#*+}
  local height=${rest%%/*} left=${place%%+*} top=${place#*+}
  eval "$(xdotool getwindowgeometry --shell "$velmora_win")" # WIDTH, HEIGHT
  local x=$(( left + (width > WIDTH ? (width - WIDTH) / 2 : 0) )) y=$(( top + (height > HEIGHT ? (height - HEIGHT) / 2 : 0) ))
  xdotool windowmove "$device_win" 0 0 windowraise "$device_win"
  xdotool windowmove "$velmora_win" "$x" "$y" windowraise "$velmora_win"
  echo "run-demo: Velmora's window is on the tablet's display (${width}x${height}+$left+$top), the tablet's window"
  echo "          at the main display's corner; the whole loop in one picture:"
  echo "          import -display $DISPLAY -window root loop.png"
}

if [ -n "$wifi" ]; then
  # DNS-SD: the system's avahi-daemon when it answers, otherwise a private bus and daemon on the loopback.
  if [ -S /run/dbus/system_bus_socket ] && command -v avahi-browse >/dev/null &&
     timeout 5 avahi-browse -pt _velmora._tcp >/dev/null 2>&1; then
    echo "run-demo: using the system's avahi-daemon"
  else
    [ "$(id -u)" = 0 ] || { echo "run-demo: no avahi-daemon answers, and a private one needs root" >&2; exit 1; }
    mkdir -p "$work/run"
    cat >"$work/bus.conf" <<EOF_BUS
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=$work/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/></policy>
</busconfig>
EOF_BUS
    printf '[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\nenable-dbus=yes\nratelimit-interval-usec=0\n[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\npublish-workstation=no\n' >"$work/avahi.conf"
    dbus-daemon --config-file="$work/bus.conf" --nofork >"$work/dbus.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do [ -S "$work/bus" ] && break; sleep 0.1; done
    export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/bus"
    unshare -m --propagation private sh -c "mount --bind '$work/run' /run && mkdir -p /run/avahi-daemon && exec avahi-daemon --no-drop-root --no-chroot --no-rlimits -f '$work/avahi.conf'" >"$work/avahi.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do grep -q "Server startup complete" "$work/avahi.log" && break; sleep 0.1; done
    grep -q "Server startup complete" "$work/avahi.log" || { echo "run-demo: avahi-daemon did not start, see $work/avahi.log" >&2; exit 1; }
    echo "run-demo: started a private system bus and avahi-daemon on the loopback (log $work/avahi.log)"
  fi
  "$device" --wifi "$wifi" --control "$work/device.control" --screen "$screen" --window >"$work/device.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q '"published"' "$work/device.log" && break; sleep 0.1; done
  grep -q '"published"' "$work/device.log" || { echo "run-demo: the tablet could not publish itself, see $work/device.log" >&2; exit 1; }
  echo "run-demo: started velmora-device as \"$wifi\" on the network, screen $screen (pid ${pids[-1]}, log $work/device.log)"
  trust=()
  # Without a window there is no Connect to press: trust the tablet from the start.
  [ ${#headless[@]} -gt 0 ] && trust=(--trust-wifi "$wifi")
  setsid "$velmora" "${headless[@]}" "${trust[@]}" "${velmora_args[@]}" >"$work/velmora.log" 2>&1 &
  pids+=($!)
  velmora_pid=$!
  echo "run-demo: started velmora (log $work/velmora.log)"
  if [ -n "$own_xorg" ] && [ ${#headless[@]} -eq 0 ]; then arrange_windows & pids+=($!); fi
  echo
  echo "\"$wifi\" appears under WiFi Devices in Velmora's window; press Connect: it is trusted from then on"
  echo "(Settings lists it, with Forget), linked, and its display is made and streamed to the velmora-device"
  echo "window. Touch: 'touch 2 0.5 0.5' on $work/device.control. Ctrl+C stops everything."
  echo
  tail -n +1 -f "$work/velmora.log" --pid="$velmora_pid" &
  wait $! || true
  exit 0
fi

# The simulated tablet, then the usbmuxd simulator with the tablet plugged in from the start.
"$device" --listen "unix:$work/device.sock" --control "$work/device.control" --screen "$screen" \
          --model "iPad (simulated)" --window >"$work/device.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$work/device.sock" ] && break; sleep 0.1; done
echo "run-demo: started velmora-device, screen $screen, window on $DISPLAY (pid ${pids[-1]}, log $work/device.log)"

"$mux" --socket "$work/usbmuxd.sock" --control "$work/usbmuxd.control" \
       --device "1:2345=unix:$work/device.sock" >"$work/usbmux-sim.log" 2>&1 </dev/null &
pids+=($!)
for _ in $(seq 100); do [ -S "$work/usbmuxd.sock" ] && break; sleep 0.1; done
echo "run-demo: started usbmux-sim with device 1 attached (pid ${pids[-1]}, socket $work/usbmuxd.sock)"

# In a session of its own: Ctrl+C reaches only this script, whose cleanup asks Velmora once to quit. Given the
# terminal's SIGINT as well, the cleanup's SIGTERM would be a second signal, and Velmora would end at once without
# giving the virtual display back.
USBMUXD_SOCKET_ADDRESS="UNIX:$work/usbmuxd.sock" setsid "$velmora" "${headless[@]}" "${velmora_args[@]}" >"$work/velmora.log" 2>&1 &
pids+=($!)
velmora_pid=$!
echo "run-demo: started velmora (log $work/velmora.log)"
if [ -n "$own_xorg" ] && [ ${#headless[@]} -eq 0 ]; then arrange_windows & pids+=($!); fi
echo
echo "The tablet connects, Velmora makes a $screen display right of your main one and streams it to the"
echo "velmora-device window. Try, in another terminal:"
echo "  unplug:   printf 'detach 1\\n' | python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(\"$work/usbmuxd.control\"); s.sendall(sys.stdin.buffer.read()); print(s.recv(200).decode())'"
echo "  plug in:  same with 'attach 1 2345=unix:$work/device.sock'"
echo "  touch:    same on $work/device.control with 'touch 2 0.5 0.5' (a click in the display's centre)"
echo "Ctrl+C stops everything."
echo
# In the background, so Ctrl+C and kill reach the cleanup at once (bash runs traps only between commands).
tail -n +1 -f "$work/velmora.log" --pid="$velmora_pid" &
wait $! || true
