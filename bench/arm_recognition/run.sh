#!/bin/sh
# Recognition of real ARM toolchain files: every ELF file of the armhf C
# library, every newlib start-up object and every member of every newlib
# archive must be recognised by an ARM vector, with its machine, and
# without any message.
#
# Usage: bench/arm_recognition/run.sh [build-dir]   (default: build)
# Run from the repository root or anywhere; make bench calls it the same way.
# Installs its inputs when they are missing (needs root).  The archive pass
# needs the library's archive reader; run with ARCHIVES=0 to skip it.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build}
case $build in /*) ;; *) build=$root/$build ;; esac

if [ ! -d /usr/arm-linux-gnueabihf/lib ] || [ ! -d /usr/lib/arm-none-eabi ]; then
  apt-get install -y --no-install-recommends libc6-dev-armhf-cross libnewlib-arm-none-eabi
fi

# SKIP_BUILD=1 uses the library as it stands in the build directory.
if [ "${SKIP_BUILD:-0}" != 1 ]; then
  ninja -C "$build" oxl >/dev/null
fi
checker="$build/arm_recognize_files"
clang++ -fuse-ld=lld -std=c++20 -O1 -I"$root" -I"$root/objlib/include" "$here/recognize_files.cpp" \
  "$build/liboxl.a" -lz -lzstd -pthread -o "$checker"

log="$build/arm_recognition.log"
: > "$log"
status=0

# ELF files of the armhf C library: objects, shared objects, executables.
find /usr/arm-linux-gnueabihf/lib -type f | sort | while read -r f; do
  if [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = "177ELF" ]; then echo "$f"; fi
done > "$build/arm_recognition.files"
# Start-up objects of newlib.
find /usr/lib/arm-none-eabi -name '*.o' | sort >> "$build/arm_recognition.files"
xargs -a "$build/arm_recognition.files" -d '\n' "$checker" >> "$log" || status=1

if [ "${ARCHIVES:-1}" != 0 ]; then
  find /usr/lib/arm-none-eabi -name '*.a' | sort > "$build/arm_recognition.archives"
  xargs -a "$build/arm_recognition.archives" -d '\n' "$checker" --archive >> "$log" || status=1
fi

total=$(grep -c '^\(ok\|FAIL\) ' "$log" || true)
failed=$(grep -c '^FAIL ' "$log" || true)
echo "arm_recognition: $total objects, $failed failed (details in $log)"
grep -A3 '^FAIL ' "$log" | head -40 || true
exit $status
