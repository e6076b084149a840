#!/bin/sh
# Open, detect and close 10,000 small ARM objects (100 distinct files, each
# opened 100 times), timing the library's per-file cost. The loop runs
# BENCH_RUNS times (default 5); the fastest and the median run are reported,
# since a shared machine slows single runs down by a varying amount.
#
# Usage: bench/core_detect/run.sh [build-dir]   (default: build)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
case $build in /*) ;; *) build=$root/$build ;; esac

ninja -C "$build" oxl >/dev/null
work="$build/core_detect"
mkdir -p "$work"
prog="$work/detect_loop"
clang++ -fuse-ld=lld -std=c++20 -O2 -I"$root" -I"$root/objlib/include" "$here/detect_loop.cpp" \
  "$build/liboxl.a" -lz -lzstd -pthread -ldl -o "$prog"

i=0
while [ $i -lt 100 ]; do
  obj="$work/obj$i.o"
  if [ ! -f "$obj" ]; then
    printf 'int f%d(int x) { return x * %d; }\nint v%d = %d;\n' $i $i $i $i > "$work/obj$i.c"
    clang-14 --target=armv7a-none-eabi -O1 -c "$work/obj$i.c" -o "$obj"
  fi
  i=$((i + 1))
done

runs=${BENCH_RUNS:-5}
i=0
: > "$work/runs.txt"
while [ $i -lt "$runs" ]; do
  "$prog" 10000 "$work"/obj*.o | tee -a "$work/runs.txt"
  i=$((i + 1))
done
sort -t, -k3 -n "$work/runs.txt" | awk -F'[ ,]+' '
  { us[NR] = $(NF - 3) }
  END { printf "fastest %.2f us per cycle, median %.2f us per cycle (%d runs)\n", us[1], us[int((NR + 1) / 2)], NR }'
