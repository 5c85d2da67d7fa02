#!/bin/sh
# Builds the libFuzzer targets of tests/fuzz (clang, ASan + UBSan) and runs
# each on its kept corpus, then prints what each run did.
#   scripts/fuzz.sh [--seconds N] [--jobs J] [--build DIR] [--fresh] [target...]
# --seconds  run time of each target (default 300)
# --jobs     targets run at once (default 3; the build uses 3 jobs regardless)
# --build    build folder (default build/fuzz)
# --fresh    start from the kept corpus alone, forgetting earlier runs' inputs
# New inputs go to DIR/work/<target> (kept between runs), crashes to
# DIR/crashes/<target>-*; the kept corpus in tests/fuzz/corpus is only read.
# Exits non-zero when a target fails (a crash, a sanitizer report, a leak).
set -eu
cd "$(dirname "$0")/.."
SECONDS_EACH=300
JOBS=3
BUILD=build/fuzz
FRESH=0
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) SECONDS_EACH="$2"; shift 2 ;;
    --jobs) JOBS="$2"; shift 2 ;;
    --build) BUILD="$2"; shift 2 ;;
    --fresh) FRESH=1; shift ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
TARGETS="$*"
[ -n "$TARGETS" ] || TARGETS="$(ls tests/fuzz/corpus)"

if ! command -v clang++ >/dev/null 2>&1; then
  echo "clang++ not found: scripts/setup.sh installs clang and libclang-rt-14-dev" >&2
  exit 1
fi
mkdir -p "$BUILD"
cmake -S tests/fuzz -B "$BUILD" -DCMAKE_CXX_COMPILER=clang++ >"$BUILD/configure.log" 2>&1 ||
  { cat "$BUILD/configure.log" >&2; exit 1; }
cmake --build "$BUILD" -j3 >"$BUILD/build.log" 2>&1 || { tail -n 50 "$BUILD/build.log" >&2; exit 1; }

mkdir -p "$BUILD/work" "$BUILD/crashes" "$BUILD/logs"
run_one() {
  t="$1"
  [ "$FRESH" = 0 ] || rm -rf "$BUILD/work/$t"
  mkdir -p "$BUILD/work/$t"
  # Leaks count as failures; a single input may take at most 10 s and 2 GB.
  if "$BUILD/fuzz_$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$BUILD/crashes/$t-" "$BUILD/work/$t" "tests/fuzz/corpus/$t" >"$BUILD/logs/$t.log" 2>&1; then
    echo ok >"$BUILD/logs/$t.status"
  else
    echo FAILED >"$BUILD/logs/$t.status"
  fi
}

running=0
for t in $TARGETS; do
  [ -x "$BUILD/fuzz_$t" ] || { echo "no fuzz target $t" >&2; exit 2; }
  rm -f "$BUILD/logs/$t.status"
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait
    running=0
  fi
done
wait

status=0
printf '%-18s %-7s %14s %10s %10s %8s\n' target result executions exec/s coverage features
for t in $TARGETS; do
  log="$BUILD/logs/$t.log"
  result="$(cat "$BUILD/logs/$t.status" 2>/dev/null || echo FAILED)"
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)"
  cov="$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)"
  ft="$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)"
  printf '%-18s %-7s %14s %10s %10s %8s\n' "$t" "$result" "${execs:--}" "${rate:--}" "${cov:--}" "${ft:--}"
  if [ "$result" != ok ]; then
    status=1
    echo "--- $log (end)"
    tail -n 40 "$log"
  fi
done
exit $status
