#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The main job: a simulated board comes up from reset, the uploader writes the sample
# application to it over the board's USB port, and the board hands off to the application.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset host >/dev/null
cmake --build --preset host -j "$(nproc)" --target h7boot-sim h7boot-upload sample_app

bin=build/host
sim=$bin/tools/sim/h7boot-sim
upload=$bin/tools/upload/h7boot-upload
image=$bin/examples/sample_app.hex

work=$(mktemp -d)
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Real time: the board's ports behave as a real board's would.
"$sim" --flash "$work/flash.bin" --links "$work" >"$work/events" 2>"$work/sim.log" &
sim_pid=$!

wait_for() { # pattern, seconds
  for _ in $(seq $(($2 * 10))); do
    grep -q "$1" "$work/events" && return 0
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "demo: the simulated board did not print '$1'" >&2
  cat "$work/sim.log" >&2
  return 1
}

wait_for '^ready' 10
echo "== simulated board is up; its ports:"
grep '^port' "$work/events" | sed 's/^/   /'
echo "== writing $image over USB"
"$upload" --port "$work/usb" --usb write "$image" --verify
wait_for '^handoff' 10
echo "== the board handed off to the application:"
grep '^handoff' "$work/events" | sed 's/^/   /'
