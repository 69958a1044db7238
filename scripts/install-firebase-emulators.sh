#!/usr/bin/env bash
# Installs the Firebase Auth emulator (firebase-tools from npm, pinned by tools/firebase-emulators/
# package-lock.json) for the account tests. The packages are installed once per lock file into the user's
# cache folder and tools/firebase-emulators/node_modules points there, so a fresh checkout on the same
# machine (CI) needs no second install.
set -euo pipefail
dir="$(cd "$(dirname "$0")/.." && pwd)/tools/firebase-emulators"
command -v npm >/dev/null || { echo "install-firebase-emulators: npm is missing (Debian: nodejs, npm)" >&2; exit 1; }
lock=$(sha256sum "$dir/package-lock.json" | cut -c1-16)
store="${XDG_CACHE_HOME:-$HOME/.cache}/velmora/firebase-emulators-$lock"
if [ ! -f "$store/.complete" ]; then
  echo "install-firebase-emulators: installing firebase-tools into $store"
  rm -rf "$store.partial"
  mkdir -p "$store.partial"
  cp "$dir/package.json" "$dir/package-lock.json" "$store.partial/"
  (cd "$store.partial" && npm ci --prefer-offline --no-audit --no-fund --loglevel=error)
  touch "$store.partial/.complete"
  rm -rf "$store"
  mv "$store.partial" "$store"
fi
if [ "$(readlink "$dir/node_modules" 2>/dev/null)" != "$store/node_modules" ]; then
  rm -rf "$dir/node_modules"
  ln -s "$store/node_modules" "$dir/node_modules"
fi
