#!/usr/bin/env bash
# Fails when a screenshot that the AppStream metainfo lists, or that README.md shows, is not a PNG in
# docs/screenshots, or is too big to ship (scripts/screenshots.sh takes them again).
# usage: screenshots-check.sh SOURCE_DIR
set -euo pipefail
source=$1
limit=$((300 * 1024))
fail=0

# The metainfo names them under the published folder's address; the README by their path in the sources.
listed=$(sed -n 's#.*<image[^>]*>@VELMORA_SCREENSHOTS_URL@/\([^<]*\)</image>.*#docs/screenshots/\1#p' \
  "$source"/packaging/*.metainfo.xml.in)
images=$(grep -c '<image' "$source"/packaging/*.metainfo.xml.in || true)
[ -n "$listed" ] || { echo "FAIL: the metainfo lists no screenshot" >&2; exit 1; }
[ "$(echo "$listed" | wc -l)" = "$images" ] || { echo "FAIL: a metainfo <image> is not under @VELMORA_SCREENSHOTS_URL@/" >&2; fail=1; }
shown=$(grep -o '](docs/screenshots/[^)]*)' "$source/README.md" | sed 's/^](\(.*\))$/\1/')
[ -n "$shown" ] || { echo "FAIL: README.md shows no screenshot" >&2; fail=1; }

for f in $(printf '%s\n%s\n' "$listed" "$shown" | sort -u); do
  if [ ! -f "$source/$f" ]; then
    echo "FAIL: $f is listed but missing" >&2; fail=1
  elif ! file -b "$source/$f" | grep -q '^PNG image data'; then
    echo "FAIL: $f is not a PNG: $(file -b "$source/$f")" >&2; fail=1
  elif [ "$(stat -c %s "$source/$f")" -gt $limit ]; then
    echo "FAIL: $f is $(($(stat -c %s "$source/$f") / 1024)) KB, more than $((limit / 1024)) KB" >&2; fail=1
  else
    echo "ok: $f"
  fi
done
exit $fail
