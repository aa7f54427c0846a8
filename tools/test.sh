#!/usr/bin/env bash
# Sets the machine up, builds everything and runs every test. Exits non-zero on any failure.
# Usage: tools/test.sh [ctest arguments...]   (for example: tools/test.sh -L foundation)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KW_BUILD_DIR:-$root/build}

"$root/tools/setup.sh"
jobs=$(nproc)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure --no-tests=error -j "$jobs" --timeout 600 "$@"
