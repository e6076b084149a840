#!/usr/bin/env bash
# `strings -d` (the loadable sections of each object) against `strings -a`
# (every byte of each file) on every ELF shared object of the armhf C
# library, both in one hyperfine run. The object scan reads less than the
# whole-file scan but has to open and recognize every file first; it should
# not take longer.
#
#   bench/strings_objects/run.sh            (uses build/bin/strings)
#   STRINGS=path/to/strings bench/strings_objects/run.sh
#
# Prints the medians, their ratio, the peak resident memory of each mode and
# the size of both outputs.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
work=$root/bench/work/strings_objects
ours=${STRINGS:-$root/build/bin/strings}
runs=${BENCH_RUNS:-60}
libdir=/usr/arm-linux-gnueabihf/lib
mkdir -p "$work"

need() { command -v "$1" >/dev/null 2>&1; }
sudo=; [ "$(id -u)" = 0 ] || sudo=sudo
if ! need hyperfine || ! need python3 || [ ! -x /usr/bin/time ]; then
  $sudo apt-get install -y --no-install-recommends hyperfine python3 time >/dev/null
fi
if [ ! -e "$libdir/libc.so.6" ]; then
  $sudo apt-get install -y --no-install-recommends libc6-dev-armhf-cross >/dev/null
fi

# Every regular file named *.so* that is an ELF shared object (links are
# left out so no file is scanned twice; libc.so itself is a linker script).
mapfile -t files < <(python3 - "$libdir" <<'PY'
import os, sys
d = sys.argv[1]
for name in sorted(os.listdir(d)):
    p = os.path.join(d, name)
    if ".so" not in name or os.path.islink(p) or not os.path.isfile(p):
        continue
    with open(p, "rb") as f:
        head = f.read(18)
    order = "little" if head[5:6] == b"\x01" else "big"
    if head[:4] == b"\x7fELF" and int.from_bytes(head[16:18], order) == 3:
        print(p)
PY
)
[ ${#files[@]} -gt 0 ] || { echo "no shared objects in $libdir" >&2; exit 1; }
bytes=$(cat "${files[@]}" | wc -c)
echo "strings: $ours"
echo "inputs: ${#files[@]} shared objects, $bytes bytes, in $libdir"

json=$work/times.json
hyperfine -N --warmup 5 --runs "$runs" --export-json "$json" \
  -n "strings -d" "$ours -d ${files[*]}" \
  -n "strings -a" "$ours -a ${files[*]}" >/dev/null

median() {  # command index -> median seconds
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["median"])' "$json" "$1"
}
rss_kb() {  # peak resident set of one run, in KiB
  /usr/bin/time -f %M "$@" >/dev/null 2>"$work/time.txt" || true
  tail -1 "$work/time.txt"
}
t_d=$(median 0)
t_a=$(median 1)
out_d=$("$ours" -d "${files[@]}" | wc -c)
out_a=$("$ours" -a "${files[@]}" | wc -c)
python3 - "$t_d" "$t_a" <<'PY'
import sys
d, a = map(float, sys.argv[1:])
print(f"strings -d {d * 1000:.2f} ms  strings -a {a * 1000:.2f} ms  -d / -a = {d / a:.2f}")
PY
echo "peak RSS: -d $(rss_kb "$ours" -d "${files[@]}") KiB, -a $(rss_kb "$ours" -a "${files[@]}") KiB"
echo "output: -d $out_d bytes, -a $out_a bytes"
