#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The power-cut sweep: an upload cut after every flash operation and inside operations, each
# cut followed by a power-on (no half image started, the bootloader's page unchanged) and a
# new upload that must start the image. Builds the host preset's sweep program first; the
# arguments go to it (tests/sweep/power_cut_sweep.cpp lists them). Without arguments: the
# whole sweep of a 256 KiB upload, on as many boards at a time as there are cores.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset host >/dev/null
cmake --build --preset host -j "$(nproc)" --target power_cut_sweep
exec build/host/tests/sweep/power_cut_sweep "$@"
