#!/usr/bin/env bash
# Benchmark of `srcfind` against llvm-addr2line on a large ARM program with
# DWARF 5 and heavy inlining, made here and never committed:
#   prog        this repository's own library and srcfind program, compiled
#               by clang for armv7a-linux-gnueabihf at -O2 -g (C++20, so
#               templates and inlining everywhere) and linked by lld; it is
#               never run, so references to the armhf zlib and zstd, which
#               Debian does not ship as cross packages, stay unresolved (as do
#               those of the few files that assume a 64-bit host and are left
#               out)
#   addrs.txt   10,000 random addresses inside the program's functions
# Both programs get `-f -i -C -e prog` and the addresses on standard input.
# Prints the median times, their ratio and the peak resident memory of our
# program, and prints them as a section for bench/RESULTS.md.
#
#   bench/srcfind/run.sh            (uses build/bin/srcfind)
#   SRCFIND=path/to/srcfind bench/srcfind/run.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
work=$root/bench/work/srcfind
ours=${SRCFIND:-$root/build/bin/srcfind}
runs=${BENCH_RUNS:-5}
mkdir -p "$work/objs"

need() { command -v "$1" >/dev/null 2>&1; }
if ! need llvm-addr2line || ! need hyperfine || ! need clang++-14 || ! need ld.lld ||
   [ ! -d /usr/arm-linux-gnueabihf/include/c++ ]; then
  sudo=; [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get install -y --no-install-recommends llvm hyperfine clang-14 lld \
    libc6-dev-armhf-cross libstdc++-12-dev-armhf-cross >/dev/null
fi

prog=$work/prog
if [ ! -s "$prog" ]; then
  srcs=()
  for d in util demangle objlib/core objlib/archive objlib/formats objlib/debug objlib/elf objlib/dwarf objlib/link objlib/arm sframe tools; do
    for f in "$root/$d"/*.cpp; do
      [ -f "$f" ] || continue
      case "$(basename "$f")" in strings.cpp|size.cpp|unmangle.cpp) continue ;; esac
      srcs+=("$f")
    done
  done
  printf '%s\n' "${srcs[@]}" | xargs -P "$(nproc)" -I{} sh -c \
    'o="$1/objs/$(echo "$2" | sed "s|^$3/||; s|/|_|g").o";
     clang++-14 --target=armv7a-linux-gnueabihf -O2 -g -gdwarf-5 -std=c++20 -w \
       -I"$3" -I"$3/objlib/include" -c "$2" -o "$o" 2>/dev/null || rm -f "$o"' _ "$work" {} "$root"
  clang++-14 --target=armv7a-linux-gnueabihf -fuse-ld=lld -O2 -g \
    -Wl,--unresolved-symbols=ignore-all "$work"/objs/*.o -o "$prog"
fi

addrs=$work/addrs.txt
if [ ! -s "$addrs" ]; then
  llvm-readelf -s --wide "$prog" | python3 -c '
import random, sys
funcs = []
for line in sys.stdin:
    f = line.split()
    if len(f) >= 8 and f[3] == "FUNC" and f[6] != "UND" and int(f[2], 0) > 0:
        funcs.append((int(f[1], 16) & ~1, int(f[2], 0)))
rng = random.Random(20261217)
for _ in range(10000):
    start, size = rng.choice(funcs)
    print("%x" % (start + rng.randrange(size)))
' >"$addrs"
fi

echo "srcfind: $ours"
echo "program: $(stat -c %s "$prog") bytes; $(wc -l <"$addrs") addresses"

median() {  # hyperfine json, command index -> median seconds
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["median"])' "$1" "$2"
}
hyperfine --warmup 1 --runs "$runs" --export-json "$work/times.json" \
  "$ours -f -i -C -e $prog <$addrs" "llvm-addr2line -f -i -C -e $prog <$addrs" >/dev/null
t_ours=$(median "$work/times.json" 0)
t_peer=$(median "$work/times.json" 1)
/usr/bin/time -f %M "$ours" -f -i -C -e "$prog" <"$addrs" >/dev/null 2>"$work/time.txt" || true
rss=$(tail -1 "$work/time.txt")
ratio=$(python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$t_ours" "$t_peer")
printf 'srcfind %.3f s, llvm-addr2line %.3f s, ratio %s, peak RSS %s KiB\n' "$t_ours" "$t_peer" "$ratio" "$rss"

{
  echo
  echo "## srcfind ($(date -u +%Y-%m-%d))"
  echo
  echo "\`bench/srcfind/run.sh\`: \`srcfind -f -i -C -e prog\` against \`llvm-addr2line -f -i -C -e prog\`,"
  echo "10,000 random function addresses on standard input, output to /dev/null, median of $runs runs."
  echo "prog: this repository's library and srcfind compiled for armv7a-linux-gnueabihf, -O2 -g, DWARF 5,"
  echo "$(stat -c %s "$prog") bytes."
  echo
  echo "| srcfind | llvm-addr2line | ratio | peak RSS |"
  echo "|---|---|---|---|"
  printf '| %.3f s | %.3f s | %sx | %s KiB |\n' "$t_ours" "$t_peer" "$ratio" "$rss"
} >"$work/RESULTS.md"
# A section in the form of bench/RESULTS.md, to copy there by hand.
cat "$work/RESULTS.md"
