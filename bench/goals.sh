#!/bin/sh
# The encoder's goals in one run: busy pictures at both tablet sizes and a text-like one, each beside
# ffmpeg's x11grab + libx264 on the same dummy Xorg (pipeline_bench's "goals" line: CPU a picture against
# ffmpeg's, pictures a second, host latency p50/p99, PSNR against the encoder settings before), then the
# end-to-end latency and the tablet's PSNR through the real velmora binary (endtoend_bench).
#
#   cmake --build build/dev --target pipeline_bench endtoend_bench && sudo bench/goals.sh [build dir] [seconds]
#
# Needs root (dummy Xorg) and ffmpeg. Every benchmark's whole output goes to a log whose path is printed.
# The machine may be shared: run it more than once and compare the spread.
set -eu
build=${1:-build/dev}
seconds=${2:-5}
logs=$(mktemp -d "${TMPDIR:-/tmp}/velmora-goals.XXXXXX")
echo "load $(cut -d' ' -f1-3 /proc/loadavg); full output in $logs"
for run in "2388x1668 busy" "2388x1668 text" "2048x1536 busy"; do
    set -- $run
    log="$logs/pipeline-$1-$2.txt"
    "$build/bench/pipeline/pipeline_bench" "$seconds" --size "$1" --picture "$2" >"$log" 2>&1 || true
    grep "^goals" "$log" || echo "pipeline_bench $1 $2 gave no figures (see $log)"
done
log="$logs/endtoend-2388x1668.txt"
"$build/bench/endtoend/endtoend_bench" "$seconds" --size 2388x1668 >"$log" 2>&1 || true
grep "end to end" "$log" || echo "endtoend_bench gave no figures (see $log)"
echo "goals: end to end p50 <= 11 ms text, <= 20 ms busy"
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
