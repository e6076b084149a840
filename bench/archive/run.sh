#!/usr/bin/env bash
# Benchmark of archive writing: `oxl-driver archive` against `llvm-ar rcs`,
# each writing an archive (with its symbol map) of every member of a newlib
# libc.a, extracted once into bench/work/archive, in alternating runs; then
# the peak resident memory of ours, and checks that the archive lists the
# members in order and maps as many symbols as llvm-ar's.
#
#   bench/archive/run.sh              (uses build/tests/oxl-driver)
#   DRIVER=path/to/oxl-driver LIBC=path/to/libc.a bench/archive/run.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
work=$root/bench/work/archive
ours=${DRIVER:-$root/build/tests/oxl-driver}
runs=${BENCH_RUNS:-20}

need() { command -v "$1" >/dev/null 2>&1; }
if ! need llvm-ar || ! need llvm-nm || ! need hyperfine || [ ! -x /usr/bin/time ] ||
   [ ! -d /usr/lib/arm-none-eabi/newlib ]; then
  sudo=; [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get install -y --no-install-recommends llvm hyperfine time libnewlib-arm-none-eabi >/dev/null
fi
libc=${LIBC:-/usr/lib/arm-none-eabi/newlib/libc.a}

rm -rf "$work" && mkdir -p "$work/members"
(cd "$work/members" && llvm-ar x "$libc")
llvm-ar t "$libc" > "$work/order.txt"
count=$(wc -l < "$work/order.txt")
echo "archive: $ours; $libc, $count members"

# Both write into the same directory the members are read from, by relative
# names; llvm-ar's output is removed before each of its runs, since rcs
# would otherwise update an existing archive.
cd "$work/members"
json=$work/archive.json
hyperfine -N --warmup 2 --runs "$runs" --export-json "$json" \
  -n ours "$ours archive ../ours.a $(tr '\n' ' ' < "$work/order.txt")" \
  -n llvm-ar --prepare "rm -f ../llvm.a" "llvm-ar rcs ../llvm.a $(tr '\n' ' ' < "$work/order.txt")" >/dev/null

python3 - "$json" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
for name in ("ours", "llvm-ar"):
    print("%-8s %.4f s" % (name, r[name]))
print("ours / llvm-ar: %.2f" % (r["ours"] / r["llvm-ar"]))
PY
/usr/bin/time -f "peak RSS: %M KiB" "$ours" archive ../ours.a $(cat "$work/order.txt") >/dev/null

cmp <(llvm-ar t ../ours.a) "$work/order.txt" && echo "members listed in order: yes"
map() { llvm-nm --print-armap "$1" 2>/dev/null | sed -n '/^$/q;p' | tail -n +2 | wc -l; }
echo "map entries: ours $(map ../ours.a), llvm-ar $(map ../llvm.a)"

# Our size gives every member the figures it has in the original archive.
size=$root/build/bin/size
if [ -x "$size" ]; then
  figures() { "$size" "$1" | tail -n +2 | cut -f1-5; }
  cmp <(figures ../ours.a) <(figures "$libc") && echo "member figures by our size: same as in $libc"
fi

# ld.lld links a program against the archive written.
cat > "$work/main.c" <<'C'
char *strcpy(char *, const char *);
unsigned long strlen(const char *);
void *memchr(const void *, int, unsigned long);
int main(int argc, char **argv) {
  char b[32];
  strcpy(b, argv[0]);
  return (int)strlen(b) + (memchr(b, 'x', 5) != 0) + argc;
}
C
clang --target=arm-none-eabi -mfloat-abi=soft -ffreestanding -O1 -c "$work/main.c" -o "$work/main.o"
ld.lld -e main "$work/main.o" ../ours.a -o "$work/main.elf" &&
  echo "ld.lld links against it: $(llvm-nm "$work/main.elf" | grep -cE ' T (strcpy|strlen|memchr)$') of 3 functions from the archive"
