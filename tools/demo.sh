#!/usr/bin/env bash
# Sets the machine up, builds the library and shows what it does today, in a registry store and
# log folder of its own that it removes afterwards.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KW_BUILD_DIR:-$root/build}

"$root/tools/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target kwdemo kwlnrecall
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/registry"
KWREG="$work/registry" KWDEMO_WORK="$work" "$build/tools/demo/kwdemo" "$@"
