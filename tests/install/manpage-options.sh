#!/usr/bin/env bash
# Fails when an option that `PROGRAM --help` prints is missing from the OPTIONS section of the man page, or
# the man page documents one that --help no longer prints.
# usage: manpage-options.sh PROGRAM MANPAGE
set -euo pipefail
program=$1 page=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --help needs no desktop; with no display it must not look for one either.
env -u DISPLAY -u WAYLAND_DISPLAY "$program" --help >"$work/help" || { cat "$work/help"; echo "FAIL: $program --help" >&2; exit 1; }
# Qt's layout: each option starts a line indented by two spaces ("  -h, --help   Displays ..."); its names stand
# before the first run of two spaces.
sed -nE 's/^  (-[^ ]([^ ]| [^ ])*).*/\1/p' "$work/help" | grep -oE -- '(^| )--?[A-Za-z][A-Za-z-]*' |
  tr -d ' ' | sort -u >"$work/from-help"
[ -s "$work/from-help" ] || { cat "$work/help"; echo "FAIL: found no option in the output of --help" >&2; exit 1; }

# The tag line after each .TP of the OPTIONS section, with roff's escapes for minus and fonts undone.
awk '/^\.SH /{ in_options = ($2 == "OPTIONS") } in_options && tag { print; tag = 0 } in_options && /^\.TP/{ tag = 1 }' \
  "$page" | sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' | grep -oE -- '(^|[ "])--?[A-Za-z][A-Za-z-]*' |
  tr -d ' "' | sort -u >"$work/from-page"

status=0
if missing=$(comm -23 "$work/from-help" "$work/from-page") && [ -n "$missing" ]; then
  echo "FAIL: $program --help prints options that $page does not document:" $missing >&2
  status=1
fi
if stale=$(comm -13 "$work/from-help" "$work/from-page") && [ -n "$stale" ]; then
  echo "FAIL: $page documents options that $program --help does not print:" $stale >&2
  status=1
fi
[ $status -eq 0 ] && echo "$(wc -l <"$work/from-help") options, all in $page:" $(cat "$work/from-help")
exit $status
