#!/bin/sh
# Runs the browser tests with the Node.js that package-lock.json pins (npm ci puts it in node_modules/.bin),
# else with the node on PATH: Debian 12's own is older than playwright-core needs, and the tests then skip
# and say so.
here=$(cd "$(dirname "$0")" && pwd)
node=$here/node_modules/.bin/node
if [ ! -x "$node" ]; then
  node=$(command -v node) || {
    case ${VELMORA_REQUIRE_STANDS:-0} in
      '' | 0) echo "1..0 # SKIP no Node.js (scripts/bootstrap.sh)"; exit 0 ;;
      *) echo "VELMORA_REQUIRE_STANDS is set, but there is no Node.js" >&2; exit 1 ;;
    esac
  }
fi
exec "$node" --test --test-reporter=tap "$here/browser.test.mjs" "$@"
