#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer, UndefinedBehavior-
# Sanitizer, coverage) and runs each for a bounded time:
#   scripts/fuzz.sh <build-dir> <seconds in all>
# fuzz_units gets two thirds of the time, fuzz_patch and fuzz_hostile (sound-
# file headers, demand chains, signals delivered to the renderer) the rest. Corpora grow in
# <build-dir>/fuzz/corpus-*; seeds come from the example patches, the unit
# catalogue and fuzz/bad-patches. A crash leaves its input in
# <build-dir>/fuzz/artifacts/ and fails the script. Reproduce one with
#   <build-dir>/fuzz/fuzz_units <artifact>
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
seconds=${2:-60}
jobs=${JOBS:-2}

if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DUGEN_FUZZ=ON -DUGEN_TEST_DEPS_ALL=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" -j "$jobs" --target fuzz_units fuzz_patch fuzz_hostile

out="$build/fuzz"
mkdir -p "$out/artifacts" "$out/corpus-units" "$out/corpus-patch" "$out/corpus-hostile"
rm -rf "$out/seeds-units"
UGEN_FUZZ_WRITE_SEEDS="$out/seeds-units" "$out/fuzz_units"

unit_seconds=$(( seconds * 2 / 3 ))
patch_seconds=$(( (seconds - unit_seconds) * 2 / 3 ))
hostile_seconds=$(( seconds - unit_seconds - patch_seconds ))
[ "$unit_seconds" -lt 1 ] && unit_seconds=1
[ "$patch_seconds" -lt 1 ] && patch_seconds=1
[ "$hostile_seconds" -lt 1 ] && hostile_seconds=1
# Fork mode: a case that runs past the timeout (a unit whose cost grows with
# a parameter, such as a huge analysis size) is kept as an artifact and
# reported, but fuzzing goes on; crashes, sanitizer reports and leaks stop it.
common=(-fork=1 -ignore_timeouts=1 -ignore_ooms=1 -ignore_crashes=0 -close_fd_mask=1 -rss_limit_mb=3000
        -timeout=10 -artifact_prefix="$out/artifacts/")
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

status=0
echo "fuzz_units: $unit_seconds s" >&2
"$out/fuzz_units" "${common[@]}" -max_total_time="$unit_seconds" \
  "$out/corpus-units" "$out/seeds-units" 2>"$out/units.log" || status=1
grep -E "DONE|INFO: exiting" "$out/units.log" | tail -n 2 >&2 || true

echo "fuzz_patch: $patch_seconds s" >&2
"$out/fuzz_patch" "${common[@]}" -max_total_time="$patch_seconds" -dict=fuzz/patch.dict \
  "$out/corpus-patch" examples fuzz/bad-patches 2>"$out/patch.log" || status=1
grep -E "DONE|INFO: exiting" "$out/patch.log" | tail -n 2 >&2 || true

echo "fuzz_hostile: $hostile_seconds s" >&2
"$out/fuzz_hostile" "${common[@]}" -max_total_time="$hostile_seconds" "$out/corpus-hostile" 2>"$out/hostile.log" || status=1
grep -E "DONE|INFO: exiting" "$out/hostile.log" | tail -n 2 >&2 || true

slow=$(find "$out/artifacts" -name 'timeout-*' | wc -l)
[ "$slow" -gt 0 ] && echo "note: $slow slow cases (over 10 s) kept in $out/artifacts/ (timeout-*)" >&2
if [ "$status" -ne 0 ]; then
  for log in "$out/units.log" "$out/patch.log" "$out/hostile.log"; do
    grep -q -E "ERROR|SUMMARY|deadly|Test unit written" "$log" && tail -n 60 "$log" >&2
  done
  echo "fuzzing found a fault; inputs in $out/artifacts/" >&2
fi
exit "$status"
