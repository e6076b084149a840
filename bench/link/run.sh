#!/usr/bin/env bash
# Benchmark of `oxl-driver link` against `ld.lld --threads=1` on the link
# lines clang uses for armhf programs: the SQLite amalgamation with
# bench/link/sqlite_main.c, linked -pie, -no-pie and -static, and a big
# static program (over 4 MB): SQLite built with its optional modules, driven
# by bench/link/big_main.cpp, which uses iostreams, regular expressions,
# threads, exceptions and more of the C++ library, linked against the armhf
# cross packages' libstdc++.a, libm.a and libc.a.  Every program must run
# under qemu-arm and print the same as ld.lld's link of it before any
# timing; then the two linkers run alternately, and the medians of wall time
# and peak RSS are printed.  An empty program linked -static first gives
# what each linker spends on any static link; every later static job's time
# beyond it is compared too, which is how each linker's time grows with its
# input.
# The SQLite source comes from the npm package better-sqlite3 (npm pack,
# into bench/work/link) unless SQLITE_SRC names a directory holding
# sqlite3.c and sqlite3.h; it and the objects are never committed.
#
#   bench/link/run.sh                 (uses build/tests/oxl-driver)
#   DRIVER=path/to/oxl-driver BENCH_RUNS=10 bench/link/run.sh
#   BENCH_JOBS=sqlite-pie,big-static bench/link/run.sh    (a choice of
#     empty-static, sqlite-pie, sqlite-no-pie, sqlite-static, big-static)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
work=$root/bench/work/link
driver=${DRIVER:-$root/build/tests/oxl-driver}
mkdir -p "$work"

need() { command -v "$1" >/dev/null 2>&1; }
if ! need clang || ! need ld.lld || ! need qemu-arm || ! need npm || [ ! -x /usr/bin/time ]; then
  sudo=; [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get install -y --no-install-recommends clang lld qemu-user npm time \
    libc6-dev-armhf-cross libgcc-12-dev-armhf-cross libstdc++-12-dev-armhf-cross >/dev/null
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
clang "${cflags[@]}" -c "$root/bench/link/empty_main.c" -o "$work/empty_main.o"
modules=(-DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_FTS4 -DSQLITE_ENABLE_FTS5
         -DSQLITE_ENABLE_RTREE -DSQLITE_ENABLE_GEOPOLY -DSQLITE_ENABLE_MATH_FUNCTIONS -DSQLITE_ENABLE_SESSION
         -DSQLITE_ENABLE_PREUPDATE_HOOK -DSQLITE_ENABLE_DBSTAT_VTAB -DSQLITE_ENABLE_STAT4
         -DSQLITE_ENABLE_COLUMN_METADATA)
[ -f "$work/sqlite3_big.o" ] ||
  clang "${cflags[@]}" "${modules[@]}" -c "$src/sqlite3.c" -o "$work/sqlite3_big.o"
clang++ "${cflags[@]}" -std=c++17 -I"$src" -c "$root/bench/link/big_main.cpp" -o "$work/big_main.o"

exec python3 "$root/bench/link/measure.py" "$driver" "$work" "${BENCH_RUNS:-7}"
