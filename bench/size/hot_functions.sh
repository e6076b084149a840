#!/usr/bin/env bash
# Writes tools/size_hot_functions.txt: the functions of `size` that run for
# every member or section when it lists the 33 newlib libc.a archives, most
# instructions first, which the link of `size` places side by side (see the
# top CMakeLists.txt). Run it after changing the per-member or per-section
# path, from a built tree:
#
#   bench/size/hot_functions.sh            (uses build/bin/size)
#   SIZE=path/to/size bench/size/hot_functions.sh
#
# A function run fewer than kMinInstructions times the member count's worth
# of instructions in all is left where the compiler put it.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
ours=${SIZE:-$root/build/bin/size}
out=$root/tools/size_hot_functions.txt
min_instructions=${MIN_INSTRUCTIONS:-50000}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

mapfile -t libs < <(find /usr/lib/arm-none-eabi -name libc.a | sort)
# valgrind reads no DWARF 5, so the profile is taken of a copy without it.
llvm-objcopy --strip-debug "$ours" "$tmp/size"
valgrind --tool=callgrind --demangle=no --callgrind-out-file="$tmp/cg.out" "$tmp/size" "${libs[@]}" \
  >/dev/null 2>"$tmp/log"
callgrind_annotate --threshold=100 "$tmp/cg.out" >"$tmp/profile"
python3 - "$tmp/profile" "$out" "$min_instructions" <<'PY'
import re, sys
profile, out, least = sys.argv[1], sys.argv[2], int(sys.argv[3])
names, seen = [], set()
for line in open(profile):
    # "  42,927,041 (13.28%)  ???:NAME [/path/size]"; NAME'2 is a recursive call.
    m = re.match(r"\s*([\d,]+) \([^)]*\)\s+\?\?\?:(\S+) \[.*/size\]$", line)
    if not m or int(m.group(1).replace(",", "")) < least:
        continue
    name = m.group(2).split("'")[0]
    if name not in seen:
        seen.add(name)
        names.append(name)
with open(out, "w") as f:
    f.write("# Written by bench/size/hot_functions.sh: the functions size runs for every\n")
    f.write("# member and section of a library, placed side by side by its link.\n")
    f.writelines(n + "\n" for n in names)
print("%d functions -> %s" % (len(names), out))
PY
