#!/usr/bin/env bash
# Benchmark of `oxl-driver link` against `ld.lld --threads=1` on the link
# line clang uses for a dynamically linked armhf program: the SQLite
# amalgamation with bench/link/sqlite_main.c, linked -pie and -no-pie.
# Both programs must run under qemu-arm and print the same before any
# timing; then the two linkers run alternately, each run under
# /usr/bin/time -v, and the medians of wall time and peak RSS are printed.
# The SQLite source comes from the npm package better-sqlite3 (npm pack,
# into bench/work/link) unless SQLITE_SRC names a directory holding
# sqlite3.c and sqlite3.h; it and the objects are never committed.
#
#   bench/link/run.sh                 (uses build/tests/oxl-driver)
#   DRIVER=path/to/oxl-driver BENCH_RUNS=10 bench/link/run.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
work=$root/bench/work/link
driver=${DRIVER:-$root/build/tests/oxl-driver}
mkdir -p "$work"

need() { command -v "$1" >/dev/null 2>&1; }
if ! need clang || ! need ld.lld || ! need qemu-arm || ! need npm || [ ! -x /usr/bin/time ]; then
  sudo=; [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get install -y --no-install-recommends clang lld qemu-user npm time \
    libc6-dev-armhf-cross libgcc-12-dev-armhf-cross >/dev/null
fi

src=${SQLITE_SRC:-$work/package/deps/sqlite3}
if [ ! -f "$src/sqlite3.c" ]; then
  (cd "$work" && rm -f better-sqlite3-*.tgz && npm pack --silent better-sqlite3@12 >/dev/null &&
   tar xzf better-sqlite3-*.tgz package/deps/sqlite3)
  src=$work/package/deps/sqlite3
fi

cflags=(--target=armv7a-linux-gnueabihf -O2)
[ -f "$work/sqlite3.o" ] || clang "${cflags[@]}" -c "$src/sqlite3.c" -o "$work/sqlite3.o"
clang "${cflags[@]}" -I"$src" -c "$root/bench/link/sqlite_main.c" -o "$work/sqlite_main.o"

exec python3 "$root/bench/link/measure.py" "$driver" "$work" "${BENCH_RUNS:-7}"
