#!/bin/sh
# The goals in one run at 2388x1668: a busy picture, a photo scrolling over the whole display, a box moving
# on a still photo and a text-like picture, each beside ffmpeg's x11grab + libx264 ultrafast zerolatency on
# the same dummy Xorg (pipeline_bench's "goals" line: CPU a picture against ffmpeg's, pictures a second, host
# latency p50/p99, PSNR and SSIM, the cores it ran on), then the end-to-end latency and the tablet's PSNR
# through the real velmora binary (endtoend_bench), the time to the tablet's first picture on X11 with where
# it goes, on the first connection and on a reconnection (firstpicture_bench), and velmora's resident memory
# streaming with its window open (memory_bench).
#
#   cmake --build build/dev --target pipeline_bench endtoend_bench firstpicture_bench memory_bench
#   sudo taskset -c 0,1 bench/goals.sh [build dir] [seconds]
#
# Needs root (dummy Xorg) and ffmpeg. The goals are for two cores: taskset gives the benchmark, the X
# server, the drawing client and ffmpeg the same two. Every benchmark's whole output goes to a log whose
# path is printed. The machine may be shared: run it more than once and compare the spread.
set -eu
build=${1:-build/dev}
seconds=${2:-5}
logs=$(mktemp -d "${TMPDIR:-/tmp}/velmora-goals.XXXXXX")
echo "load $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores of $(nproc --all); full output in $logs"
for run in "2388x1668 busy" "2388x1668 scroll" "2388x1668 box" "2388x1668 text"; do
    set -- $run
    log="$logs/pipeline-$1-$2.txt"
    "$build/bench/pipeline/pipeline_bench" "$seconds" --size "$1" --picture "$2" >"$log" 2>&1 || true
    grep "^goals" "$log" || echo "pipeline_bench $1 $2 gave no figures (see $log)"
done
log="$logs/endtoend-2388x1668.txt"
"$build/bench/endtoend/endtoend_bench" "$seconds" --size 2388x1668 >"$log" 2>&1 || true
grep "end to end" "$log" || echo "endtoend_bench gave no figures (see $log)"
echo "goals: end to end busy p50 <= 16 / p99 <= 30 ms, text p50 <= 8 / p99 <= 16 ms"
log="$logs/firstpicture-2388x1668.txt"
"$build/bench/firstpicture/firstpicture_bench" 5 --size 2388x1668 >"$log" 2>&1 || true
grep "^first picture" "$log" || echo "firstpicture_bench gave no figures (see $log)"
echo "goals: first picture <= 100 ms (all runs), display made and reconnection"
log="$logs/memory-2388x1668.txt"
"$build/bench/memory/memory_bench" "$seconds" --size 2388x1668 >"$log" 2>&1 || true
grep "^window open" "$log" || echo "memory_bench gave no figures (see $log)"
echo "goals: window open, streaming: VmRSS <= 120 MiB"
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
