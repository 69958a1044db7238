#!/usr/bin/env bash
# Takes the screenshots in this directory: runs scripts/run-demo.sh on a private dummy Xorg (root),
# waits for the stream, then photographs the main window's pages and the tray popover.
#   docs/screenshots/take-screenshots.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/../.."
out=docs/screenshots
export VELMORA_BUILD_DIR=${1:-${VELMORA_BUILD_DIR:-$PWD/build/dev}}

log=$(mktemp)
env -u DISPLAY scripts/run-demo.sh --xorg --no-build >"$log" 2>&1 &
demo=$!
trap 'kill $demo 2>/dev/null; wait $demo 2>/dev/null; rm -f "$log"' EXIT

wait_for() { # pattern, seconds
  for _ in $(seq $(( $2 * 10 ))); do grep -q -- "$1" "$log" && return 0; sleep 0.1; done
  echo "take-screenshots: no '$1' in the demo's output:" >&2; cat "$log" >&2; return 1
}
wait_for "Capture started" 60
export DISPLAY=$(sed -n 's/^run-demo: started a dummy Xorg on \(:[0-9]*\).*/\1/p' "$log")
work=$(sed -n 's/.*socket \(\/tmp\/velmora-demo[^/]*\)\/usbmuxd.sock.*/\1/p' "$log")
control() { python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall((sys.argv[2]+"\n").encode()); print(s.recv(200).decode().strip())' "$1" "$2"; }

# No window manager here: put the tablet's window on the virtual display, so it shows the stream of itself,
# and bring Velmora's window to the top-left.
device_window=$(xdotool search --name "velmora-device" | head -n1 || true)
[ -n "$device_window" ] && xdotool windowmove "$device_window" 1500 100
main=$(xdotool search --name "^Velmora$" | head -n1)
xdotool windowmove "$main" 0 0 windowraise "$main"
sleep 1.5 # the map's 0.3 s refresh and a repaint

shot() { import -window root -crop 820x620+0+0 +repage "$out/$1.png"; echo "wrote $out/$1.png"; }
click() { xdotool mousemove "$1" "$2" click 1; sleep 0.7; }

shot display-streaming
click 60 58; shot settings
click 60 90; shot about
click 60 26

popover() { # name: a left click on the tray icon, the popover's own window, then away
  local icon
  icon=$(xdotool search --classname "velmora" | while read -r w; do
    eval "$(xdotool getwindowgeometry --shell "$w")"; [ "$WIDTH" -le 32 ] && [ "$HEIGHT" -le 32 ] && echo "$X $Y" && break
  done || true)
  [ -n "$icon" ] || { echo "take-screenshots: no tray icon found" >&2; return 0; }
  set -- "$1" $icon
  click $(($2 + 10)) $(($3 + 10))
  local w
  w=$(xdotool search --sync --name "^Velmora status$" | head -n1)
  sleep 0.5
  import -window "$w" "$out/$1.png"; echo "wrote $out/$1.png"
  click $(($2 + 10)) $(($3 + 10)) # a second click closes it
}
popover popover-streaming

# Unplug the tablet and stop the display: the idle page with the getting-started card.
control "$work/usbmuxd.control" "detach 1" >/dev/null
wait_for "Link down\|Device detached" 20
click 320 246
sleep 1.5
shot display-no-ipad
popover popover-no-ipad
