#!/usr/bin/env bash
# Takes the screenshots in docs/screenshots: runs scripts/run-demo.sh on a private dummy Xorg (root), with a
# moving test picture on the tablet's display so the stream carries real pictures, lets it stream until the
# Display card's graph holds about ten seconds, then photographs the main window's pages, the arrangement map
# and the tray popover. Settings and state live in a temporary folder, so the pictures do not depend on yours.
#
#   scripts/screenshots.sh [--build-dir DIR] [--out DIR]
#     --build-dir  where velmora, usbmux-sim and velmora-device are built (default build/dev, or
#                  $VELMORA_BUILD_DIR); they are not built here
#     --out        where the PNGs go (default docs/screenshots)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

build_dir=${VELMORA_BUILD_DIR:-$root/build/dev} out=$root/docs/screenshots
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$(realpath "$2"); shift ;;
    --out) out=$(realpath -m "$2"); shift ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "screenshots: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
for tool in import convert xdotool xrandr ffplay trayer; do
  command -v "$tool" >/dev/null || { echo "screenshots: $tool is missing (scripts/packages.txt)" >&2; exit 1; }
done
mkdir -p "$out"

tmp=$(mktemp -d /tmp/velmora-shots.XXXXXX)
mkdir -m 700 "$tmp/config" "$tmp/runtime"
log=$tmp/demo.log
demo='' player=''
cleanup() {
  trap - EXIT INT TERM
  set +e # a killed child's status must not end the cleanup
  [ -n "$player" ] && kill "$player" 2>/dev/null && wait "$player" 2>/dev/null
  # run-demo stops Velmora first, then the X server.
  [ -n "$demo" ] && kill "$demo" 2>/dev/null && wait "$demo" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

fail() { echo "screenshots: $*" >&2; echo "--- the demo's output:" >&2; cat "$log" >&2; exit 1; }
# Polls a command until it succeeds, for at most the given seconds.
wait_until() { # seconds, command...
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}

: >"$log"
XDG_CONFIG_HOME=$tmp/config XDG_RUNTIME_DIR=$tmp/runtime VELMORA_BUILD_DIR=$build_dir \
  scripts/run-demo.sh --xorg --no-build -- --stats >"$log" 2>&1 &
demo=$!
wait_until 60 grep -q "Capture started" "$log" || fail "the tablet's display did not start streaming"
DISPLAY=$(sed -n 's/^run-demo: started a dummy Xorg on \(:[0-9]*\).*/\1/p' "$log")
export DISPLAY

# The tablet's display is the output away from the origin; a test picture moving on it is what streams.
tablet=$(xrandr --query | sed -n 's/^[^ ]* connected \(primary \)\{0,1\}\([0-9]*x[0-9]*+[0-9]*+[0-9]*\).*/\2/p' |
  grep -v '+0+0$' | head -n1)
[ -n "$tablet" ] || fail "no output of the tablet's display in xrandr"
IFS='x+' read -r tw th tx ty <<<"$tablet"
ffplay -loglevel error -an -noborder -left $((tx + tw / 16)) -top $((ty + th / 12)) \
  -f lavfi -i "testsrc2=size=$((tw * 7 / 8))x$((th * 5 / 6)):rate=30" >"$tmp/ffplay.log" 2>&1 &
player=$!

# --stats logs the live figures every 5 s: three with pictures flowing make 10 to 15 s of graph.
streamed() { [ "$(grep -c '^\[Stats\] [1-9]' "$log")" -ge 3 ]; }
wait_until 40 streamed || fail "no pictures streamed for 10 s"

visible_window() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1; }
main=''
find_main() { main=$(visible_window '^Velmora$') && [ -n "$main" ]; }
wait_until 20 find_main || fail "the main window did not come up"
xdotool windowmove "$main" 0 0 windowraise "$main"

# The colour of an image's pixel, and the runs of pixels unlike a colour along a column ("x") or row ("y").
pixel() { convert "$1" -crop "1x1+$2+$3" -depth 8 txt:- | awk 'NR > 1 { print $3 }'; }
runs() { # image, x|y, the column's or row's coordinate, colour
  local crop=1x100000+$3+0
  [ "$2" = y ] && crop=100000x1+0+$3
  convert "$1" -crop "$crop" +repage -depth 8 txt:- | awk -v axis="$2" -v bg="$4" '
    BEGIN { start = -1 }
    NR > 1 { split($1, p, /[,:]/); i = axis == "x" ? p[2] : p[1]
             if ($3 != bg) { if (start < 0) start = i; last = i } else if (start >= 0) { print start, last; start = -1 } }
    END { if (start >= 0) print start, last }'
}

# A window once two captures in a row are the same, so it is not taken halfway through a repaint or relayout
# (the Display card renews its figures once a second).
shot_window() { # window, file
  local previous='' sum
  for _ in $(seq 50); do
    import -window "$1" "$2"
    sum=$(convert "$2" -depth 8 rgb:- | md5sum)
    [ "$sum" = "$previous" ] && return 0
    previous=$sum
    sleep 0.2
  done
  fail "the window did not settle for $2"
}
save() { # image, name: without metadata (no dates), so an unchanged picture makes an unchanged file
  convert "$1" -strip -define png:compression-level=9 "$out/$2.png"
  echo "wrote $out/$2.png ($(identify -format '%wx%h' "$out/$2.png"), $(($(stat -c %s "$out/$2.png") / 1024)) KB)"
}
click() { xdotool mousemove "$1" "$2" click 1; }

# The Display page, made tall enough for all its cards: the last one is the arrangement map. The cards are
# found along a column in their left padding (the page's margin is 24, a card's padding 20, right of the 200
# wide sidebar).
card_column=235
xdotool windowsize "$main" 820 880
shot_window "$main" "$tmp/tall.png"
bg=$(pixel "$tmp/tall.png" $card_column 4)
[ "$(runs "$tmp/tall.png" x $card_column "$bg" | wc -l)" -ge 3 ] || fail "the Display page shows no arrangement map"
read -r map_top map_bottom < <(runs "$tmp/tall.png" x $card_column "$bg" | tail -n1)
[ "$map_bottom" -lt 879 ] || fail "the Display page is taller than the screen"
xdotool windowsize "$main" 820 $((map_bottom + 1 + 24))
wait_until 10 sh -c "xdotool getwindowgeometry '$main' | grep -q 'Geometry: 820x$((map_bottom + 25))'" ||
  fail "the main window was not resized"
shot_window "$main" "$tmp/display.png"
save "$tmp/display.png" display-streaming

# The map's card, from its padding row, with some page around it.
read -r map_left map_right < <(runs "$tmp/display.png" y $((map_top + 6)) "$bg" |
  awk -v x=$card_column '$1 <= x && x <= $2') || fail "no arrangement card at row $((map_top + 6))"
convert "$tmp/display.png" -crop "$((map_right - map_left + 25))x$((map_bottom - map_top + 25))+$((map_left - 12))+$((map_top - 12))" \
  +repage "$tmp/arrangement.png"
save "$tmp/arrangement.png" arrangement

# The other pages at the window's own size. The sidebar's rows are 30 high from 12, 2 apart; a page is shown
# once its row has the highlight the Display row had.
row_y() { echo $((12 + 32 * $1 + 15)); }
highlight=$(pixel "$tmp/display.png" 12 "$(row_y 0)")
selected() { # row
  import -window "$main" "$tmp/check.png"
  [ "$(pixel "$tmp/check.png" 12 "$(row_y "$1")")" = "$highlight" ]
}
page() { # row, name
  click 60 "$(row_y "$1")"
  wait_until 10 selected "$1" || fail "the sidebar did not open $2"
  [ -z "${2:-}" ] && return
  shot_window "$main" "$tmp/$2.png"
  save "$tmp/$2.png" "$2"
}
xdotool windowsize "$main" 820 620
page 1 settings
page 2 about
page 0

# The popover: a left click on the tray icon (the small window trayer holds) opens it, a second closes it.
icon=$(xdotool search --onlyvisible --classname velmora 2>/dev/null | while read -r w; do
  eval "$(xdotool getwindowgeometry --shell "$w")"
  [ "$WIDTH" -le 32 ] && [ "$HEIGHT" -le 32 ] && echo "$X $Y" && break
done || true)
[ -n "$icon" ] || fail "no tray icon"
read -r ix iy <<<"$icon"
click $((ix + 8)) $((iy + 8))
popover=''
find_popover() { popover=$(visible_window '^Velmora status$') && [ -n "$popover" ]; }
wait_until 10 find_popover || fail "the popover did not open"
shot_window "$popover" "$tmp/popover.png"
save "$tmp/popover.png" popover-streaming
click $((ix + 8)) $((iy + 8))
