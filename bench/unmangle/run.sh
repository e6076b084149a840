#!/usr/bin/env bash
# Benchmark of `unmangle` as a filter against llvm-cxxfilt, on inputs made
# here and never committed:
#   names.txt   one symbol per line, at least 500,000 lines: the dynamic
#               symbols of the installed LLVM and clang libraries (Itanium
#               C++) and of rustc's own driver library (Rust v0), repeated;
#   listing.txt the full `llvm-readelf --dyn-syms` listing of the same
#               libraries, so names stand among addresses, sizes and words.
# Prints the median times, the ratio to llvm-cxxfilt and the peak resident
# memory of our program, and prints them as a section for bench/RESULTS.md.
#
#   bench/unmangle/run.sh           (uses build/bin/unmangle)
#   UNMANGLE=path/to/unmangle bench/unmangle/run.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
work=$root/bench/work/unmangle
ours=${UNMANGLE:-$root/build/bin/unmangle}
runs=${BENCH_RUNS:-5}
mkdir -p "$work"

need() { command -v "$1" >/dev/null 2>&1; }
if ! need llvm-cxxfilt || ! need llvm-readelf || ! need hyperfine; then
  sudo=; [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get install -y --no-install-recommends llvm hyperfine >/dev/null
fi
cxxfilt=$(command -v llvm-cxxfilt || ls /usr/bin/llvm-cxxfilt-* 2>/dev/null | head -1)

libs=()
for f in /usr/lib/x86_64-linux-gnu/libLLVM-14.so.1 /usr/lib/x86_64-linux-gnu/libclang-cpp.so.14 \
         /usr/lib/x86_64-linux-gnu/libLLVM-15.so.1; do
  [ -f "$f" ] && libs+=("$f")
done
if need rustc; then
  for f in "$(rustc --print sysroot)"/lib/librustc_driver-*.so; do
    [ -f "$f" ] && libs+=("$f")
  done
fi
[ ${#libs[@]} -gt 0 ] || { echo "no libraries to take symbols from" >&2; exit 1; }

names=$work/names.txt
listing=$work/listing.txt
if [ ! -s "$names" ] || [ ! -s "$listing" ]; then
  : >"$listing"
  for f in "${libs[@]}"; do llvm-readelf --dyn-syms --wide "$f" >>"$listing"; done
  awk 'NF >= 8 && $8 ~ /^_/ { sub(/@.*/, "", $8); print $8 }' "$listing" >"$work/base.txt"
  : >"$names"
  while [ "$(wc -l <"$names")" -lt 500000 ]; do cat "$work/base.txt" >>"$names"; done
fi
echo "unmangle: $ours"
echo "inputs: $(wc -l <"$names") names; listing of $(wc -l <"$listing") lines"

median() {  # hyperfine json, command index -> median seconds
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["median"])' "$1" "$2"
}
rss_kb() {  # peak resident set of one run reading the given file, in KiB
  local input=$1; shift
  /usr/bin/time -f %M "$@" <"$input" >/dev/null 2>"$work/time.txt" || true
  tail -1 "$work/time.txt"
}

report=""
for input in "$names" "$listing"; do
  name=$(basename "$input")
  json=$work/$name.json
  hyperfine --warmup 1 --runs "$runs" --export-json "$json" \
    -n ours "$ours <$input >/dev/null" \
    -n llvm-cxxfilt "$cxxfilt <$input >/dev/null" >/dev/null
  t_ours=$(median "$json" 0)
  t_peer=$(median "$json" 1)
  ratio=$(python3 -c "import sys; print('%.2f' % (float(sys.argv[2]) / float(sys.argv[1])))" "$t_ours" "$t_peer")
  rss=$(rss_kb "$input" "$ours")
  rss_peer=$(rss_kb "$input" "$cxxfilt")
  line=$(printf '| %s | %.3f s | %.3f s | %sx faster | %s KiB | %s KiB |' \
    "$name" "$t_ours" "$t_peer" "$ratio" "$rss" "$rss_peer")
  echo "$line"
  report+="$line"$'\n'
done

{
  echo
  echo "## unmangle filter vs llvm-cxxfilt ($(date -u +%Y-%m-%d))"
  echo
  echo "Command: \`bench/unmangle/run.sh\` (hyperfine, $runs runs, medians; peak RSS from /usr/bin/time)."
  echo "Inputs: $(wc -l <"$names") names, one per line; the $(wc -l <"$listing")-line dynamic-symbol listing of: ${libs[*]}."
  echo
  echo "| input | unmangle | llvm-cxxfilt | ratio | unmangle RSS | llvm-cxxfilt RSS |"
  echo "|---|---|---|---|---|---|"
  printf '%s' "$report"
} >"$work/RESULTS.md"
# A section in the form of bench/RESULTS.md, to copy there by hand.
cat "$work/RESULTS.md"
