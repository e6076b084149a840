#!/usr/bin/env bash
# Benchmark of `oxl-driver copy` against llvm-objcopy: a relocatable ARM
# object of about 69 MB, most of it debug information and relocations, a
# program of about 61 MB linked from it, and the armhf libstdc++.a and libc.a, each copied
# unchanged; medians of hyperfine, the peak resident memory and the page
# faults of both.  The inputs are generated under
# bench/work/copy and never committed.
#
#   bench/copy/run.sh              (uses build/tests/oxl-driver)
#   DRIVER=path/to/oxl-driver bench/copy/run.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
work=$root/bench/work/copy
driver=${DRIVER:-$root/build/tests/oxl-driver}
runs=${BENCH_RUNS:-10}
mkdir -p "$work"

need() { command -v "$1" >/dev/null 2>&1; }
if ! need llvm-objcopy || ! need hyperfine || ! need clang-14 || ! need ld.lld || [ ! -x /usr/bin/time ]; then
  sudo=; [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get install -y --no-install-recommends llvm lld clang-14 hyperfine time \
    libc6-dev-armhf-cross libstdc++-12-dev-armhf-cross >/dev/null
fi

# Many small functions and types: the object's size is mostly debug
# information and relocations, as in real C++ objects.
if [ ! -f "$work/big.o" ]; then
  python3 - "$work/big.cpp" <<'PY'
import sys
out = open(sys.argv[1], "w")
out.write("#include <map>\n#include <string>\n#include <vector>\n#include <cstdio>\n")
for i in range(1500):
    out.write("struct S%d { int a%d; std::string name; std::vector<long> v; "
              "long sum() const { long s = a%d; for (long x : v) s += x; return s; } };\n" % (i, i, i))
    out.write("long f%d(std::map<int, S%d> &m, int k) { auto &s = m[k]; s.v.push_back(k * %d); "
              "s.name += \"x\"; return s.sum() + (long)s.name.size(); }\n" % (i, i, i))
out.write("int main() { long t = 0;\n")
for i in range(1500):
    out.write("  { std::map<int, S%d> m; t += f%d(m, %d); }\n" % (i, i, i))
out.write("  std::printf(\"%ld\\n\", t); return 0; }\n")
PY
  clang++-14 --target=armv7a-linux-gnueabihf -g -O1 -c "$work/big.cpp" -o "$work/big.o"
  clang++-14 --target=armv7a-linux-gnueabihf -fuse-ld=lld -O1 -g "$work/big.o" -o "$work/big"
fi

# Besides the two generated files, the two large archives of the armhf
# cross libraries (thousands of members, each copied through the library).
archives="/usr/lib/gcc-cross/arm-linux-gnueabihf/12/libstdc++.a /usr/arm-linux-gnueabihf/lib/libc.a"
for input in "$work/big.o" "$work/big" $archives; do
  size=$(stat -c %s "$input")
  echo "input: $input ($size bytes)"
  json=$work/$(basename "$input").json
  hyperfine -N --warmup 2 --runs "$runs" --export-json "$json" \
    -n ours "$driver copy $input $work/out-ours" \
    -n llvm-objcopy "llvm-objcopy $input $work/out-llvm" >/dev/null
  python3 - "$json" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
for name in ("ours", "llvm-objcopy"):
    print("  %-13s %.4f s" % (name, r[name]))
print("  ours / llvm-objcopy: %.2f" % (r["ours"] / r["llvm-objcopy"]))
PY
  /usr/bin/time -f "  peak RSS ours: %M KiB, page faults %R" "$driver" copy "$input" "$work/out-ours"
  /usr/bin/time -f "  peak RSS llvm-objcopy: %M KiB, page faults %R" llvm-objcopy "$input" "$work/out-llvm"
done
