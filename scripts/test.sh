#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Everything the project promises, on a fresh machine: installs what is missing, builds the
# host (warnings as errors) and the sanitizer build and runs every test in both, builds and
# checks the firmware image for the chip, and builds the uploader for Windows (its tests run
# under Wine, in the host's) and for a POSIX system without Linux's files.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/check_format.sh # every tracked source as .clang-format has it

jobs=$(nproc)
# The system tests spend most of their time waiting on the wall clock: on a small machine
# four side by side keep two cores busy without crowding the simulators.
test_jobs=$((jobs > 4 ? jobs : 4))

cmake --preset target >/dev/null
cmake --build --preset target -j "$jobs"
ctest --preset target # the image: size budget, first words, vectors, disassembly, library

# The uploader for Windows first: the host's system tests run it under Wine.
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
ctest --preset windows

# The uploader with the generic POSIX files only (termios's own rates, --port): its tests,
# less those that find a board by its USB IDs, which is Linux's sysfs discovery.
upload_tests=$(cd tests && ls upload/*_test.cpp system/upload_*_test.cpp | xargs -n1 basename | sed 's/\.cpp$//' |
  grep -v -e upload_discovery_test -e upload_wine_test)
cmake --preset posix >/dev/null
cmake --build --preset posix -j "$jobs" --target h7boot-sim h7boot-upload $upload_tests
ctest --preset posix -j "$test_jobs" --timeout 600 -R '^Upload' \
  -E 'UploadDiscovery|UploadWine|FindsTheBoardOnUsbWithoutBeingToldItsPort|AllBoardsFoundOnUsbWithTheirSerialStrings|TakesThePortThatComesBackWithTheBoardsIds'

for preset in host host-asan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$test_jobs" --timeout 600
done

# A short run of every fuzz target (clang, libFuzzer), side by side: each has its own time.
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target fuzz_targets
ctest --preset fuzz -j "$jobs" --timeout 600
