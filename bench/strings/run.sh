#!/usr/bin/env bash
# Benchmark of `strings` against its peers (llvm-strings, eu-strings -a) on
# two large inputs made here, never committed: ~250 MB of concatenated
# shared libraries found on this machine, and 300 MB of random bytes.
# Prints the median times side by side, the ratios to the faster peer, and
# the peak resident memory of our program in each mode.
#
#   bench/strings/run.sh            (uses build/bin/strings)
#   STRINGS=path/to/strings bench/strings/run.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
work=$root/bench/work/strings
ours=${STRINGS:-$root/build/bin/strings}
runs=${BENCH_RUNS:-5}
mkdir -p "$work"

need() { command -v "$1" >/dev/null 2>&1; }
if ! need eu-strings || ! need llvm-strings || ! need hyperfine || [ ! -x /usr/bin/time ]; then
  sudo=; [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get install -y --no-install-recommends elfutils llvm hyperfine time python3 >/dev/null
fi
llvm_strings=$(command -v llvm-strings || ls /usr/bin/llvm-strings-* 2>/dev/null | head -1)

libs=$work/libs.bin
if [ ! -s "$libs" ]; then
  : >"$libs.tmp"
  for f in /usr/lib/x86_64-linux-gnu/libLLVM-14.so.1 /usr/lib/x86_64-linux-gnu/libLLVM-15.so.1 \
           /usr/lib/x86_64-linux-gnu/libclang-cpp.so.14 /usr/lib/x86_64-linux-gnu/lib*.so*; do
    [ -f "$f" ] || continue
    cat "$f" >>"$libs.tmp"
    [ "$(stat -c %s "$libs.tmp")" -ge 250000000 ] && break
  done
  head -c 250000000 "$libs.tmp" >"$libs"
  rm -f "$libs.tmp"
fi
# The floor of any reader that maps its input (see mapped_floor.c).
floor=$work/mapped_floor
clang -O2 -march=native -fuse-ld=lld "$root/bench/strings/mapped_floor.c" -o "$floor"
random=$work/random.bin
if [ ! -s "$random" ]; then
  head -c 300000000 /dev/urandom >"$random"
fi

median() {  # hyperfine json, command index -> median seconds
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["median"])' "$1" "$2"
}
rss_kb() {  # peak resident set of one run, in KiB
  /usr/bin/time -f %M "$@" >/dev/null 2>"$work/time.txt" || true
  tail -1 "$work/time.txt"
}

echo "strings: $ours"
for input in "$libs" "$random"; do
  name=$(basename "$input")
  json=$work/$name.json
  hyperfine -N --warmup 1 --runs "$runs" --export-json "$json" \
    -n ours "$ours $input" \
    -n llvm-strings "$llvm_strings $input" \
    -n eu-strings "eu-strings -a $input" \
    -n "ours -t x" "$ours -t x $input" \
    -n "ours -e l" "$ours -e l $input" \
    -n "ours -U escape" "$ours -U escape $input" \
    -n "mapped floor" "$floor $input" \
    -n cat "cat $input" >/dev/null
  base=$(median "$json" 0)
  llvm=$(median "$json" 1)
  eu=$(median "$json" 2)
  python3 - "$name" "$base" "$llvm" "$eu" "$(median "$json" 3)" "$(median "$json" 4)" "$(median "$json" 5)" \
    "$(median "$json" 6)" "$(median "$json" 7)" <<'PY'
import sys
name, base, llvm, eu, tx, el, ue, floor, cat = sys.argv[1], *map(float, sys.argv[2:])
peer = min(llvm, eu)
print(f"{name}: ours {base:.3f}s  llvm-strings {llvm:.3f}s  eu-strings -a {eu:.3f}s  "
      f"speed-up over faster peer {peer / base:.1f}x")
for label, t in (("-t x", tx), ("-e l", el), ("-U escape", ue)):
    print(f"{name}: ours {label} {t:.3f}s  = {t / base:.2f}x the default mode")
print(f"{name}: mapped floor {floor:.3f}s, cat {cat:.3f}s; ours = {base / floor:.2f}x the floor, "
      f"floor = {floor / eu:.3f} of eu-strings -a, ours = {base / eu:.3f}")
PY
  for mode in "" "-t x" "-e l" "-U escape"; do
    # shellcheck disable=SC2086
    echo "$name: peak RSS ours ${mode:-default}: $(rss_kb "$ours" $mode "$input") KiB"
  done
done
