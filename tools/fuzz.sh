#!/usr/bin/env bash
# Fuzzes the decoders of outside input with libFuzzer: builds the fuzz targets with clang into
# build-fuzz/ (KW_FUZZ=ON: coverage instrumentation, AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer) and runs one target, or every target, for SECONDS each, several
# targets at a time.
#
# Usage: tools/fuzz.sh [--keep] [-j N] [TARGET] [SECONDS]
#   TARGET   a file stem of fuzz/ (session_body for fuzz/session_body.cpp), or all (the default)
#   SECONDS  how long each target runs (default 60)
#   -j N     how many targets run at once, one core each (default: half the cores)
#   --keep   merge what the run found into the seed corpus fuzz/corpus/TARGET/ (only inputs that
#            add coverage); without it new inputs stay in build-fuzz/corpus/TARGET/
# Each target writes libFuzzer's output to build-fuzz/logs/TARGET.log; at the end one line per
# target gives its executions, coverage (libFuzzer's cov and ft), corpus entries and findings.
# A crash, a leak, an input that runs over 10 s or takes over 2 GiB stops the target; libFuzzer
# writes the input to build-fuzz/findings/TARGET/ and this script exits non-zero. Copy such an
# input into fuzz/corpus/TARGET/ with its fix, so that CI's replay keeps it fixed.
# The targets and libFuzzer make their temporary folders under a folder of this run's own in
# /tmp (TMPDIR), removed when the run ends, by a finding or an interrupt too.
# KW_JOBS caps the build jobs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz

usage() {
  echo "usage: tools/fuzz.sh [--keep] [-j N] [TARGET] [SECONDS]" >&2
  exit 2
}

keep=0
cores=$(nproc)
parallel=$((cores / 2 > 0 ? cores / 2 : 1))
while [ $# -gt 0 ]; do
  case "$1" in
    --keep) keep=1; shift ;;
    -j) [ $# -ge 2 ] || usage; parallel=$2; shift 2 ;;
    -j*) parallel=${1#-j}; shift ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -le 2 ] || usage
target=${1:-all}
seconds=${2:-60}
case "$seconds" in
  ''|*[!0-9]*) echo "fuzz.sh: SECONDS must be a number, not '$seconds'" >&2; exit 2 ;;
esac
case "$parallel" in
  ''|*[!0-9]*|0) echo "fuzz.sh: -j needs a number of targets above 0, not '$parallel'" >&2; exit 2 ;;
esac

command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ is missing (the Debian package clang brings it and libFuzzer)" >&2; exit 2; }
if [ "$target" = all ]; then
  targets=()
  for source in "$root"/fuzz/*.cpp; do
    stem=$(basename "$source" .cpp)
    [ "$stem" = ReplayMain ] || targets+=("$stem")
  done
else
  [ -f "$root/fuzz/$target.cpp" ] || { echo "fuzz.sh: no target fuzz/$target.cpp" >&2; exit 2; }
  targets=("$target")
fi

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DKW_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" >/dev/null
cmake --build "$build" -j "${KW_JOBS:-$cores}" --target "${targets[@]/#/fuzz_}"

# A finding, an interrupt or a kill ends a target without its clean-up at exit: whatever the
# targets and libFuzzer leave under this folder goes with it.
scratch=$(mktemp -d /tmp/kwfuzz-run.XXXXXX)
runners=()
started=()
stop_runners() {
  for pid in "${runners[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      pkill -TERM -P "$pid" 2>/dev/null || true
      kill -TERM "$pid" 2>/dev/null || true
    fi
  done
  wait 2>/dev/null || true
}
finish() {
  trap - EXIT INT TERM
  stop_runners
  rm -rf "$scratch"
}
# An interrupt stops the targets still running and sums up those that ran.
interrupted() {
  trap - INT
  echo "fuzz.sh: interrupted" >&2
  stop_runners
  for t in "${started[@]}"; do
    summarize "$t"
  done
  exit 130
}
trap finish EXIT
trap interrupted INT
trap 'exit 143' TERM

mkdir -p "$build/logs"
touch "$scratch/started"

# Runs target $1 for the given time, then merges its new inputs when asked; its exit status is
# libFuzzer's.
fuzz_one() {
  local t=$1
  local corpus=$build/corpus/$t findings=$build/findings/$t log=$build/logs/$t.log
  mkdir -p "$corpus" "$findings" "$scratch/$t"
  local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
                 -artifact_prefix="$findings/")
  [ -f "$root/fuzz/dict/$t.dict" ] && options+=(-dict="$root/fuzz/dict/$t.dict")
  # New inputs go into the first folder; the seed corpus is only read.
  TMPDIR=$scratch/$t "$build/fuzz/fuzz_$t" "${options[@]}" "$corpus" "$root/fuzz/corpus/$t" >"$log" 2>&1 || return
  if [ "$keep" = 1 ]; then
    TMPDIR=$scratch/$t "$build/fuzz/fuzz_$t" -merge=1 -timeout=10 -rss_limit_mb=2048 \
      "$root/fuzz/corpus/$t" "$corpus" >>"$log" 2>&1
  fi
}

# The summary of target $1 from its log: executions, cov, ft, corpus entries, findings.
summarize() {
  local t=$1 log=$build/logs/$t.log
  local executions status cov ft corpus found
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  # libFuzzer's last status line: "#N <event> cov: C ft: F corp: E/size ...".
  status=$(grep -E '^#[0-9]+.* cov: ' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$status")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$status")
  corpus=$(sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p' <<<"$status")
  found=$(find "$build/findings/$t" -type f -newer "$scratch/started" | sort)
  local count=0
  [ -z "$found" ] || count=$(wc -l <<<"$found")
  printf 'fuzz.sh: %s: %s executions, cov %s, ft %s, %s corpus entries (%s kept in build-fuzz/corpus/%s), %s findings%s\n' \
    "$t" "${executions:--}" "${cov:--}" "${ft:--}" "${corpus:--}" \
    "$(find "$build/corpus/$t" -type f | wc -l)" "$t" "$count" \
    "$([ "$count" = 0 ] || echo ": $(tr '\n' ' ' <<<"$found" | sed 's/ $//')")"
}

echo "fuzz.sh: ${#targets[@]} target(s) for $seconds s each, $parallel at a time; output in build-fuzz/logs/"
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
    wait -n || true
  done
  (
    rc=0
    fuzz_one "$t" || rc=$?
    echo "$rc" >"$scratch/$t.rc"
  ) &
  runners+=($!)
  started+=("$t")
done
wait

status=0
for t in "${targets[@]}"; do
  summarize "$t"
  [ "$(cat "$scratch/$t.rc" 2>/dev/null || echo 1)" = 0 ] || status=1
done
exit $status
