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
#   Example: tools/test.sh --target i386 -L foundation
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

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

"$root/tools/setup.sh"
# KW_JOBS caps the build and test jobs on a shared machine; CI uses every core.
jobs=${KW_JOBS:-$(nproc)}

for target in "${targets[@]}"; do
  retry=()
  case "$target" in
    x86_64) build=${KW_BUILD_DIR:-$root/build}; config=() ;;
    # The user-mode emulator that runs the i386 programs here now and then leaves a child, forked
    # by a program while its other threads run, hung inside the emulator before its exec (the
    # child waits on a lock of the emulator's own that a thread of the parent held). The parent
    # then waits on the child for good. A test of that build that times out is run once more;
    # a hang of our own still fails there, and the sanitizer build, which runs natively, retries
    # nothing.
    i386) build=$root/build-i386; config=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/i386.cmake")
          retry=(--repeat after-timeout:2) ;;
    # The sanitizer build compiles at -O1, as the sanitizers' guides advise: it halves the
    # compile time of the instrumented build and keeps the reports' stacks exact.
    san) build=$root/build-san
         config=(-DKW_SANITIZE=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG"
                 -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG") ;;
    *) echo "test.sh: unknown target '$target' (x86_64, i386 or san)" >&2; exit 2 ;;
  esac
  echo "test.sh: target $target in $build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${config[@]}"
  cmake --build "$build" -j "$jobs"
  # Twice as many tests as cores: many of them wait on sockets, children and locks.
  (cd "$build" && ctest --output-on-failure --no-tests=error -j $((jobs * 2)) --timeout 600 "${retry[@]}" "$@")
done
