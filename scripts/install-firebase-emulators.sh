#!/usr/bin/env bash
# Installs the Firebase Auth emulator (firebase-tools from npm, at the version pinned in
# tools/firebase-emulators/package-lock.json) into tools/firebase-emulators/node_modules. Does nothing
# when that version is already there; npm's own cache makes a reinstall quick.
set -euo pipefail
dir="$(cd "$(dirname "$0")/.." && pwd)/tools/firebase-emulators"
want=$(node -p "require('$dir/package.json').dependencies['firebase-tools']")
have=$(node -p "try { require('$dir/node_modules/firebase-tools/package.json').version } catch (e) { '' }")
[ "$have" = "$want" ] && exit 0
command -v npm >/dev/null || { echo "install-firebase-emulators: npm is missing (Debian: nodejs, npm)" >&2; exit 1; }
echo "install-firebase-emulators: installing firebase-tools $want"
cd "$dir"
npm ci --prefer-offline --no-audit --no-fund --loglevel=error
