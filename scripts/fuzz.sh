#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The fuzz targets for as long as asked: scripts/fuzz.sh [SECONDS] [TARGET...]
# SECONDS per target (default 600); TARGETs among loop, usb, image, reply (default all).
# Builds the fuzz preset first. New inputs go to build/fuzz/tests/fuzz/corpus/TARGET/, an
# input that fails to build/fuzz/tests/fuzz/TARGET-crash-* (replay it by giving it to the
# target program); the seeds in tests/fuzz/corpus/ stay as they are. FUZZ_JOBS=N runs N
# fuzzing processes per target.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(loop usb image reply)

# Two runs started together would configure and build the same folder at once.
mkdir -p build/fuzz
{
  flock 9
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$(nproc)" --target fuzz_targets
} 9>build/fuzz/.build-lock

out=build/fuzz/tests/fuzz
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus/$t"
  echo "== $t: $seconds s"
  "$out/${t}_fuzz" -max_total_time="$seconds" -print_final_stats=1 ${FUZZ_JOBS:+-fork="$FUZZ_JOBS"} \
    -artifact_prefix="$out/$t-" "$out/corpus/$t" "tests/fuzz/corpus/$t" 2>&1 |
    grep -E '^#[0-9]+[[:space:]]+DONE|^stat::(number_of_executed_units|average_exec_per_sec)|^oracle|^fuzz:|ERROR|SUMMARY' || true
done
