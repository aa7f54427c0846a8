#!/usr/bin/env bash
# Sets the machine up, builds everything and runs every test, for each target in turn. Exits
# non-zero on any failure.
#
# Usage: tools/test.sh [--target TARGET]... [ctest arguments...]
#   TARGET  x86_64  the development build, into build/
#           i386    the product's host width, into build-i386/ (cmake/i386.cmake)
#           san     x86_64 under AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer,
#                   into build-san/ (KW_SANITIZE=ON)
#   Without --target, i386 and san run (the product's width as shipped, then every test under the
#   sanitizers); that is what CI runs. --target x86_64 gives a plain build for debugging.
#   tools/targets.sh says how each target is built.
#   Example: tools/test.sh --target i386 -L foundation
# Each phase prints a line "test.sh: phase <name> <seconds> s" when it ends (tools/ci-budget.sh
# reads them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/targets.sh"

targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --target)
      [ $# -ge 2 ] || { echo "test.sh: --target needs x86_64, i386 or san" >&2; exit 2; }
      targets+=("$2")
      shift 2
      ;;
    --target=*)
      targets+=("${1#--target=}")
      shift
      ;;
    *) break ;;
  esac
done
if ((${#targets[@]} == 0)); then targets=(i386 san); fi
for target in "${targets[@]}"; do
  kw_target "$target" || { echo "test.sh: unknown target '$target' (x86_64, i386 or san)" >&2; exit 2; }
done

phase_start=$SECONDS
phase() {
  echo "test.sh: phase $1 $((SECONDS - phase_start)) s"
  phase_start=$SECONDS
}

"$root/tools/setup.sh"
phase setup
# KW_JOBS caps the build and test jobs on a shared machine; CI uses every core.
jobs=${KW_JOBS:-$(nproc)}

for target in "${targets[@]}"; do
  kw_target "$target"
  echo "test.sh: target $target in $kw_build"
  cmake -S "$root" -B "$kw_build" -G Ninja "${kw_config[@]}"
  cmake --build "$kw_build" -j "$jobs"
  phase "$target-build"
  # Twice as many tests as cores: many of them wait on sockets, children and locks.
  (cd "$kw_build" && ctest --output-on-failure --no-tests=error -j $((jobs * 2)) --timeout 600 "$@")
  phase "$target-tests"
done
