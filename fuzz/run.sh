#!/usr/bin/env bash
# Builds the libFuzzer programs with clang-14 (ASan + UBSan) in build-fuzz/
# and runs each target for FUZZ_SECONDS (default 60) from its committed
# corpus plus the seeds taken from the test fixtures. New inputs go to
# build-fuzz/corpus/<target>/; crashes, leaks and slow inputs are written
# to build-fuzz/artifacts/<target>/ and make the run fail.
#
#   FUZZ_SECONDS=1800 FUZZ_JOBS=4 FUZZ_TARGETS="elf dwarf" bash fuzz/run.sh
#   FUZZ_MERGE=1 bash fuzz/run.sh   # also merge new coverage into fuzz/corpus/<target>/
#
# Reports are not symbolized (symbolize=0, -print_funcs=0): the runtime would
# start an external symbolizer for that. Name a frame of a report with gdb:
#   gdb -batch -ex 'info symbol 0xOFFSET' build-fuzz/fuzz/fuzz_<target>
# where OFFSET is the module offset the report prints.
#
# FUZZ_FORK=1 runs each target in libFuzzer's fork mode with timeouts kept
# but not fatal: the 1 s limit is wall-clock time, and on a machine busy with
# other work a niced fuzzer can be starved past it on inputs that take a few
# milliseconds. The timeout inputs still land in build-fuzz/artifacts/<target>/
# and are replayed at the end; one that still takes 1 s or more fails the run.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${FUZZ_BUILD:-$ROOT/build-fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-60}
JOBS=${FUZZ_JOBS:-1}
TARGETS=${FUZZ_TARGETS:-"detect elf archive dwarf demangle hexfmt argv sframe"}
CC=${FUZZ_CC:-clang-14}
CXX=${FUZZ_CXX:-clang++-14}

if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/clang_lld.cmake" \
    -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
    "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" \
    -DOXL_FUZZ=ON
fi
cmake --build "$BUILD" --target $(for t in $TARGETS; do printf 'fuzz_%s ' "$t"; done)

python3 "$ROOT/fuzz/make_seeds.py" "$BUILD/seeds"

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:symbolize=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:symbolize=0

# Each target starts in parallel with the others, at most JOBS at once.
status=0
run_one() {
  local t=$1
  mkdir -p "$BUILD/corpus/$t" "$BUILD/artifacts/$t" "$ROOT/fuzz/corpus/$t" "$BUILD/seeds/$t"
  "$BUILD/fuzz/fuzz_$t" $FORK_FLAGS -max_total_time="$SECONDS_EACH" -timeout=1 -rss_limit_mb=2048 \
      -max_len=65536 -print_funcs=0 -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$t/" \
      "$BUILD/corpus/$t" "$ROOT/fuzz/corpus/$t" "$BUILD/seeds/$t" \
      >"$BUILD/artifacts/$t.log" 2>&1 || return
  [ -n "$FORK_FLAGS" ] || return 0
  # Each timeout input again, unhurried: the best of three runs decides.
  local f ms best
  for f in "$BUILD/artifacts/$t"/timeout-*; do
    [ -e "$f" ] || continue
    best=
    for _ in 1 2 3; do
      ms=$("$BUILD/fuzz/fuzz_$t" -runs=1 "$f" 2>&1 | grep -a -o 'in [0-9]* ms' | grep -o '[0-9]*' || echo 99999)
      if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
    done
    echo "replay $(basename "$f"): ${best} ms" >>"$BUILD/artifacts/$t.log"
    [ "$best" -lt 1000 ] || return 1
  done
}
FORK_FLAGS=
if [ "${FUZZ_FORK:-0}" = 1 ]; then
  FORK_FLAGS="-fork=1 -ignore_timeouts=1 -ignore_ooms=0 -ignore_crashes=0"
fi
pids=()
names=()
for t in $TARGETS; do
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do sleep 1; done
  run_one "$t" &
  pids+=($!)
  names+=("$t")
done
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    # Fork mode reports the runs of all its jobs on its status lines.
    runs=$(grep -a -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$BUILD/artifacts/${names[$i]}.log" ||
           grep -a -o '^#[0-9]*: cov' "$BUILD/artifacts/${names[$i]}.log" | tail -1 | tr -dc '0-9' || true)
    echo "fuzz_${names[$i]}: ok (${runs})"
  else
    echo "fuzz_${names[$i]}: FAILED, see $BUILD/artifacts/${names[$i]}.log"
    status=1
  fi
done

# New inputs are merged into the committed corpus: what is there stays (the
# inputs of earlier findings among it) and an input joins only for coverage
# the corpus lacks.
if [ "${FUZZ_MERGE:-0}" = 1 ]; then
  for t in $TARGETS; do
    "$BUILD/fuzz/fuzz_$t" -merge=1 -use_counters=0 -timeout=1 -rss_limit_mb=2048 -max_len=65536 \
      -print_funcs=0 "$ROOT/fuzz/corpus/$t" "$BUILD/corpus/$t" "$BUILD/seeds/$t" >/dev/null 2>&1
  done
fi
exit $status
