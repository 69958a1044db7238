#!/bin/sh
# The encoder's goals in one run: busy pictures at both tablet sizes and a text-like one, each beside
# ffmpeg's x11grab + libx264 on the same dummy Xorg (pipeline_bench's "goals" line: CPU a picture against
# ffmpeg's, pictures a second, host latency p50/p99, PSNR against the encoder settings before), then the
# end-to-end latency and the tablet's PSNR through the real velmora binary (endtoend_bench), the time to the
# tablet's first picture on X11 with where it goes, on the first connection and on a reconnection
# (firstpicture_bench), and velmora's resident memory streaming with its window open (memory_bench).
#
#   cmake --build build/dev --target pipeline_bench endtoend_bench firstpicture_bench memory_bench &&
#       sudo taskset -c 0,1 bench/goals.sh [build dir] [seconds]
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
log="$logs/firstpicture-2388x1668.txt"
"$build/bench/firstpicture/firstpicture_bench" 5 --size 2388x1668 >"$log" 2>&1 || true
grep "^first picture" "$log" || echo "firstpicture_bench gave no figures (see $log)"
echo "goals: first picture <= 100 ms (all runs), display made and reconnection"
log="$logs/memory-2388x1668.txt"
"$build/bench/memory/memory_bench" "$seconds" --size 2388x1668 >"$log" 2>&1 || true
grep "^window open" "$log" || echo "memory_bench gave no figures (see $log)"
echo "goals: window open, streaming: VmRSS <= 120 MiB"
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
