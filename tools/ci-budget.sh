#!/usr/bin/env bash
# Measures what CI costs on this machine: runs .ci/run in a fresh clone of the committed HEAD,
# confined to the first N cores (taskset, so that nproc and every job count follow), first with
# an empty compile cache, then in a second fresh clone in another folder with the cache the first
# run filled. Prints the wall time of each phase of each run (set-up, i386 build, i386 tests,
# sanitizer build, sanitizer tests) and the cache's statistics. A figure, not a check: it fails
# only when a CI run fails.
#
# Usage: tools/ci-budget.sh [--cores N | --cpus LIST] [--runs "empty warm"] [--keep]
#   --cores N   the cores the runs may use: the first N (default 2)
#   --cpus LIST the cores the runs may use, as taskset names them (2,3 or 4-7), so that a budget
#               run can share the machine with other work on the other cores
#   --runs ...  which runs to make, in order (default "empty warm"; "warm" alone reuses the cache
#               of the last empty run in the same work folder, see KW_BUDGET_WORK)
#   --keep      keep the clones and logs (in KW_BUDGET_WORK, default a new folder under /tmp)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

cores=2
cpus=
runs="empty warm"
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) cores=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "ci-budget.sh: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
if ! [[ "$cores" =~ ^[1-9][0-9]*$ ]] || ((cores > $(nproc --all))); then
  echo "ci-budget.sh: --cores must be between 1 and $(nproc --all)" >&2
  exit 2
fi
if [ -z "$cpus" ]; then
  cpus=0-$((cores - 1))
else
  cores=$(taskset -c "$cpus" nproc) || { echo "ci-budget.sh: --cpus '$cpus' is not a core list" >&2; exit 2; }
fi

work=${KW_BUDGET_WORK:-$(mktemp -d /tmp/kw-ci-budget.XXXXXX)}
mkdir -p "$work"
cache=$work/ccache
if ((keep == 0)); then
  trap 'rm -rf "$work"/empty "$work"/warm' EXIT
fi
emulated=no
if [ "$(cat /proc/sys/fs/binfmt_misc/qemu-i386 2>/dev/null | head -1)" = enabled ]; then
  emulated=yes
fi
echo "ci-budget: commit $(git -C "$root" rev-parse --short HEAD), $cores cores ($cpus), i386 under the emulator: $emulated"
echo "ci-budget: work folder $work"

status=0
for run in $runs; do
  case "$run" in
    empty) rm -rf "$cache" ;;
    warm) [ -d "$cache" ] || { echo "ci-budget.sh: no cache of an earlier run in $work" >&2; exit 2; } ;;
    *) echo "ci-budget.sh: unknown run '$run' (empty or warm)" >&2; exit 2 ;;
  esac
  clone=$work/$run
  rm -rf "$clone"
  git clone -q --no-local "$root" "$clone"
  log=$work/$run.log
  CCACHE_DIR=$cache ccache -z >/dev/null
  start=$SECONDS
  rc=0
  CCACHE_DIR=$cache taskset -c "$cpus" "$clone/.ci/run" >"$log" 2>&1 || rc=$?
  total=$((SECONDS - start))
  echo
  echo "ci-budget: run '$run': exit $rc, $((total / 60)) min $((total % 60)) s in all"
  grep '^test.sh: phase ' "$log" | while read -r _ _ name seconds _; do
    printf '  %-14s %4d min %2d s\n' "$name" $((seconds / 60)) $((seconds % 60))
  done
  grep -E '^(100% tests passed|[0-9]+% tests passed)' "$log" | sed 's/^/  /' || true
  CCACHE_DIR=$cache ccache -s | grep -E 'Hits|Misses' | sed 's/^/  cache /'
  if ((rc != 0)); then
    echo "ci-budget: the run failed; its log is $log"
    keep=1
    trap - EXIT
    status=1
  fi
done
exit $status
