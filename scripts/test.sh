#!/usr/bin/env bash
# The whole test suite from a fresh Debian 12 machine: installs what is missing, builds, runs every test.
# VELMORA_PRESETS picks the builds to test (default: "dev asan"); then every fuzz target runs
# VELMORA_FUZZ_SECONDS seconds from its seeds (default 10; 0 skips fuzzing).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
echo "=== format"
scripts/check-format.sh
for preset in ${VELMORA_PRESETS:-dev asan}; do
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  if [ "$preset" = dev ]; then
    echo "=== naming"
    scripts/check-naming.sh build/dev
  fi
  echo "=== $preset: tests"
  ctest --preset "$preset"
done
fuzz_seconds=${VELMORA_FUZZ_SECONDS:-10}
if [ "$fuzz_seconds" != 0 ]; then
  echo "=== fuzz: ${fuzz_seconds}s a target"
  scripts/fuzz.sh "$fuzz_seconds"
fi
