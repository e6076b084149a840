#!/bin/sh
# Demangles every _Z name among the dynamic symbols of the machine's large
# C++ shared libraries with the C++ demangler built under AddressSanitizer and
# UndefinedBehaviorSanitizer, and lists each name that is refused. The
# libraries are not part of the repository; this is a manual check, not a
# CTest test.
#
# usage: bench/demangle_real/check_real_names.sh [--static] [library ...]
#   --static also checks every _Z name of the LLVM static archives (local
#   symbols included), read with llvm-nm.
set -eu
static=no
if [ "${1:-}" = "--static" ]; then
  static=yes
  shift
fi
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
if [ $# -eq 0 ]; then
  set -- /usr/lib/x86_64-linux-gnu/libLLVM-14.so.1 /usr/lib/x86_64-linux-gnu/libLLVM-15.so.1 \
         /usr/lib/llvm-14/lib/libclang-cpp.so.14 /usr/lib/x86_64-linux-gnu/libstdc++.so.6 \
         /usr/lib/x86_64-linux-gnu/libclang-14.so.14.0.6
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Only the C++ demangler's own sources: the check does not depend on the rest
# of the library building.
clang++ -fuse-ld=lld -std=c++20 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=all \
  -I"$repo" "$here/demangle_names.cpp" "$repo"/demangle/cxx_*.cpp -o "$work/demangle_names"

status=0
for lib in "$@"; do
  [ -e "$lib" ] || { echo "skip $lib (missing)"; continue; }
  llvm-readelf --dyn-syms --wide "$lib" |
    awk '$8 ~ /^_Z/ { sub(/@.*/, "", $8); print $8 }' | sort -u >"$work/names"
  echo "== $lib: $(wc -l <"$work/names") names"
  "$work/demangle_names" <"$work/names" || status=1
done
if [ $static = yes ]; then
  for a in /usr/lib/llvm-14/lib/*.a; do llvm-nm --just-symbol-name "$a" 2>/dev/null; done |
    grep '^_Z' | sort -u >"$work/names"
  echo "== /usr/lib/llvm-14/lib/*.a: $(wc -l <"$work/names") names"
  "$work/demangle_names" <"$work/names" || status=1
fi
exit $status
