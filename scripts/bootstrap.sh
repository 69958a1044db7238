#!/usr/bin/env bash
# Installs every Debian package Velmora needs; does nothing for those already present.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(grep -v '^\s*#' "$here/packages.txt" | grep -v '^\s*$')
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
updated=false
update() {
  $updated || $sudo apt-get update -q
  updated=true
}
# "a | b": the first that this release has (a package moved or renamed between releases).
resolve() {
  local alternative
  for alternative in ${1//|/ }; do
    apt-cache show --no-all-versions "$alternative" >/dev/null 2>&1 && { echo "$alternative"; return 0; }
  done
  return 1
}
missing=()
for p in "${wanted[@]}"; do
  if [[ $p == *"|"* ]]; then
    p=$(resolve "$p") || { update && p=$(resolve "$p"); } || { echo "bootstrap: none of $p is known" >&2; exit 1; }
  fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# npm, for the Firebase Auth emulator below: Debian's unless one is on PATH already (a Node.js from elsewhere
# brings its own and conflicts with Debian's npm package).
command -v npm >/dev/null || missing+=(nodejs npm)
install() {
  echo "bootstrap: installing $*"
  update
  $sudo apt-get install -y -q --no-install-recommends "$@"
}
if [ ${#missing[@]} -gt 0 ]; then install "${missing[@]}"; fi
# The fuzz preset links clang's runtime of the same major version: 14 on Debian 12, 19 on Debian 13.
clang_major=$(clang --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1)
runtime=libclang-rt-$clang_major-dev
dpkg-query -W -f='${Status}' "$runtime" 2>/dev/null | grep -q 'install ok installed' || install "$runtime"
# The Firebase Auth emulator for the account tests (npm; cached per pinned version). Without it those
# tests skip and say why, so a registry that cannot be reached does not stop the rest.
"$here/install-firebase-emulators.sh" ||
  echo "bootstrap: the Firebase Auth emulator could not be installed; the account tests will skip" >&2
# playwright-core for the browser tests and the Node.js they run with (Debian 12's is too old for it), at the
# versions tests/browser/package-lock.json pins and checks; the browser is Debian's chromium (packages.txt), so
# nothing else is downloaded. Without them those tests skip and say why.
browser_tests="$here/../tests/browser"
# shellcheck disable=SC2016
in_place='const lock = require(process.argv[1] + "/package-lock.json");
const ok = Object.entries(lock.packages).filter(([path]) => path).every(([path, p]) => {
  if (p.optional && ((p.os && p.os !== process.platform) || (p.cpu && p.cpu !== process.arch))) return true;
  try { return require(process.argv[1] + "/" + path + "/package.json").version === p.version; } catch { return false; }
});
process.exit(ok ? 0 : 1);'
if ! node -e "$in_place" "$browser_tests"; then
  (cd "$browser_tests" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent) ||
    echo "bootstrap: the browser tests' npm packages could not be installed; those tests will skip" >&2
fi
