#!/usr/bin/env bash
# The whole test suite from a fresh Debian 12 machine: installs what is missing, builds, runs every test.
# VELMORA_PRESETS picks the builds to test (default: "dev asan").
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
for preset in ${VELMORA_PRESETS:-dev asan}; do
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "=== $preset: tests"
  ctest --preset "$preset"
done
