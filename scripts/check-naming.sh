#!/usr/bin/env bash
# Fails when a member or an enumerator breaks the naming rule in .clang-tidy. Needs a configured build
# folder for its compile commands (default build/dev, after a build: generated headers must exist).
# `run-clang-tidy -p build/dev -fix -header-filter="^$PWD/(src|lirakit|tools)/"` renames what it finds,
# everywhere the names are used.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
[ -f "$build/compile_commands.json" ] || { echo "check-naming: no $build/compile_commands.json" >&2; exit 1; }
tidy=$(command -v run-clang-tidy || ls /usr/bin/run-clang-tidy-* 2>/dev/null | head -n1 || true)
[ -n "$tidy" ] || { echo "check-naming: run-clang-tidy not found (package clang-tidy)" >&2; exit 1; }
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Product code only; tests follow the names they use. GCC's own warning flags mean nothing to clang.
# Only the naming rule and clang failing to read a file count: clang's other warnings are not GCC's.
# The header filter is anchored at this checkout: generated headers in build folders are not ours to name.
"$tidy" -p "$build" -quiet -extra-arg=-Wno-unknown-warning-option -header-filter="^$PWD/(src|lirakit|tools)/" \
  "$PWD/(src|lirakit|tools)/" 2>&1 |
  sed 's/\x1b\[[0-9;]*m//g' >"$log" || true
if grep -qE 'readability-identifier-naming|clang-diagnostic-error' "$log"; then
  grep -E 'readability-identifier-naming|clang-diagnostic-error' "$log" | sort -u | head -n 50
  echo "check-naming: names break the rule in .clang-tidy (the first 50 above)" >&2
  exit 1
fi
echo "check-naming: $(grep -c '"file"' "$build/compile_commands.json") compile commands known, names follow .clang-tidy"
