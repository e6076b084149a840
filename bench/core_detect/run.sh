#!/bin/sh
# Open, detect and close 10,000 small ARM objects (100 distinct files, each
# opened 100 times), timing the library's per-file cost.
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
g++ -std=c++20 -O2 -I"$root" -I"$root/objlib/include" "$here/detect_loop.cpp" \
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

"$prog" 10000 "$work"/obj*.o
