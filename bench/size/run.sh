#!/usr/bin/env bash
# Benchmark of `size` against its peers (llvm-size, eu-size) on the 33
# libc.a archives of newlib (about 21,000 members) in one run, with the peak
# resident memory of our program and a floor (header_floor.c: what any
# listing that maps the archives and reads only their headers costs); then
# the check of every archive and library of newlib and of the armhf C
# library in all three layouts (check_real.py).
#
#   bench/size/run.sh              (uses build/bin/size)
#   SIZE=path/to/size bench/size/run.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
work=$root/bench/work/size
ours=${SIZE:-$root/build/bin/size}
runs=${BENCH_RUNS:-10}
mkdir -p "$work"

need() { command -v "$1" >/dev/null 2>&1; }
if ! need eu-size || ! need llvm-size || ! need hyperfine || [ ! -x /usr/bin/time ] ||
   [ ! -d /usr/lib/arm-none-eabi/newlib ] || [ ! -d /usr/arm-linux-gnueabihf/lib ]; then
  sudo=; [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get install -y --no-install-recommends elfutils llvm hyperfine time python3 \
    libnewlib-arm-none-eabi libc6-dev-armhf-cross >/dev/null
fi

mapfile -t libs < <(find /usr/lib/arm-none-eabi -name libc.a | sort)
members=$("$ours" "${libs[@]}" | tail -n +2 | wc -l)
echo "size: $ours; ${#libs[@]} archives, $members members"

# The floors of a listing that maps its archives and of one that reads
# only the headers it needs with pread (see header_floor.c).
floor=$work/header_floor
clang -O2 -fuse-ld=lld "$root/bench/size/header_floor.c" -o "$floor"

json=$work/libc.json
hyperfine -N --warmup 2 --runs "$runs" --export-json "$json" \
  -n ours "$ours ${libs[*]}" \
  -n llvm-size "llvm-size ${libs[*]}" \
  -n eu-size "eu-size ${libs[*]}" \
  -n "header floor" "$floor ${libs[*]}" \
  -n "read floor" "$floor -r ${libs[*]}" >/dev/null

python3 - "$json" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
best = min(r["llvm-size"], r["eu-size"])
for name in ("ours", "llvm-size", "eu-size", "header floor", "read floor"):
    print("%-12s %.3f s" % (name, r[name]))
print("ours / faster peer: %.2f" % (r["ours"] / best))
print("ours / header floor: %.2f; header floor / eu-size: %.2f" % (r["ours"] / r["header floor"], r["header floor"] / r["eu-size"]))
PY
/usr/bin/time -f "peak RSS: %M KiB, minor page faults: %R" "$ours" "${libs[@]}" >/dev/null

# Figures that do not depend on the machine's load: the bytes the run reads
# from the archives (the walk reads its windows, or maps the file and reads
# next to nothing, whichever served it faster here) and its system calls.
if need strace; then
  trace=$work/reads.trace
  strace -f -e trace=read,pread64 -o "$trace" "$ours" "${libs[@]}" >/dev/null
  python3 - "$trace" "${libs[@]}" <<'PY'
import os, re, sys
calls = total = 0
for line in open(sys.argv[1]):
    m = re.search(r"\b(p?read(?:64)?)\(.*\)\s+=\s+(\d+)", line)
    if m:
        calls += 1
        total += int(m.group(2))
size = sum(os.path.getsize(p) for p in sys.argv[2:])
print("bytes read: %d in %d calls (%.3f of the archives' %d bytes)" % (total, calls, total / size, size))
PY
  strace -c -f "$ours" "${libs[@]}" 2>&1 >/dev/null | awk '$NF == "total" {print "system calls: " $4}'
fi

python3 "$root/bench/size/check_real.py" "$ours"
