#!/usr/bin/env bash
# Writes tools/size_hot_functions.txt: the functions of `size` that run for
# every member or section when it lists the 33 newlib libc.a archives, in
# the order the link of `size` places them at the start of its code (see
# the top CMakeLists.txt), chosen by bench/size/place_hot_functions.py so
# that their hot lines share the instruction cache's sets evenly. Orders
# from a few seeds of its search are linked and measured (simulated
# first-level instruction-cache misses), and the best is kept. Run it after
# changing the per-member or per-section path, from a built tree:
#
#   bench/size/hot_functions.sh            (uses build/bin/size and build/)
#   SIZE=path/to/size SEEDS=8 bench/size/hot_functions.sh
#   FIRST_SEED=41 SEEDS=48 bench/size/hot_functions.sh   (seeds 41 to 48 only;
#     runs over other ranges can go side by side in one tree, each writing
#     its best to OUT=path/for/its/list, to keep the best list of them all)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
ours=${SIZE:-$root/build/bin/size}
build=$(cd "$(dirname "$ours")/.." && pwd)
seeds=${SEEDS:-6}
list=$root/tools/size_hot_functions.txt
out=${OUT:-$list}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

mapfile -t libs < <(find /usr/lib/arm-none-eabi -name libc.a | sort)
# valgrind reads no DWARF 5, so profiles are taken of copies without it.
llvm-objcopy --strip-debug "$ours" "$tmp/size"
valgrind --tool=callgrind --demangle=no --dump-instr=yes --dump-line=no --callgrind-out-file="$tmp/cg.out" \
  "$tmp/size" "${libs[@]}" >"$tmp/listing" 2>"$tmp/log"
members=$(($(wc -l <"$tmp/listing") - 1))
text=$(llvm-readelf -S "$tmp/size" | awk '$2 == ".text" {print $4}')

# The link of size as the build runs it, with another list and output.
link=$(ninja -C "$build" -t commands bin/size | tail -1 | sed 's/^: && //; s/ && :$//')
misses() {
  local cmd=${link//$list/$1}
  (cd "$build" && eval "${cmd/ -o bin\/size / -o $tmp/try }") >/dev/null
  llvm-objcopy --strip-debug "$tmp/try" "$tmp/try.s"
  valgrind --tool=callgrind --cache-sim=yes --callgrind-out-file=/dev/null "$tmp/try.s" "${libs[@]}" 2>&1 >/dev/null |
    awk '/I1  misses/ {gsub(",", "", $4); print $4}'
}
best=
for seed in $(seq "${FIRST_SEED:-1}" "$seeds"); do
  python3 "$root/bench/size/place_hot_functions.py" "$tmp/cg.out" "$tmp/size" "$text" "$members" "$tmp/list$seed" "$seed"
  m=$(misses "$tmp/list$seed")
  echo "seed $seed: $m first-level instruction-cache misses"
  if [ -z "$best" ] || [ "$m" -lt "$best" ]; then best=$m; cp "$tmp/list$seed" "$tmp/best"; fi
done
cp "$tmp/best" "$out"
echo "kept the order with $best misses -> $out"
