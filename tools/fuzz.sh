#!/usr/bin/env bash
# Fuzzes the decoders of outside input with libFuzzer: builds the fuzz targets with clang into
# build-fuzz/ (KW_FUZZ=ON: coverage instrumentation, AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer) and runs one target, or every target in turn, for SECONDS each.
#
# Usage: tools/fuzz.sh [--keep] [TARGET] [SECONDS]
#   TARGET   a file stem of fuzz/ (session_body for fuzz/session_body.cpp), or all (the default)
#   SECONDS  how long each target runs (default 60)
#   --keep   merge what the run found into the seed corpus fuzz/corpus/TARGET/ (only inputs that
#            add coverage); without it new inputs stay in build-fuzz/corpus/TARGET/
# A crash, a leak, an input that runs over 10 s or takes over 2 GiB stops the target; libFuzzer
# writes the input to build-fuzz/findings/TARGET/ and this script exits non-zero. Copy such an
# input into fuzz/corpus/TARGET/ with its fix, so that CI's replay keeps it fixed.
# KW_JOBS caps the build jobs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz

keep=0
if [ "${1:-}" = "--keep" ]; then
  keep=1
  shift
fi
target=${1:-all}
seconds=${2:-60}
case "$seconds" in
  ''|*[!0-9]*) echo "fuzz.sh: SECONDS must be a number, not '$seconds'" >&2; exit 2 ;;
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
cmake --build "$build" -j "${KW_JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}"

status=0
for t in "${targets[@]}"; do
  corpus=$build/corpus/$t
  findings=$build/findings/$t
  mkdir -p "$corpus" "$findings"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$findings/")
  [ -f "$root/fuzz/dict/$t.dict" ] && options+=(-dict="$root/fuzz/dict/$t.dict")
  echo "fuzz.sh: $t for $seconds s"
  # New inputs go into the first folder; the seed corpus is only read.
  if ! "$build/fuzz/fuzz_$t" "${options[@]}" "$corpus" "$root/fuzz/corpus/$t"; then
    echo "fuzz.sh: $t found a fault: $(ls -t "$findings" | head -1)" >&2
    status=1
    continue
  fi
  if [ "$keep" = 1 ]; then
    "$build/fuzz/fuzz_$t" -merge=1 -timeout=10 -rss_limit_mb=2048 "$root/fuzz/corpus/$t" "$corpus"
  fi
done
exit $status
