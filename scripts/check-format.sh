#!/usr/bin/env bash
# Fails when a C++ file differs from .clang-format; `clang-format -i` on the files it names fixes them.
# The files are git's tracked ones in a checkout; without git or outside a checkout (an unpacked archive),
# every *.cpp and *.h found, build folders and installed npm modules left out.
set -euo pipefail
cd "$(dirname "$0")/.."
list=$(mktemp)
trap 'rm -f "$list"' EXIT
if [ -e .git ] && command -v git >/dev/null && git ls-files -z '*.cpp' '*.h' >"$list"; then
  :
else
  find . \( -path ./.git -o -path ./build -o -path './build-*' -o -name node_modules \) -prune -o \
    -type f \( -name '*.cpp' -o -name '*.h' \) -print0 >"$list"
fi
# An empty list would check nothing and pass.
[ -s "$list" ] || { echo "check-format: no C++ file found" >&2; exit 1; }
xargs -0 clang-format --dry-run --Werror <"$list"
echo "check-format: $(tr -cd '\0' <"$list" | wc -c) files checked"
