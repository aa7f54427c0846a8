#!/usr/bin/env bash
# Sets the machine up, builds the library for its host (32-bit x86), starts the RecallService
# peer on loopback and recalls a stubbed document through RecallNoteActual, printing what
# happened, in a registry store and work folder of its own that it removes afterwards.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/targets.sh"
kw_target i386
build=$kw_build

echo "demo: the i386 build of libkwlnrecall.so, the width of the 32-bit Notes server that loads it"
"$root/tools/setup.sh"
cmake -S "$root" -B "$build" -G Ninja "${kw_config[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)" --target kwdemo >/dev/null
echo "demo: $(cd "$build/src" && file -b libkwlnrecall.so | cut -d, -f1-2)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/registry"
KWREG="$work/registry" KWDEMO_WORK="$work" "$build/tools/demo/kwdemo" "$@"
