#!/usr/bin/env bash
# Sets the machine up, builds everything and runs every test, for each target in turn. A target
# that fails to build or whose tests fail does not stop the next one: every target is built and
# run, each reports its own result, and the run exits non-zero when any of them failed.
#
# Usage: tools/test.sh [--target TARGET]... [ctest arguments...]
#   TARGET  x86_64  the development build, into build/
#           i386    the product's host width, into build-i386/ (cmake/i386.cmake)
#           san     x86_64 under AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer,
#                   into build-san/ (KW_SANITIZE=ON)
#           tsan    x86_64 under ThreadSanitizer, into build-tsan/ (KW_TSAN=ON); not run by CI
#   Without --target, i386 and san run (the product's width as shipped, then every test under the
#   sanitizers); that is what CI runs. --target x86_64 gives a plain build for debugging.
#   tools/targets.sh says how each target is built.
#   Example: tools/test.sh --target i386 -L foundation
# Each phase prints a line "test.sh: phase <name> <seconds> s" when it ends (tools/ci-budget.sh
# reads them).
#
# Every test program runs with its cases shuffled (GTEST_SHUFFLE), with one seed for the whole
# run, printed at its start: derived from the checkout's commit, so that a commit always runs in
# the same order, or from the clock outside a git checkout. KW_SHUFFLE_SEED=N (1 to 99999)
# repeats the order of the run that printed seed N: KW_SHUFFLE_SEED=4711 tools/test.sh
#
# A CTest entry that timed out or crashed is followed by the case it was running (from the file
# the tests' main keeps of it, see cmake/KwTests.cmake).
#
# At the end it lists, per target, every skipped case with its reason and their number (from
# GoogleTest's XML reports, see cmake/KwTests.cmake), which a passing shard does not show; then a
# summary per target and, as the last line, "<n> passed, <n> failed" over the CTest entries of
# all targets (a target that failed to build counts as one failure). Under ThreadSanitizer every
# process writes its reports into build-tsan/tsan-reports/report.<pid>: they are shown after the
# target's tests, and each reporting process counts as one failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tools/targets.sh"

targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --target)
      [ $# -ge 2 ] || { echo "test.sh: --target needs x86_64, i386, san or tsan" >&2; exit 2; }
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
  kw_target "$target" || { echo "test.sh: unknown target '$target' (x86_64, i386, san or tsan)" >&2; exit 2; }
done

# GoogleTest takes seeds of 1 to 99999 (0 would mean one from the clock, which no run repeats).
if [ -n "${KW_SHUFFLE_SEED:-}" ]; then
  [[ "$KW_SHUFFLE_SEED" =~ ^[1-9][0-9]{0,4}$ ]] ||
    { echo "test.sh: KW_SHUFFLE_SEED must be a number from 1 to 99999, not '$KW_SHUFFLE_SEED'" >&2; exit 2; }
  seed=$KW_SHUFFLE_SEED
  seed_from="KW_SHUFFLE_SEED"
elif [ "$(git -C "$root" rev-parse --show-toplevel 2>/dev/null)" = "$root" ] &&
     commit=$(git -C "$root" rev-parse HEAD 2>/dev/null); then
  seed=$((16#${commit:0:8} % 99999 + 1))
  seed_from="commit ${commit:0:12}"
else
  seed=$(((RANDOM * 32768 + RANDOM) % 99999 + 1))
  seed_from="the clock, not a git checkout"
fi
echo "test.sh: shuffle seed $seed (from $seed_from); KW_SHUFFLE_SEED=$seed tools/test.sh repeats the order"

phase_start=$SECONDS
phase() {
  echo "test.sh: phase $1 $((SECONDS - phase_start)) s"
  phase_start=$SECONDS
}

"$root/tools/setup.sh"
phase setup
# KW_JOBS caps the build and test jobs on a shared machine; CI uses every core.
jobs=${KW_JOBS:-$(nproc)}

# Prints every skipped case in the GoogleTest reports of folder $1, one line each with its reason,
# where it skipped and the CTest entry that ran it, then their number on a line of its own.
list_skipped() {
  python3 - "$1" <<'PY'
import glob, os, sys
import xml.etree.ElementTree as ElementTree

count = 0
for path in sorted(glob.glob(os.path.join(sys.argv[1], "*.xml"))):
    entry = os.path.basename(path)[:-len(".xml")]
    try:
        cases = list(ElementTree.parse(path).iter("testcase"))
    except ElementTree.ParseError as error:
        print("  %s: unreadable report (%s)" % (entry, error))
        continue
    for case in cases:
        if case.get("result") != "skipped":
            continue
        count += 1
        # "<file>:<line>", then on the lines after it what GTEST_SKIP() was given.
        message = ""
        for skipped in case.iter("skipped"):
            message = skipped.get("message") or skipped.text or ""
        where, _, reason = message.strip().partition("\n")
        reason = " ".join(reason.split()) or "(no reason given)"
        print("  %s.%s: %s [%s, %s]" % (case.get("classname"), case.get("name"), reason, where, entry))
print(count)
PY
}

# For each CTest entry of the log $1 that failed and left a file naming its running case in the
# reports folder $2, prints a line "test.sh: <entry> (<how it failed>) was running <case>".
running_cases() {
  local entry how
  # ctest's list at the end: "<tab><number> - <entry> (<Failed|Timeout|SEGFAULT|...>)".
  while read -r entry how; do
    [ -f "$2/$entry.running" ] || continue
    echo "test.sh: $entry ($how) was running $(head -1 "$2/$entry.running")"
  done < <(sed -nE 's/^[[:space:]]+[0-9]+ - ([^ ]+) \((.*)\)$/\1 \2/p' "$1")
}

declare -A outcome skips
passed_all=0
failed_all=0
for target in "${targets[@]}"; do
  kw_target "$target"
  echo "test.sh: target $target in $kw_build"
  if ! { cmake -S "$root" -B "$kw_build" -G Ninja "${kw_config[@]}" && cmake --build "$kw_build" -j "$jobs"; }; then
    phase "$target-build"
    echo "test.sh: $target: the build failed; its tests did not run"
    outcome[$target]="FAILED: the build failed, no test ran"
    failed_all=$((failed_all + 1))
    continue
  fi
  phase "$target-build"
  # The reports of an earlier run would name cases this one did not run.
  reports=$kw_build/test-reports
  rm -rf "$reports"
  # A ThreadSanitizer build has every process write its reports into a file of its own there.
  sanitizer_reports=$kw_build/tsan-reports
  [ ! -d "$sanitizer_reports" ] || find "$sanitizer_reports" -name 'report.*' -delete
  log=$kw_build/test-output.log
  rc=0
  # Twice as many tests as cores: many of them wait on sockets, children and locks.
  (cd "$kw_build" && GTEST_SHUFFLE=1 GTEST_RANDOM_SEED=$seed \
     ctest --output-on-failure --no-tests=error -j $((jobs * 2)) --timeout 600 "$@") 2>&1 | tee "$log" || rc=$?
  phase "$target-tests"
  # An entry that timed out or crashed said nothing about its cases; the file the tests' main
  # keeps of the running case is left behind by such an entry (cmake/KwTests.cmake).
  running_cases "$log" "$reports"
  # ctest's own summary: "<p>% tests passed, <f> tests failed out of <n>".
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 || true)
  failed=0
  total=0
  if [ -n "$summary" ]; then
    read -r failed total < <(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1 \2/' <<<"$summary")
  fi
  passed_all=$((passed_all + total - failed))
  # ctest failing without a failed test (no test matched, a bad argument) is one failure.
  if ((rc != 0 && failed == 0)); then failed=1; fi
  failed_all=$((failed_all + failed))
  # Every process that reported something counts as one failure: a peer's or a forked child's
  # exit status is not always checked by the test that ran it.
  reporting=""
  if [ -d "$sanitizer_reports" ]; then
    mapfile -t reported < <(find "$sanitizer_reports" -name 'report.*' | sort)
    for file in "${reported[@]}"; do
      echo "test.sh: $target: the sanitizer's report $file:"
      cat "$file"
    done
    if ((${#reported[@]} > 0)); then
      reporting=", processes that reported: ${#reported[@]} (in $sanitizer_reports)"
      failed_all=$((failed_all + ${#reported[@]}))
      rc=1
    fi
  fi

  skipped_lines=$(list_skipped "$reports") || skipped_lines="  the reports could not be read"$'\n'"?"
  skipped=${skipped_lines##*$'\n'}
  skips[$target]="test.sh: $target: skipped cases (from the GoogleTest reports in $reports):"$'\n'
  [ "$skipped" = 0 ] || skips[$target]+="${skipped_lines%$'\n'*}"$'\n'
  skips[$target]+="test.sh: $target: skipped cases: $skipped"
  if ((rc == 0)); then
    outcome[$target]="passed: $total tests, skipped cases: $skipped"
  elif [ -n "$summary" ]; then
    outcome[$target]="FAILED: $failed of $total tests failed, skipped cases: $skipped$reporting"
  else
    outcome[$target]="FAILED: ctest exited with $rc"
  fi
done

# The skipped cases of every target at the end, where they are seen.
echo
for target in "${targets[@]}"; do
  [ -z "${skips[$target]:-}" ] || printf '%s\n' "${skips[$target]}"
done
echo "test.sh: summary (shuffle seed $seed):"
for target in "${targets[@]}"; do
  printf 'test.sh:   %-7s %s\n' "$target" "${outcome[$target]}"
done
echo "$passed_all passed, $failed_all failed"
((failed_all == 0))
