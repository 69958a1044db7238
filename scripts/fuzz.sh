#!/usr/bin/env bash
# Builds the fuzz preset and runs every target in fuzz/ for the given seconds each (default 10),
# starting from its checked-in seeds (fuzz/corpus/<target>/). New inputs go to build/fuzz/corpus/,
# findings to build/fuzz/findings/<target>/; a finding fails the run. VELMORA_FUZZ_TARGETS limits
# the run to some targets (names without the fuzz_ prefix). A finding, once fixed, belongs in the
# target's seed directory.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
scripts/bootstrap.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
bin=build/fuzz/fuzz
targets=${VELMORA_FUZZ_TARGETS:-$(cd fuzz/corpus && ls)}
failed=()
for target in $targets; do
  work=build/fuzz/corpus/$target findings=build/fuzz/findings/$target
  mkdir -p "$work" "$findings"
  echo "=== fuzz_$target: ${seconds}s"
  # A target's own settings (fuzz/<target>.options, "name = value" under [libfuzzer]; max_len only).
  options=()
  if [ -f "fuzz/$target.options" ]; then
    max_len=$(sed -n 's/^max_len *= *\([0-9]\+\)$/\1/p' "fuzz/$target.options")
    [ -n "$max_len" ] && options+=(-max_len="$max_len")
  fi
  # The seeds first, one by one, then fuzzing; -rss_limit_mb: a run that needs more is a finding.
  if ! "$bin/fuzz_$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
      ${options[@]+"${options[@]}"} -artifact_prefix="$findings/" "$work" "fuzz/corpus/$target" \
      2>"$findings/log"; then
    failed+=("$target")
    grep -E "property violated|ERROR:|SUMMARY:" -A1 "$findings/log" | head -20 || true
  fi
  grep -E "stat::number_of_executed_units" "$findings/log" | sed "s/^/  /" || true
done
# Long runs also walk every CVT size, 1..32767 each way (a billion of them; minutes).
if [ "$seconds" -ge 600 ] && [[ " $targets " == *" cvt "* ]]; then
  echo "=== fuzz_cvt: every size"
  : >build/fuzz/empty-input
  VELMORA_CVT_ALL=1 "$bin/fuzz_cvt" -timeout=0 build/fuzz/empty-input 2>build/fuzz/findings/cvt/walk.log ||
    { failed+=("cvt (every size)"); grep -E "property violated" -A1 build/fuzz/findings/cvt/walk.log || true; }
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]} (inputs and logs under build/fuzz/findings/)" >&2
  exit 1
fi
