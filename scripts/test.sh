#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Everything the project promises, on a fresh machine: installs what is missing, builds the
# host (warnings as errors) and the sanitizer build and runs every test in both, builds and
# checks the firmware image for the chip, and builds the uploader for Windows (its tests run
# under Wine, in the host's) and for a POSIX system without Linux's files.
#
# The builds run one after another in the background, at idle priority, while the tests of
# the builds before them run: much of the tests' time is spent waiting on the wall clock, and
# a compiler at idle priority takes only the CPU that the tests leave, so it cannot crowd the
# ones measured against the clock. Each build's output is shown once it is done, before its
# tests, in the order of a plain run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/check_format.sh # every tracked source as .clang-format has it

jobs=$(nproc)
# ctest's resource `cores` has a slot per core: a test that keeps a core busy (virtual time,
# several boards on the emulated core, a fuzzer) holds one, so those never outnumber the
# cores; the system tests hold none and run more side by side, as they mostly wait. Two
# slots at least: the power-cut sweep runs two jobs.
mkdir -p build
cat >build/cores.json <<EOF
{ "version": { "major": 1, "minor": 0 }, "local": [ { "cores": [ { "id": "0", "slots": $((jobs > 2 ? jobs : 2)) } ] } ] }
EOF
test_jobs=$((jobs + 6)) # six that wait beside as many as there are cores that compute
run_tests() { ctest --preset "$1" --resource-spec-file "$PWD/build/cores.json" --timeout 600 "${@:2}"; }

# The uploader with the generic POSIX files only (termios's own rates, --port): its tests,
# less those that find a board by its USB IDs, which is Linux's sysfs discovery. Without the
# emulated core's copies of the system tests, which it does not run.
upload_tests=$(cd tests && ls upload/*_test.cpp system/upload_*_test.cpp | xargs -n1 basename | sed 's/\.cpp$//' |
  grep -v -e upload_discovery_test -e upload_wine_test)
posix_tests='^Upload'
posix_left_out='UploadDiscovery|UploadWine|FindsTheBoardOnUsbWithoutBeingToldItsPort|AllBoardsFoundOnUsbWithTheirSerialStrings|TakesThePortThatComesBackWithTheBoardsIds'

# Configures and builds PRESET: for the POSIX and the fuzz builds, only what their tests run.
build() {
  local configure=() targets=()
  # shellcheck disable=SC2206 # one target a word
  case $1 in
  posix) configure=(-DH7_EMULATED_SYSTEM_TESTS=OFF) targets=(--target h7boot-sim h7boot-upload $upload_tests) ;;
  fuzz) targets=(--target fuzz_targets) ;;
  esac
  cmake --preset "$1" "${configure[@]}" >/dev/null && cmake --build --preset "$1" -j "$jobs" "${targets[@]}"
}
# The Windows build before the host's: the host's system tests run it under Wine.
presets=(target windows posix host host-asan fuzz)
# Builds them in order, each into build/PRESET.log; says "PRESET STATUS" as each ends, and
# stops at the first that fails.
build_all() {
  local preset status
  for preset in "${presets[@]}"; do
    status=0
    build "$preset" >"build/$preset.log" 2>&1 || status=$?
    echo "$preset $status"
    ((status == 0)) || return
  done
}
# SCHED_IDLE where the kernel allows it, else the lowest nice value.
lower_priority() { chrt --idle --pid 0 "$BASHPID" 2>/dev/null || renice -n 19 -p "$BASHPID" >/dev/null; }

# In a process group of its own (job control on for this one start): a failing test ends the
# script, and the builds still under way go with it.
rm -f build/built
mkfifo build/built
set -m
(lower_priority && build_all) >build/built &
builder=$!
set +m
trap 'kill -TERM -- -"$builder" 2>/dev/null || true' EXIT
exec {built}<build/built
# Waits for PRESET's build and shows its output; fails as the build did.
built() {
  local preset status
  read -r -u "$built" preset status || { echo "test: the builds ended before $1's" >&2; exit 1; }
  [ "$preset" = "$1" ] || { echo "test: built $preset, expected $1" >&2; exit 1; }
  cat "build/$preset.log"
  ((status == 0)) || { echo "test: the $preset build failed" >&2; exit "$status"; }
}

built target
run_tests target # the image: size budget, first words, vectors, disassembly, library
built windows
run_tests windows
built posix
run_tests posix -j "$test_jobs" -R "$posix_tests" -E "$posix_left_out"
built host
run_tests host -j "$test_jobs"
built host-asan
run_tests host-asan -j "$test_jobs"
# A short run of every fuzz target (clang, libFuzzer), side by side: each has its own time.
built fuzz
run_tests fuzz -j "$jobs"
